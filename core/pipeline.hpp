// One detection pass over one input.
//
// `DetectionPipeline` starts FFmpeg to decode the input into raw RGB24 frames at `fps`
// frames per second of video, hands every frame to each trigger in order, passes FFmpeg's
// other events to an observer and calls a completion callback when FFmpeg's output ends.
// All work after `run_async` happens on the pipeline worker, a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/trigger.hpp"
#include "platform/ffmpeg/runner.hpp"

namespace zelvane {

// Run once when FFmpeg's output ends; called on the pipeline worker.
using CompletionCallback = std::shared_ptr<const std::function<void()>>;
// Sees every runner event except frames and chunks; called on the pipeline worker.
using EventCallback = std::shared_ptr<const std::function<void(const ffmpeg::Event&)>>;

// A detection pipeline, configured builder-style and consumed by `run_async`.
//
// Configure on one thread; the setters return the same object. Triggers and callbacks are
// held as shared handles: the caller keeps its own handles, and the pipeline's shares are
// released when the worker ends (or when `run_async` fails). Triggers and callbacks must be
// safe to call from the pipeline worker, which is not the thread that built them.
class DetectionPipeline {
public:
    DetectionPipeline() = default;
    static DetectionPipeline create() { return DetectionPipeline(); }

    DetectionPipeline& set_ffmpeg_exe(std::string path);
    DetectionPipeline& set_input(std::string path_or_url);
    // How FFmpeg reads the input when that is not plainly "-i <input>": the options before
    // "-i" (a protocol whitelist) and "-i"'s argument ("file:" + path). `input` still
    // names it in messages.
    DetectionPipeline& set_input_reading(std::vector<std::string> options, std::string argument);
    // Appends one share of each trigger, in the given order, after those already present.
    DetectionPipeline& add_triggers(const std::vector<TriggerHandle>& more);
    // Replaces (and releases) any previous completion callback.
    DetectionPipeline& on_complete(std::function<void()> callback);
    // Replaces (and releases) any previous event callback.
    DetectionPipeline& on_ffmpeg_event(std::function<void(const ffmpeg::Event&)> callback);
    // Replaces `stall_limit` (zero: no limit).
    DetectionPipeline& set_stall_limit(std::chrono::milliseconds limit);
    // Replaces `fast_scan`.
    DetectionPipeline& set_fast_scan(bool on);
    // Replaces `fps` (positive and finite; the caller checks).
    DetectionPipeline& set_fps(double rate);

    // The prepared, not yet started FFmpeg child: raw RGB24 frames on standard output,
    // all three standard streams piped.
    ffmpeg::Command ffmpeg_command() const;

    // Starts FFmpeg and the pipeline worker and returns at once with the worker's join
    // handle and FFmpeg's standard input (keep it for `stop_ffmpeg`; releasing it closes
    // FFmpeg's input). The join handle is joinable: the caller must join or detach it.
    // Fails with the operating system's text when FFmpeg cannot be started, "Failed to get
    // stdin", or the runner's text when its event stream cannot be opened. The pipeline is
    // consumed either way.
    Result<std::pair<std::thread, ffmpeg::Stdin>> run_async() &&;

    // A stalled input: when the worker has waited `stall_limit` for FFmpeg's next event
    // (a log line, progress or a frame; time spent in triggers does not count), it kills
    // FFmpeg and handles an ErrorEvent of cause Stalled with the text of `stall_message`
    // first, so the observer learns why the stream ends. The stream then ends as usual (with a Done
    // that reports the kill when the output had been announced, otherwise without one).
    static std::string stall_message(const std::string& input, std::chrono::milliseconds limit);

    // Handles one runner event (the worker calls this for every event, in order):
    // the event callback first (except for frames and chunks); FFmpeg's error and fatal
    // lines and error events to standard error as "[ffmpeg] <text>"; a frame to every
    // trigger in order, stopping at the first that fails; done to the completion callback;
    // anything else printed to standard output when `debug` is set.
    // Fails with "Failed to get image from frame" for a frame with fewer bytes than its
    // size needs, or "One or more triggers failed to run on frame <n>".
    Result<void> handle_triggers(ffmpeg::Event event);

    CompletionCallback completion_callback;
    EventCallback event_callback;
    std::optional<std::string> input_format;  // "-f <format>" before the input
    // Frames sampled per second of video; may be fractional (0.5: one every two seconds).
    // FFmpeg announces a fractional output rate to two decimals, and frame timestamps come
    // from that figure.
    double fps = 2;
    std::string ffmpeg_exe = "ffmpeg";
    std::string input;
    std::vector<std::string> input_options;     // before "-i"
    std::optional<std::string> input_argument;  // "-i"'s argument; `input` when empty
    std::vector<TriggerHandle> triggers;  // in the order they are called
    bool debug = false;                   // print events no other rule handles
    // Fast scan: FFmpeg's decoder skips B-frames and the loop filter on all but intra
    // pictures ("-skip_frame bidir -skip_loop_filter nokey" before the input). Decoding
    // gets much cheaper; the sampled pictures come from the nearest decoded frames instead
    // of the exact ones and show block edges, so a banner shorter than about a second, or
    // a stream whose frames are nearly all B-frames, can be missed. Intra-only, VP9 and AV1
    // inputs decode exactly as without it. Off unless the job asks for it.
    bool fast_scan = false;
    // How long FFmpeg may go without any event before its input counts as stalled.
    std::chrono::milliseconds stall_limit = kDefaultStallLimit;

    static constexpr std::chrono::milliseconds kDefaultStallLimit{60'000};
};

// Asks FFmpeg to quit by writing "q\n" to its standard input; FFmpeg then flushes and
// closes its output, and the pipeline completes as usual. Any thread holding the handle
// may call this. Fails with the operating system's text (e.g. when FFmpeg is gone; the
// process must ignore SIGPIPE).
Result<void> stop_ffmpeg(ffmpeg::Stdin& stdin_handle);

}  // namespace zelvane
