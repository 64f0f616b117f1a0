// Job control: turns a decoded job description into a running detection job, stops it,
// and reports its findings and progress as events.
//
// Threads: `start_job` and `stop_job` run on their caller's thread (the application's one
// ordered job worker, never the window's main thread) and hold `PipelineState::mutex` for
// their whole run. A job then lives on its own threads: the pipeline worker (FFmpeg
// events, "duration", "speed", the completion handler and "done" or "job-failed"), at most
// one OCR trigger thread and one classifier trigger thread (their result callbacks emit
// "trigger-run"). Nothing waits for a job from outside.
//
// A job ends with "done" when FFmpeg read its input to the end or the user stopped it,
// and with "job-failed" ({message}) when FFmpeg could not open the input, was ended by a
// signal or failed before the end, or the input stalled (`JobEnvironment::stall_limit`).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/config.hpp"
#include "app/events.hpp"
#include "app/ffmpeg.hpp"
#include "app/language_data.hpp"
#include "core/error.hpp"
#include "core/pipeline.hpp"
#include "core/tensorflow.hpp"
#include "core/tesseract.hpp"
#include "platform/ffmpeg/runner.hpp"

namespace zelvane::app {

// The only job state that outlives a command: the standard input of the FFmpeg process
// of the most recently started job.
struct PipelineState {
    std::mutex mutex;                   // held for the whole of start_job and stop_job
    std::optional<ffmpeg::Stdin> stdin; // guarded by mutex
    // Set by stop_job for the job whose standard input is stored (guarded by mutex; the
    // flag itself is read by that job's pipeline worker): a job the user stopped ends
    // with "done" however FFmpeg exits.
    std::shared_ptr<std::atomic<bool>> stop_requested;
};

// Where a job finds its tools. `defaults()` gives the application's values.
struct JobEnvironment {
    std::string ffmpeg_exe;               // get_ffmpeg_exe()
    // The language-data directory for a job's recognition language (the Config's
    // "language"); defaults() looks it up per language with tessdata_dir(language). A
    // missing or unusable file is downloaded there (TessdataProvider), its progress sent
    // as "language-download" events.
    std::function<std::filesystem::path(std::string_view language)> tessdata_dir;
    // Receives the pipeline worker's thread when set (the headless detector joins it to
    // learn when the job's streams have ended); otherwise the worker runs detached.
    std::function<void(std::thread)> on_worker;
    // How long FFmpeg may report nothing at all before the job's input counts as stalled
    // (FFmpeg is then killed and the job fails); zero for no limit.
    std::chrono::milliseconds stall_limit = DetectionPipeline::kDefaultStallLimit;
    // OCR triggers reuse the last text for a bit-identical engine image (the same events
    // either way; off only to check exactly that).
    bool memoize = true;
    // The extra attempts of a job's robust reading ("robust" in its Config); the kept
    // ones unless a benchmark asks for others.
    uint32_t robust_steps = kRobustDefaultSteps;

    static JobEnvironment defaults();
};

// Whether job control runs triggers of this "ai" value: the OCR kinds ("tesseract",
// "ocr", "stat-tracker") and "tensorflow".
bool is_known_ai_type(std::string_view ai);

// What a job's "inputVideo" may name besides a regular file: the page's playlist of an
// online video, and a FIFO (a live feed the user set up).
inline constexpr InputKinds kJobInputKinds{.named_pipes = true, .web_urls = true};

// Starts a job for `config`, emitting its events through `sink`. On failure nothing of
// the new job remains and the previously running job (if any) is untouched. An input
// `ffmpeg_input` refuses fails with "inputVideo: <reason>" before anything starts.
Result<void> start_job(const Config& config, PipelineState& state, EventSinkHandle sink,
                       const JobEnvironment& env = JobEnvironment::defaults());

// A job's triggers, built from its configuration, and the trigger threads they queue
// their work on (one for text recognition, one for the classifier, each when needed).
struct JobTriggers {
    struct Threads;
    std::vector<TriggerHandle> triggers;  // in the configuration's order
    std::shared_ptr<Threads> threads;
    // Queues a stop on each trigger thread and waits until everything queued before it
    // has been worked off (its results emitted) and the thread has ended.
    void stop_and_drain();
};

// The triggers of `config`, their results emitted through `sink` ("trigger-run"). Fails
// as start_job does for a trigger it cannot build (an unknown kind, missing language data,
// an OCR trigger without a colour filter, a model that cannot be loaded).
Result<JobTriggers> make_job_triggers(const Config& config, const EventSinkHandle& sink, const JobEnvironment& env);

// Asks the running job's FFmpeg to quit ("no job running" when none is stored).
Result<void> stop_job(PipelineState& state);

// Result callbacks that turn recognition results into "trigger-run" events. A text
// trigger whose parser is a "regex" also tells whether the text matched its pattern
// ("matched"), so the page need not run the pattern on its main thread; the match has a
// step limit, so a pattern that backtracks without end answers false and is logged once.
// A reading that only the robust reading found carries "robust": true (the field is
// absent otherwise).
std::function<void(TesseractResult)> convert_tesseract(std::string trigger_id, EventSinkHandle sink,
                                                       const ParseFunction& parser = {});
std::function<void(TensorflowResult)> convert_tensorflow(std::string trigger_id, EventSinkHandle sink);

}  // namespace zelvane::app
