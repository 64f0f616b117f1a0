// Threaded triggers: moving slow recognition off the pipeline worker.
//
// An `AsyncTrigger` wraps another trigger. When the pipeline hands it a frame it queues a
// share of the frame (its pixels are immutable and reference-counted, so they are never
// copied) together with the wrapped trigger on a trigger thread's bounded queue and
// returns at once. A `TriggerThread` owns one such thread; several
// `AsyncTrigger`s may share it, and their packets are run in queue order. The queue is
// platform/queue.hpp's bounded queue (many senders, one receiver).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "core/trigger.hpp"
#include "platform/queue.hpp"

namespace zelvane {

// Room of every trigger thread's queue: at most 100 commands, and at most this many bytes
// of distinct frames' pixels (about five 1080p frames). A frame queued for several
// triggers counts once; a command always enters an empty queue, so one frame larger than
// the byte limit still passes, alone.
inline constexpr std::size_t kTriggerQueueCapacity = 100;
inline constexpr std::size_t kTriggerQueueMaxBytes = std::size_t{32} << 20;

// One frame for one trigger: a share of the frame (same pixels, number and timestamp) and
// a share of the trigger.
struct TriggerPacket {
    Frame frame;
    TriggerHandle inner;
};

// One queue entry: run a packet, or end the trigger thread.
struct TriggerCommand {
    struct Stop {};
    std::variant<TriggerPacket, Stop> value;
    // Pixel bytes this command adds to the queue's byte count: the frame's size for the
    // first packet of a frame, 0 for later packets of the same frame and for Stop. Set by
    // `TriggerSender::send`.
    std::size_t queued_bytes = 0;

    static TriggerCommand packet(TriggerPacket p) { return TriggerCommand{std::move(p)}; }
    static TriggerCommand stop() { return TriggerCommand{Stop{}}; }
    bool is_stop() const { return std::holds_alternative<Stop>(value); }
};

// Sending end of a trigger thread's queue. Copies are cheap and each keeps the queue
// open; the thread's queue closes when the last copy is released. Any thread may send.
class TriggerSender {
public:
    explicit TriggerSender(platform::queue::Sender<TriggerCommand> inner)
        : inner_(std::move(inner)), tally_(std::make_shared<FrameTally>()) {}

    // Queues `command`, waiting for as long as the queue is full (in entries or in
    // bytes). Once the trigger thread has exited this fails at once with "sending on a
    // closed channel"; the unsent command is kept inside the Error's source and released
    // with it.
    Result<void> send(TriggerCommand command) const;

private:
    // Which frame's pixels were sent last through any copy of this sender, so that the
    // packets of one frame for several triggers count its bytes once. A weak handle: it
    // keeps no pixels alive, and a new frame can never be mistaken for a released one.
    struct FrameTally {
        std::mutex mutex;  // guards last
        std::weak_ptr<const std::vector<uint8_t>> last;
    };

    platform::queue::Sender<TriggerCommand> inner_;
    std::shared_ptr<FrameTally> tally_;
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

    // Queues a share of the frame (no pixel copy) with a share of `inner`. Fails only when
    // the trigger thread has exited.
    Result<void> on_frame(const Frame& frame) const override;

    TriggerHandle inner;
    TriggerSender sender;
};

// A trigger thread and the first sender of its queue (room for 100 commands and
// `kTriggerQueueMaxBytes` of frames).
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

    // `max_bytes`: the queue's limit of distinct frames' pixel bytes.
    static TriggerThread spawn(std::size_t max_bytes = kTriggerQueueMaxBytes);
};

}  // namespace zelvane
