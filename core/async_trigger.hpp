// Threaded triggers: moving slow recognition off the pipeline worker.
//
// An `AsyncTrigger` wraps another trigger. When the pipeline hands it a frame it copies
// the frame, queues the copy together with the wrapped trigger on a trigger thread's
// bounded queue and returns at once. A `TriggerThread` owns one such thread; several
// `AsyncTrigger`s may share it, and their packets are run in queue order. The queue is
// platform/queue.hpp's bounded queue (many senders, one receiver).
#pragma once

#include <cstddef>
#include <thread>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "core/trigger.hpp"
#include "platform/queue.hpp"

namespace zelvane {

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
    explicit TriggerSender(platform::queue::Sender<TriggerCommand> inner) : inner_(std::move(inner)) {}

    // Queues `command`, waiting for as long as the queue is full. Once the trigger thread
    // has exited this fails at once with "sending on a closed channel"; the unsent
    // command is kept inside the Error's source and released with it.
    Result<void> send(TriggerCommand command) const;

private:
    platform::queue::Sender<TriggerCommand> inner_;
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
