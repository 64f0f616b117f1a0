// Live detection: a job's triggers run on the frames the screen capture samples, exactly
// as they run for a file job (the same triggers, trigger threads and DetectionPipeline
// frame handling), with frame times on the capture clock.
//
// Events: "trigger-run" as for a file job plus `"live": true`, and at the end
// "live-detection-ended" ({reason, message}); reason is "stopped" (the user stopped the
// detection or the capture), "replaced" (another configuration took over) or "failed"
// (the capture ended by itself: FFmpeg died or failed).
//
// Threads: the capture's frame reader offers frames (never waits: a frame that finds the
// one-frame queue full is dropped and counted); the detection's worker takes them and
// hands each to the triggers, which queue it on the trigger threads (the worker waits
// there while those are behind, so the dropping happens before the costly work). Ending
// wakes the worker, which lets go of the frame not started, waits for the trigger threads
// to work off what they hold, emits the end event and ends; `join()` waits for that. One
// mutex guards the queue and the end; it is never held while a trigger runs or an event
// is emitted.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/capture/capture.hpp"
#include "app/config.hpp"
#include "app/events.hpp"
#include "app/jobs.hpp"

namespace zelvane::app::capture {

struct LiveDetectionStats {
    int64_t offered = 0;  // frames the capture offered (after the sampling rate's thinning)
    int64_t run = 0;      // frames handed to the triggers
    int64_t dropped = 0;  // frames dropped because the triggers were behind
    bool ended = false;   // the worker has ended (every trigger thread has ended before it)
};

class LiveDetection : public FrameConsumer, public std::enable_shared_from_this<LiveDetection> {
public:
    // Builds `config`'s triggers (failing as a file job does) and starts the worker.
    // `capture_sample_fps` is the capture's sampling rate: a configuration that asks for
    // fewer frames a second gets every n-th frame, one that asks for more gets them all.
    static Result<std::shared_ptr<LiveDetection>> start(const Config& config, EventSinkHandle sink,
                                                        const JobEnvironment& env, double capture_sample_fps);
    ~LiveDetection() override;

    bool offer(LiveFrame&& frame) override;
    void source_ended(bool stopped, const std::string& message) override;

    // Ends the detection with `reason` and `message` (the first end counts), without waiting.
    void end(std::string reason, std::string message);
    // Waits until the worker has ended (and with it every trigger thread of the detection).
    void join();

    LiveDetectionStats stats();

private:
    LiveDetection(EventSinkHandle sink, JobTriggers triggers, double take_every);
    void work();

    EventSinkHandle sink_;
    JobTriggers triggers_;
    const double take_every_;  // frames of the capture per frame run (at least 1)
    double next_take_ = 0;     // the next capture frame index to run (frame reader only)
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<LiveFrame> pending_;
    std::optional<std::pair<std::string, std::string>> end_;  // reason, message
    LiveDetectionStats stats_;
    std::thread worker_;
    std::mutex join_m_;  // one joiner at a time
};

}  // namespace zelvane::app::capture
