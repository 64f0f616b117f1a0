// A bounded blocking queue with many senders and one receiver, used between threads that
// hand work or data on (trigger threads, FFmpeg's reader threads).
//
// - Bounded in entries and, optionally, in a weight per entry (e.g. payload bytes). A
//   send waits while the queue is full; an entry is always let into an empty queue, so
//   one entry heavier than the whole weight limit still passes, alone.
// - A send fails at once (leaving the value with the caller) once the receiver is gone or
//   closed, including a send that was waiting when that happened.
// - A receive waits while the queue is empty (or, with a time limit, until the limit has
//   passed); once every sender is gone it still yields what is queued and then reports the
//   end (an empty optional).
// - Closing or dropping the receiver releases everything still queued (outside the lock:
//   an entry's destructor may do work) and wakes every waiting sender.
//
// Threads: `Sender` is copyable (each copy keeps the queue open for receiving) and any
// thread may send through it; `Receiver` is move-only and belongs to one consuming thread
// (its `close` may be called by the thread that owns it). One private mutex guards the
// entries, their weight, the sender count and the receiver's state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zelvane::platform::queue {

// How heavy an entry is, for the weight limit.
template <class T>
using WeightOf = std::function<std::size_t(const T&)>;

template <class T>
class State {
public:
    State(std::size_t capacity, std::size_t max_weight, WeightOf<T> weight_of)
        : capacity_(capacity), max_weight_(max_weight), weight_of_(std::move(weight_of)) {}

    // False, leaving `value` as it was, when the receiver is gone.
    bool send(T& value) {
        const std::size_t weight = weight_of_ ? weight_of_(value) : 0;
        std::unique_lock lock(mu_);
        not_full_.wait(lock, [&] {
            return !receiver_open_ || entries_.empty() ||
                   (entries_.size() < capacity_ && weight_ <= max_weight_ && weight <= max_weight_ - weight_);
        });
        if (!receiver_open_) return false;
        weight_ += weight;
        entries_.emplace_back(std::move(value), weight);
        not_empty_.notify_one();
        return true;
    }

    std::optional<T> recv() {
        bool timed_out = false;
        return recv_until(std::nullopt, timed_out);
    }

    // Waits until `deadline` at most (for ever without one); `timed_out` tells a wait that
    // ran out apart from the queue's end.
    std::optional<T> recv_until(std::optional<std::chrono::steady_clock::time_point> deadline, bool& timed_out) {
        std::unique_lock lock(mu_);
        auto ready = [&] { return !entries_.empty() || senders_ == 0 || !receiver_open_; };
        if (!deadline) {
            not_empty_.wait(lock, ready);
        } else if (!not_empty_.wait_until(lock, *deadline, ready)) {
            timed_out = true;
            return std::nullopt;
        }
        std::optional<T> value;
        if (entries_.empty()) return value;
        value.emplace(std::move(entries_.front().first));
        weight_ -= entries_.front().second;
        entries_.pop_front();
        not_full_.notify_all();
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
        std::deque<std::pair<T, std::size_t>> dropped;
        {
            std::lock_guard lock(mu_);
            receiver_open_ = false;
            dropped.swap(entries_);
            weight_ = 0;
        }
        not_full_.notify_all();
        not_empty_.notify_all();
        // `dropped` is released here, outside the lock.
    }

private:
    std::mutex mu_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    // Guarded by mu_:
    std::deque<std::pair<T, std::size_t>> entries_;  // entry and its weight
    std::size_t weight_ = 0;
    std::size_t senders_ = 0;
    bool receiver_open_ = true;

    const std::size_t capacity_;
    const std::size_t max_weight_;
    const WeightOf<T> weight_of_;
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
    // The same for a value the caller does not want back.
    bool send(T&& value) const { return state_->send(value); }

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
    ~Receiver() { close(); }

    // Blocks while the queue is empty; empty optional once every sender is gone and the
    // queue is drained, or once the receiver is closed.
    std::optional<T> recv() const { return state_->recv(); }
    // The same, waiting at most `limit`: when nothing came in that time it returns nothing
    // and sets `timed_out` (the queue has not ended then).
    std::optional<T> recv_for(std::chrono::milliseconds limit, bool& timed_out) const {
        return state_->recv_until(std::chrono::steady_clock::now() + limit, timed_out);
    }

    // Stops receiving: queued entries are released and every send (waiting or later) fails.
    void close() {
        if (state_) state_->close_receiver();
    }

private:
    std::shared_ptr<State<T>> state_;
};

// A queue of at most `capacity` entries, and of entries weighing at most `max_weight`
// together when `weight_of` is given.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity,
                                          std::size_t max_weight = std::numeric_limits<std::size_t>::max(),
                                          WeightOf<T> weight_of = {}) {
    auto state = std::make_shared<State<T>>(capacity, max_weight, std::move(weight_of));
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace zelvane::platform::queue
