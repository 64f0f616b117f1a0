// Threaded triggers: moving slow recognition off the pipeline worker.
//
// An `AsyncTrigger` wraps another trigger. When the pipeline hands it a frame it copies
// the frame, queues the copy together with the wrapped trigger on a trigger thread's
// bounded queue and returns at once. A `TriggerThread` owns one such thread; several
// `AsyncTrigger`s may share it, and their packets are run in queue order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "core/trigger.hpp"

namespace zelvane {

// Bounded first-in-first-out queue with any number of senders and one receiver.
//
// - A send waits while the queue is full; it fails at once (leaving the value) when
//   the receiver is gone, including a send that was waiting when the receiver went.
// - A receive waits while the queue is empty; once every sender is gone it still yields
//   what is queued and then reports the end (an empty optional).
// - Dropping the receiver releases everything still queued.
//
// `Sender` is copyable (each copy keeps the queue open) and may be used from any thread;
// `Receiver` is move-only and belongs to one consuming thread.
namespace channel {

template <class T>
class State {
public:
    explicit State(std::size_t capacity) : capacity_(capacity) {}

    // False, leaving `value` as it was, when the receiver is gone.
    bool send(T& value) {
        std::unique_lock lock(mu_);
        not_full_.wait(lock, [&] { return !receiver_alive_ || queue_.size() < capacity_; });
        if (!receiver_alive_) return false;
        queue_.push_back(std::move(value));
        not_empty_.notify_one();
        return true;
    }

    std::optional<T> recv() {
        std::unique_lock lock(mu_);
        not_empty_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
        std::optional<T> value;
        if (queue_.empty()) return value;
        value.emplace(std::move(queue_.front()));
        queue_.pop_front();
        not_full_.notify_one();
        return value;
    }

    void add_sender() {
        std::lock_guard lock(mu_);
        ++senders_;
    }

    void remove_sender() {
        std::lock_guard lock(mu_);
        if (--senders_ == 0) not_empty_.notify_all();
    }

    void close_receiver() {
        std::deque<T> dropped;
        {
            std::lock_guard lock(mu_);
            receiver_alive_ = false;
            dropped.swap(queue_);
        }
        not_full_.notify_all();
        // `dropped` is released here, outside the lock: a value's destructor may do work.
    }

private:
    std::mutex mu_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    // Guarded by mu_:
    std::deque<T> queue_;
    std::size_t senders_ = 0;
    bool receiver_alive_ = true;
    const std::size_t capacity_;
};

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<State<T>> state) : state_(std::move(state)) { state_->add_sender(); }
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) state_->add_sender();
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() {
        if (state_) state_->remove_sender();
    }

    // Blocks while the queue is full. Takes `value` and returns true, or returns false and
    // leaves `value` to the caller when the receiver is gone.
    bool send(T& value) const { return state_->send(value); }

private:
    std::shared_ptr<State<T>> state_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<State<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
        if (state_) state_->close_receiver();
    }

    // Blocks while the queue is empty; empty optional once closed and drained.
    std::optional<T> recv() const { return state_->recv(); }

private:
    std::shared_ptr<State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
    auto state = std::make_shared<State<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace channel

// Room of every trigger thread's queue.
inline constexpr std::size_t kTriggerQueueCapacity = 100;

// One frame for one trigger: a private copy of the frame and a share of the trigger.
struct TriggerPacket {
    Frame frame;
    TriggerHandle inner;
};

// One queue entry: run a packet, or end the trigger thread.
struct TriggerCommand {
    struct Stop {};
    std::variant<TriggerPacket, Stop> value;

    static TriggerCommand packet(TriggerPacket p) { return TriggerCommand{std::move(p)}; }
    static TriggerCommand stop() { return TriggerCommand{Stop{}}; }
    bool is_stop() const { return std::holds_alternative<Stop>(value); }
};

// Sending end of a trigger thread's queue. Copies are cheap and each keeps the queue
// open; the thread's queue closes when the last copy is released. Any thread may send.
class TriggerSender {
public:
    explicit TriggerSender(channel::Sender<TriggerCommand> inner) : inner_(std::move(inner)) {}

    // Queues `command`, waiting for as long as the queue is full. Once the trigger thread
    // has exited this fails at once with "sending on a closed channel"; the unsent
    // command is kept inside the Error's source and released with it.
    Result<void> send(TriggerCommand command) const;

private:
    channel::Sender<TriggerCommand> inner_;
};

// A trigger that hands frames to a trigger thread. Built from the wrapped trigger and a
// copy of the sender of the thread that is to run it. `on_frame` may be called from any
// thread; it returns once the copy is queued, before the wrapped trigger has seen it, so
// the wrapped trigger's own failures never reach the caller (the trigger thread reports
// them on standard error).
class AsyncTrigger : public Trigger {
public:
    AsyncTrigger(TriggerHandle wrapped, TriggerSender to_thread)
        : inner(std::move(wrapped)), sender(std::move(to_thread)) {}

    // Copies the frame's pixels (exactly as many bytes as it holds) and queues them with
    // a share of `inner`. Fails only when the trigger thread has exited.
    Result<void> on_frame(const Frame& frame) const override;

    TriggerHandle inner;
    TriggerSender sender;
};

// A trigger thread and the first sender of its queue (room for 100 commands).
//
// The thread prints "[trigger_thread] Listening for async trigger commands.", then runs
// every packet through its trigger in queue order (a failing trigger is reported as
// "Error in async trigger: <message>" on standard error and the thread goes on), until it
// takes a Stop ("[trigger_thread] Received stop command.") or its queue closes because
// every sender is gone. It then prints "[trigger_thread] Exiting." and drops its queue:
// anything still queued is released and every later send fails.
//
// `join_handle` is joinable after `spawn`: the owner must join it (which waits until
// everything queued before a Stop has been processed) or detach it before the
// TriggerThread is destroyed.
struct TriggerThread {
    TriggerSender sender;
    std::thread join_handle;

    static TriggerThread spawn();
};

}  // namespace zelvane
