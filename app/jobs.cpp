#include "app/jobs.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "app/ffmpeg.hpp"
#include "app/terminal.hpp"
#include "core/async_trigger.hpp"
#include "core/console.hpp"
#include "core/numfmt.hpp"
#include "core/pipeline.hpp"

namespace zelvane::app {

namespace {


// A 32-bit float as the JSON number with the fewest digits that reads back to the same
// float (2.5f -> 2.5, 0.93f -> 0.93 rather than 0.9300000071525574). Non-finite values
// are written as null by the JSON writer.
nlohmann::json float_json(float v) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return nlohmann::json(std::strtod(std::string(buf, res.ptr).c_str(), nullptr));
}

bool is_ocr_kind(std::string_view ai) { return ai == "tesseract" || ai == "ocr" || ai == "stat-tracker"; }

// One trigger thread of a job, kept so that the completion handler can queue `Stop`
// and wait until everything queued before it has been worked off.
class JobThread {
public:
    JobThread(TriggerThread thread, const char* stopped_line)
        : sender_(std::move(thread.sender)), handle_(std::move(thread.join_handle)), stopped_line_(stopped_line) {}
    JobThread(JobThread&&) = default;
    ~JobThread() {
        // A job that never completed (its input could not be opened, or it failed to
        // start) leaves the thread to end by itself when its last sender goes.
        if (handle_.joinable()) handle_.detach();
    }

    TriggerSender sender() const { return sender_; }

    void stop_and_drain() {
        // Waits while the queue is full; fails only if the thread has already gone.
        (void)sender_.send(TriggerCommand::stop());
        print_line(stopped_line_);
        if (handle_.joinable()) handle_.join();
    }

private:
    TriggerSender sender_;
    std::thread handle_;
    const char* stopped_line_;
};

// What the event observer learns from FFmpeg's events, so that the job's end can tell a
// finished input from a failed or damaged one. Touched only on the pipeline worker.
struct JobOutcome {
    bool output_announced = false;
    std::string last_error;      // FFmpeg's last error line (or the runner's error event)
    bool stalled = false;        // the pipeline stopped FFmpeg for want of progress
    // FFmpeg's error lines once decoding was under way: damaged or unreadable input data.
    size_t damage_lines = 0;
    std::string first_damage;
    std::string last_damage;
    ffmpeg::Done done;  // how FFmpeg ended (valid once Done has been seen)
};

// Why a job whose FFmpeg ended with a failure status did not reach the input's end.
std::string failure_reason(const JobOutcome& outcome, const std::string& input) {
    if (outcome.stalled) return outcome.last_error;
    std::string reason = "FFmpeg " + outcome.done.status.describe() + " before the end of " + input;
    if (!outcome.last_damage.empty()) reason += ": " + outcome.last_damage;
    return reason;
}

}  // namespace

struct JobTriggers::Threads {
    std::optional<JobThread> ocr;
    std::optional<JobThread> classifier;
};

void JobTriggers::stop_and_drain() {
    if (!threads) return;
    if (threads->ocr) threads->ocr->stop_and_drain();
    if (threads->classifier) threads->classifier->stop_and_drain();
}

JobEnvironment JobEnvironment::defaults() {
    JobEnvironment env;
    env.ffmpeg_exe = get_ffmpeg_exe();
    env.tessdata_dir = [](std::string_view language) { return app::tessdata_dir(language); };
    return env;
}

namespace {

// A trigger's pattern, compiled once per job and matched on the OCR thread.
class PatternMatch {
public:
    explicit PatternMatch(std::string trigger_id, const std::string& pattern) : id_(std::move(trigger_id)) {
        int code = 0;
        PCRE2_SIZE offset = 0;
        code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF, &code,
                                  &offset, nullptr));
        context_.reset(pcre2_match_context_create(nullptr));
        if (context_) {
            // Far above what any reading of a banner needs; a nested repetition that
            // backtracks without end stops here instead of holding the thread.
            pcre2_set_match_limit(context_.get(), 1'000'000);
            pcre2_set_depth_limit(context_.get(), 10'000);
        }
    }
    bool usable() const { return code_ && context_; }

    bool matches(const std::string& text) {
        std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
            pcre2_match_data_create_from_pattern(code_.get(), nullptr), &pcre2_match_data_free);
        if (!data) return false;
        int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(),
                             context_.get());
        if ((rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT) && !warned_.exchange(true))
            print_line("[main] The pattern of trigger " + id_ +
                       " takes too long to match a reading; such readings count as no match");
        return rc >= 0;
    }

private:
    std::string id_;
    std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code_{nullptr, &pcre2_code_free};
    std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context_{nullptr,
                                                                                       &pcre2_match_context_free};
    std::atomic<bool> warned_{false};
};

}  // namespace

namespace {

// The compiled pattern of a text trigger whose parser is a non-empty "regex"; nothing
// otherwise (or when it does not compile here).
std::shared_ptr<PatternMatch> compile_pattern(const std::string& trigger_id, const ParseFunction& parser) {
    if (parser.type != "regex" || parser.regex.empty()) return nullptr;
    auto pattern = std::make_shared<PatternMatch>(trigger_id, parser.regex);
    return pattern->usable() ? pattern : nullptr;
}

std::function<void(TesseractResult)> tesseract_events(std::string trigger_id, EventSinkHandle sink,
                                                      std::shared_ptr<PatternMatch> pattern) {
    return [id = std::move(trigger_id), sink = std::move(sink), pattern = std::move(pattern)](TesseractResult result) {
        nlohmann::json payload = {
            {"frameNum", result.frame_num},
            {"stats", nullptr},
            {"timestamp", result.timestamp},
            {"triggerId", id},
        };
        if (pattern) payload["matched"] = pattern->matches(result.text);
        // Only a robust reading carries the field, so plain readings' events stay as they were.
        if (result.robust) payload["robust"] = true;
        payload["value"] = std::move(result.text);
        sink->emit("trigger-run", payload);
    };
}

}  // namespace

std::function<void(TesseractResult)> convert_tesseract(std::string trigger_id, EventSinkHandle sink,
                                                       const ParseFunction& parser) {
    auto pattern = compile_pattern(trigger_id, parser);
    return tesseract_events(std::move(trigger_id), std::move(sink), std::move(pattern));
}

std::function<void(TensorflowResult)> convert_tensorflow(std::string trigger_id, EventSinkHandle sink) {
    return [id = std::move(trigger_id), sink = std::move(sink)](TensorflowResult result) {
        nlohmann::json payload = {
            {"confidence", float_json(result.confidence)},
            {"frameNum", result.frame_num},
            {"stats", nullptr},
            {"timestamp", result.timestamp},
            {"triggerId", id},
            {"value", static_cast<uint64_t>(result.prediction)},
        };
        sink->emit("trigger-run", payload);
    };
}

bool is_known_ai_type(std::string_view ai) { return is_ocr_kind(ai) || ai == "tensorflow"; }

Result<JobTriggers> make_job_triggers(const Config& config, const EventSinkHandle& sink, const JobEnvironment& env) {
    std::optional<SharedTesseract> tesseract;
    JobTriggers out;
    out.threads = std::make_shared<JobTriggers::Threads>();
    auto& threads = out.threads;
    auto& triggers = out.triggers;
    triggers.reserve(config.triggers.size());

    for (const auto& tc : config.triggers) {
        if (tc.ai == "screenshot") return fail("screenshot triggers are no longer supported");
        if (is_ocr_kind(tc.ai)) {
            if (!tesseract) {
                // The job's language or nothing: a job that cannot have the language data
                // it asked for fails naming it rather than reading another script's text.
                if (!is_language_code(config.language))
                    return fail("invalid text recognition language \"" + config.language + "\"");
                TessdataProvider provider(env.tessdata_dir, language_download_events(sink, config.language));
                auto made = init_tesseract(provider, config.language);
                if (!made)
                    return fail(Error("text recognition language \"" + config.language +
                                          "\" is not available: " + made.error().message(),
                                      made.error().source()));
                tesseract = std::move(*made);
            }
            if (!threads->ocr) threads->ocr.emplace(TriggerThread::spawn(), "[main] Stopped tesseract thread");
            auto pattern = compile_pattern(tc.id, tc.parser);
            // The robust reading needs the pattern: only a match may replace a plain reading.
            std::optional<RobustReading> robust;
            if (config.robust && pattern)
                robust = RobustReading{.accepts = [pattern](const std::string& text) { return pattern->matches(text); },
                                       .steps = env.robust_steps};
            auto callback = tesseract_events(tc.id, sink, pattern);
            Crop crop = to_crop(tc.crop_function);
            print_line("Crop function: " + crop.debug());
            if (tc.filters.empty())
                return fail("OCR trigger \"" + tc.id + "\" has no colour filter: \"filters\" must not be empty");
            ThresholdFilter filter = to_threshold_filter(tc.filters.front());
            auto ocr = std::make_shared<TesseractTrigger>(std::move(callback), *tesseract, crop, filter, false,
                                                          env.memoize, std::move(robust));
            triggers.push_back(std::make_shared<AsyncTrigger>(std::move(ocr), threads->ocr->sender()));
        } else if (tc.ai == "tensorflow") {
            if (!threads->classifier)
                threads->classifier.emplace(TriggerThread::spawn(), "[main] Stopped tensorflow thread");
            auto callback = std::make_shared<const std::function<void(TensorflowResult)>>(convert_tensorflow(tc.id, sink));
            Crop crop = to_crop(tc.crop_function);
            print_line("Crop function: " + crop.debug());
            auto classifier = TensorflowTrigger::create(tc.model_dir, crop, std::move(callback));
            if (!classifier) return fail("Unable to initialize tensorflow trigger: " + classifier.error().message());
            triggers.push_back(std::make_shared<AsyncTrigger>(std::move(*classifier), threads->classifier->sender()));
        } else {
            return fail("unknown ai type: " + tc.ai);
        }
    }
    return out;
}

Result<void> start_job(const Config& config, PipelineState& state, EventSinkHandle sink, const JobEnvironment& env) {
    print_line("[main] starting a job");
    std::lock_guard lock(state.mutex);
    if (state.stdin) print_line("[main] a previous job will be replaced");

    auto input = ffmpeg_input(config.input_video, kJobInputKinds);
    if (!input) return fail("inputVideo: " + input.error().message());
    // Written as FFmpeg's fps filter argument: it must name a real rate.
    const double rate = config.samples_per_second;
    if (!(rate > 0 && rate <= kMaxSamplesPerSecond))
        return fail("samplesPerSecond: " + format_number(rate) + " is not a sampling rate (above 0, at most " +
                    format_number(kMaxSamplesPerSecond) + " a second)");

    DetectionPipeline pipeline;
    auto made = make_job_triggers(config, sink, env);
    if (!made) return fail(made.error());
    auto threads = std::make_shared<JobTriggers>(std::move(*made));
    std::vector<TriggerHandle> triggers = std::move(threads->triggers);
    threads->triggers.clear();

    auto outcome = std::make_shared<JobOutcome>();
    auto stop_requested = std::make_shared<std::atomic<bool>>(false);
    pipeline.set_ffmpeg_exe(env.ffmpeg_exe)
        .set_input(config.input_video)
        .set_input_reading(std::move(input->options), std::move(input->argument))
        .set_stall_limit(env.stall_limit)
        .set_fast_scan(config.fast_scan)
        .set_fps(config.samples_per_second)
        .add_triggers(triggers)
        .on_ffmpeg_event([sink, outcome](const ffmpeg::Event& event) {
            if (auto text = get_log_msg(event)) log(*sink, *text);
            if (auto* d = std::get_if<ffmpeg::ParsedDuration>(&event)) {
                sink->emit("duration", d->duration);
            } else if (auto* p = std::get_if<ffmpeg::Progress>(&event)) {
                sink->emit("speed", float_json(p->speed));
            } else if (std::holds_alternative<ffmpeg::ParsedOutputStream>(event)) {
                outcome->output_announced = true;
            } else if (auto* line = std::get_if<ffmpeg::LogLine>(&event);
                       line && (line->level == ffmpeg::LogLevel::Error || line->level == ffmpeg::LogLevel::Fatal)) {
                outcome->last_error = line->text;
                // Before the output exists FFmpeg's error lines are about opening the input
                // or a hardware decoder it then does without; afterwards they report data it
                // could not read or decode.
                if (outcome->output_announced) {
                    if (outcome->damage_lines++ == 0) outcome->first_damage = line->text;
                    outcome->last_damage = line->text;
                }
            } else if (auto* err = std::get_if<ffmpeg::ErrorEvent>(&event)) {
                outcome->last_error = err->text;
                if (err->cause == ffmpeg::ErrorCause::Stalled) outcome->stalled = true;
                if (outcome->output_announced) outcome->last_damage = err->text;
            } else if (auto* done = std::get_if<ffmpeg::Done>(&event)) {
                outcome->done = *done;
            } else if (std::holds_alternative<ffmpeg::EndOfLog>(event) && !outcome->output_announced) {
                // FFmpeg gave up before producing any output (an input it cannot open or
                // decode, or one that stalled): no "done" will come, so the page is told the
                // job failed.
                std::string reason = outcome->last_error.empty() ? "FFmpeg produced no output" : outcome->last_error;
                print_line("[main] Job failed: " + reason);
                sink->emit("job-failed", nlohmann::json{{"message", reason}});
            }
        })
        .on_complete([sink, threads, outcome, stop_requested, input = config.input_video] {
            // Detections of the frames still queued belong to this input: let every
            // trigger thread work them off before the page hears how the input ended.
            threads->stop_and_drain();
            // FFmpeg ended by a signal or with a failure status: the output stopped short of
            // the input's end, unless the user asked for the stop.
            if (!outcome->done.status.success() && !stop_requested->load()) {
                std::string reason = failure_reason(*outcome, input);
                print_line("[main] Job failed: " + reason);
                sink->emit("job-failed", nlohmann::json{{"message", reason}});
                return;
            }
            if (outcome->damage_lines > 0) {
                std::string warning = "[main] Warning: FFmpeg reported damaged data in " + input + ": " +
                                      outcome->first_damage;
                if (outcome->damage_lines > 1)
                    warning += " (" + std::to_string(outcome->damage_lines) + " error lines in all)";
                print_error_line(warning);
                log(*sink, warning);
            }
            sink->emit("done", nullptr);
            print_line("[main] Job complete.");
        });
    triggers.clear();

    auto started = std::move(pipeline).run_async();
    if (!started) return fail(started.error());
    auto& [worker, ffmpeg_stdin] = *started;
    if (state.stdin) state.stdin->close();
    state.stdin.emplace(std::move(ffmpeg_stdin));
    state.stop_requested = std::move(stop_requested);
    if (env.on_worker) {
        env.on_worker(std::move(worker));
    } else {
        worker.detach();
    }
    return {};
}

Result<void> stop_job(PipelineState& state) {
    print_line("[main] Received stop command 🛑");
    std::lock_guard lock(state.mutex);
    if (!state.stdin) return fail("no job running");
    // Marked before the quit request reaches FFmpeg, so its end counts as a stop (also
    // when FFmpeg is already on its way out: the user asked for the end either way).
    if (state.stop_requested) state.stop_requested->store(true);
    if (auto written = stop_ffmpeg(*state.stdin); !written) return fail(written.error());
    state.stdin->close();
    state.stdin.reset();
    state.stop_requested.reset();
    print_line("[main] Stopped.");
    return {};
}

}  // namespace zelvane::app
