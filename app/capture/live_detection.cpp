/*
 * Runs a job's triggers on the frames the screen capture samples, on a worker thread of its own.
 * start() checks the rates, builds the triggers behind a sink that marks trigger results as live,
 * and launches work(). offer() thins frames to the configured rate and parks at most one in
 * `pending_`, which work() takes and hands to a DetectionPipeline. end() records the reason and
 * wakes the worker, which then drains the trigger threads, emits "live-detection-ended" and sets
 * `ended` last.
 */
#include "app/capture/live_detection.hpp"

#include <algorithm>
#include <cmath>

#include "core/console.hpp"
#include "core/numfmt.hpp"
#include "core/pipeline.hpp"

namespace zelvane::app::capture {

namespace {

// The page tells the live detection's results from a file job's by `"live": true`.
class LiveSink : public EventSink {
public:
    explicit LiveSink(EventSinkHandle inner) : inner_(std::move(inner)) {}
    bool emit(std::string_view event, const nlohmann::json& payload) override {
        // Only object payloads of "trigger-run" are copied and marked; every other event, and a
        // non-object payload, goes through unchanged.
        if (event != "trigger-run" || !payload.is_object()) return inner_->emit(event, payload);
        nlohmann::json marked = payload;
        marked["live"] = true;
        return inner_->emit(event, marked);
    }
    bool emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
        return inner_->emit_to(label, event, payload);
    }

private:
    EventSinkHandle inner_;
};

}  // namespace

Result<std::shared_ptr<LiveDetection>> LiveDetection::start(const Config& config, EventSinkHandle sink,
                                                            const JobEnvironment& env, double capture_sample_fps) {
    const double rate = config.samples_per_second;
    // Written as a negation so that a NaN rate fails too, as do 0 and anything above
    // kMaxSamplesPerSecond.
    if (!(rate > 0 && rate <= kMaxSamplesPerSecond))
        return fail("samplesPerSecond: " + format_number(rate) + " is not a sampling rate (above 0, at most " +
                    format_number(kMaxSamplesPerSecond) + " a second)");
    if (!(capture_sample_fps > 0)) return fail("The screen capture samples no frames");
    auto made = make_job_triggers(config, std::make_shared<LiveSink>(sink), env);
    if (!made) return fail(made.error());
    // Capture frames per frame run: a capture at 2 a second and a rate of 0.5 give 4 (frames 0, 4,
    // 8 …); a rate above the capture's gives 1, so every frame runs.
    const double every = std::max(1.0, capture_sample_fps / rate);
    if (rate > capture_sample_fps)
        print_line("[capture] The live detection runs at the capture's " + format_number(capture_sample_fps) +
                   " frames a second, not the configuration's " + format_number(rate));
    std::shared_ptr<LiveDetection> detection(new LiveDetection(std::move(sink), std::move(*made), every));
    // The worker holds a plain pointer, not a share, so the detection can be destroyed while the
    // worker runs; the destructor then ends and joins it.
    detection->worker_ = std::thread([d = detection.get()] { d->work(); });
    return detection;
}

LiveDetection::LiveDetection(EventSinkHandle sink, JobTriggers triggers, double take_every)
    : sink_(std::move(sink)), triggers_(std::move(triggers)), take_every_(take_every) {}

// Ending first wakes the worker, so the join below returns; when an end is already recorded this
// one is ignored.
LiveDetection::~LiveDetection() {
    end("stopped", "the live detection was stopped");
    if (worker_.joinable()) {
        // The last holder may be the worker's own event callback.
        if (worker_.get_id() == std::this_thread::get_id())
            worker_.detach();
        else
            worker_.join();
    }
}

bool LiveDetection::offer(LiveFrame&& frame) {
    std::lock_guard lock(m_);
    if (end_) return false;
    // With take_every_ 1.5, frames 0, 2, 3, 5, 6 … run and 1, 4 … are skipped; the tolerance keeps
    // a sum that lands a hair above 3 from skipping frame 3.
    if (frame.index + 1e-9 < next_take_) {
        // Thinned to the configuration's rate: not wanted, so not dropped either.
        LiveFrame gone = std::move(frame);
        return true;
    }
    // Advanced from the previous target, not from this index, so fractional steps add up instead
    // of being rounded away.
    next_take_ += take_every_;
    ++stats_.offered;
    // The queue holds one frame: a new one is dropped rather than replacing the waiting one, and
    // counts as offered and as dropped.
    if (pending_) {
        ++stats_.dropped;
        return false;
    }
    pending_ = std::move(frame);
    cv_.notify_all();
    return true;
}

void LiveDetection::source_ended(bool stopped, const std::string& message) {
    if (stopped)
        end("stopped", "Live detection stopped: " + message + ".");
    else
        end("failed", "Live detection stopped because the screen capture ended. " + message);
}

void LiveDetection::end(std::string reason, std::string message) {
    std::lock_guard lock(m_);
    if (end_) return;
    end_.emplace(std::move(reason), std::move(message));
    cv_.notify_all();
}

void LiveDetection::join() {
    std::lock_guard lock(join_m_);
    // Never joins from the worker itself, since a thread joining itself makes join() throw.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

LiveDetectionStats LiveDetection::stats() {
    std::lock_guard lock(m_);
    return stats_;
}

void LiveDetection::work() {
    DetectionPipeline pipeline;
    pipeline.add_triggers(triggers_.triggers);
    for (;;) {
        std::optional<LiveFrame> frame;
        {
            std::unique_lock lock(m_);
            // An end wins over a waiting frame: the worker breaks without running it, and the
            // frame is let go below.
            cv_.wait(lock, [&] { return pending_ || end_; });
            if (end_) break;
            frame = std::move(pending_);
            pending_.reset();
        }
        ffmpeg::OutputFrame out;
        out.output_index = 1;
        out.width = frame->width;
        out.height = frame->height;
        out.pix_fmt = "rgb24";
        out.data = std::move(frame->rgb);
        out.frame_num = frame->index;
        out.timestamp = static_cast<float>(frame->time);
        // The triggers queue the frame on their threads, waiting while those are full.
        if (auto handled = pipeline.handle_triggers(std::move(out)); !handled)
            print_error_line("[capture] " + handled.error().message());
        // Counted whether or not the triggers accepted the frame.
        std::lock_guard lock(m_);
        ++stats_.run;
    }
    std::pair<std::string, std::string> why;
    {
        std::lock_guard lock(m_);
        pending_.reset();
        why = *end_;
    }
    // What the trigger threads hold is read to the end: its results come before the end.
    triggers_.stop_and_drain();
    pipeline.triggers.clear();
    triggers_.triggers.clear();
    print_line("[capture] " + why.second);
    sink_->emit("live-detection-ended", nlohmann::json{{"reason", why.first}, {"message", why.second}});
    std::lock_guard lock(m_);
    // Set only after the end event was emitted, so a caller that sees `ended` knows the event has
    // been sent.
    stats_.ended = true;
}

}  // namespace zelvane::app::capture
