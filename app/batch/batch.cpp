/*
 * Runs a batch: run_batch checks the timeline format, then Batch::run loads the configuration,
 * checks the export folder and detects each input in turn before writing one export. Each input's
 * detection job reports through an InputSink, which turns matching trigger runs into clips in the
 * shared Found list (merged per input and trigger by place_clip) and prints progress by tenths.
 * After all inputs, clips_to_export can merge nearby clips, and one of four exporters writes
 * separate clips, shorts, a montage or a timeline. Failed inputs and files are counted by
 * problem() and decide the exit status, while the other inputs and clips go on.
 */
#include "app/batch/batch.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "app/batch/builtin_configs.hpp"
#include "app/batch/rules.hpp"
#include "app/batch/timeline.hpp"
#include "app/batch/timeline_sources.hpp"
#include "app/commands/clip.hpp"
#include "app/commands/concat.hpp"
#include "app/commands/publish.hpp"
#include "app/config.hpp"

namespace zelvane::app::batch {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Stands for a duration not yet known: until the job reports one, clip ends are not capped and
// progress stays at 0.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// One line to a stream, whole.
void line(std::FILE* to, const std::string& text) {
    // The prefix, text and line feed are assembled first and written with one fwrite, then flushed
    // so the line shows at once even on a buffered stream.
    std::string l = "[zelvane] " + text + "\n";
    std::fwrite(l.data(), 1, l.size(), to);
    std::fflush(to);
}

// Answers the first object in the list whose "id" equals `id`, skipping entries that are not
// objects; null when none matches.
const json* find_trigger(const json& triggers, const std::string& id) {
    for (const auto& t : triggers)
        if (t.is_object() && t.value("id", "") == id) return &t;
    return nullptr;
}

// A missing or non-numeric field counts as 0 seconds.
double seconds(const json& trigger, const char* key) {
    auto it = trigger.find(key);
    return it != trigger.end() && it->is_number() ? it->get<double>() : 0;
}

// Where the log channel's lines go: standard error with --log, else nowhere.
class LogSink : public EventSink {
public:
    LogSink(std::FILE* err, bool enabled) : err_(err), enabled_(enabled) {}
    // Plain events carry no log lines, so they are refused here; InputSink overrides this.
    bool emit(std::string_view, const json&) override { return false; }
    bool emit_to(std::string_view label, std::string_view, const json& payload) override {
        // Only string payloads on the "terminal" label are printed, and only with the log option
        // on; the mutex keeps lines from concurrent job threads from interleaving.
        if (label != "terminal" || !enabled_ || !payload.is_string()) return false;
        std::lock_guard lock(mutex_);
        std::fprintf(err_, "%s\n", payload.get<std::string>().c_str());
        std::fflush(err_);
        return true;
    }

private:
    std::FILE* const err_;
    const bool enabled_;
    std::mutex mutex_;
};

// The state of a batch shared with the job threads: the clip list and the current input.
struct Found {
    // Guards clips and next_id; InputSink takes it while already holding its own state lock.
    std::mutex mutex;
    std::vector<Clip> clips;  // in the order they were made
    // Source of clip ids "c1", "c2" and so on; an id is used up even when the clip merges into an
    // existing one.
    int next_id = 1;
};

// The events of one input's job, handled as the page handles them.
class InputSink : public LogSink {
public:
    // `triggers` is held by reference, so the configuration must outlive the sink; `err` serves
    // both the log channel and problem lines.
    InputSink(Found& found, const json& triggers, std::string input, std::string label, std::FILE* out, std::FILE* err,
              bool with_log)
        : LogSink(err, with_log), found_(found), triggers_(triggers), input_(std::move(input)), label_(std::move(label)),
          out_(out), errors_(err) {}

    // Runs on job threads; every event is handled under state_mutex_ and answered true, including
    // the ones it ignores.
    bool emit(std::string_view event, const json& payload) override {
        std::lock_guard lock(state_mutex_);
        if (event == "duration" && payload.is_number()) {
            duration_ = payload.get<double>();
        } else if (event == "trigger-run" && payload.is_object()) {
            ++runs_;
            on_trigger_run(payload);
        } else if (event == "done") {
            done_ = true;
        } else if (event == "job-failed") {
            // A job-failed event without a string message still records a failure, so detect
            // reports it.
            failure_ = payload.is_object() && payload.contains("message") && payload["message"].is_string()
                           ? payload["message"].get<std::string>()
                           : "the job failed";
        }
        return true;
    }

    bool done() {
        std::lock_guard lock(state_mutex_);
        return done_;
    }
    std::string failure() {
        std::lock_guard lock(state_mutex_);
        return failure_;
    }
    // Clips this input added to the list; a hit merged into an existing clip is not counted.
    int found() {
        std::lock_guard lock(state_mutex_);
        return found_here_;
    }
    // Recognition results received: sampled frames times triggers.
    size_t runs() {
        std::lock_guard lock(state_mutex_);
        return runs_;
    }
    // Prints the closing 100% line unless the tenth that prints it was already reached, then stops
    // any further progress line.
    void finish() {
        std::lock_guard lock(state_mutex_);
        if (reported_ < 10) line(out_, label_ + ": 100%");
        reported_ = 10;
    }

private:
    void on_trigger_run(const json& payload) {
        // A missing id or timestamp defaults to an empty id and time 0.
        std::string id = payload.value("triggerId", "");
        double t = payload.contains("timestamp") && payload["timestamp"].is_number() ? payload["timestamp"].get<double>() : 0;
        const json* trigger = find_trigger(triggers_, id);
        // An unknown id is printed every time, yet still counts as a run and still moves progress.
        if (!trigger) {
            line(errors_, "No trigger found for id " + id);
        } else {
            std::string problem;
            json none;
            const json& value = payload.contains("value") ? payload["value"] : none;
            const json& confidence = payload.contains("confidence") ? payload["confidence"] : none;
            if (matches_trigger(*trigger, value, confidence, &problem)) {
                // Example: a hit at 30 s with secondsBefore 5 and secondsAfter 10 in a 35 s input
                // gives 25 to 35 s.
                Range r = clip_window(t, seconds(*trigger, "secondsBefore"), seconds(*trigger, "secondsAfter"), duration_);
                // The clip list is shared by all jobs of the batch; this lock is taken inside
                // state_mutex_, so that order must be kept wherever both are held.
                std::lock_guard lock(found_.mutex);
                std::string text = value.is_string() ? value.get<std::string>() : std::string();
                // The text as the page keeps it: without the white space around it.
                const auto first = text.find_first_not_of(" \t\r\n\f\v");
                // Example: "  42 \n" becomes "42"; text of only white space becomes empty.
                text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
                Clip fresh{"c" + std::to_string(found_.next_id++), input_, id, r.start, r.end, std::move(text)};
                size_t before = found_.clips.size();
                place_clip(found_.clips, fresh);
                // place_clip either appends, widens an overlapping clip or finds the hit already
                // covered; only the append counts as a new clip for this input.
                if (found_.clips.size() > before) ++found_here_;
            } else if (!problem.empty() && warned_.insert(id).second) {
                line(errors_, "trigger " + id + ": " + problem);
            }
        }
        // Progress never moves backwards; a line per tenth of the input.
        double progress = t / duration_ * 100;
        // Before a duration event duration_ is infinite, so every run counts as 0%.
        if (progress > progress_) progress_ = progress;
        // Capped at 100 before taking tenths. Example: duration 200 and t 45 give 22.5%, tenth 2
        // and the line "23%", since lround rounds halves away from zero.
        int tenth = static_cast<int>(std::floor(std::min(progress_, 100.0) / 10));
        // Only a higher tenth prints, so at most ten lines per input; tenth 0 never prints.
        if (tenth > reported_ && tenth > 0) {
            reported_ = tenth;
            line(out_, label_ + ": " + std::to_string(static_cast<int>(std::lround(std::min(progress_, 100.0)))) + "%");
        }
    }

    Found& found_;
    const json& triggers_;
    const std::string input_;
    const std::string label_;
    std::FILE* const out_;
    std::FILE* const errors_;
    std::mutex state_mutex_;  // guards everything below
    double duration_ = kInfinity;
    double progress_ = 0;
    // Highest tenth printed so far, 0 to 10; 10 also means finish() has run.
    int reported_ = 0;
    int found_here_ = 0;
    size_t runs_ = 0;
    bool done_ = false;
    std::string failure_;
    // Trigger ids already warned about.
    std::set<std::string> warned_;
};

// The container a clip of this input is written in: MPEG-TS for a stream, else the input's own.
std::string output_extension(const std::string& input) { return is_url(input) ? "ts" : ext_name(input); }

// Local wall-clock time for montage and timeline names; localtime_r fills a struct owned by the
// caller rather than shared static storage.
std::tm local_now() {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    return t;
}

// One batch run: holds the loaded configuration, the absolute export folder, the pipeline state
// handed to every job and the clip list, and counts problems for the exit status.
class Batch {
public:
    Batch(const BatchOptions& o, const JobEnvironment& env, std::FILE* out, std::FILE* err)
        : o_(o), env_(env), out_(out), err_(err), log_(err, o.with_log) {}

    int run() {
        // Checks run in this order, each failing with kBatchBadUsage before any input is touched:
        // configuration, export folder, a non-empty input list.
        auto config = load_config(o_.config);
        if (!config) {
            line(err_, config.error().message());
            return kBatchBadUsage;
        }
        config_ = std::move(*config);
        std::error_code ec;
        if (!fs::is_directory(o_.output, ec)) {
            line(err_, "The export folder " + o_.output + " does not exist");
            return kBatchBadUsage;
        }
        // Made absolute and normalized once so every written path is absolute; the error code is
        // not checked since the folder was just found.
        folder_ = fs::absolute(o_.output, ec).lexically_normal().string();
        if (o_.inputs.empty()) {
            line(err_, "no inputs to process");
            return kBatchBadUsage;
        }

        const size_t n = o_.inputs.size();
        // Inputs are detected one after another; each waits for its job's worker before the next
        // starts.
        for (size_t i = 0; i < n; ++i) detect(i, n);
        line(out_, "processed " + std::to_string(n) + " inputs, " + std::to_string(found_.clips.size()) + " clips found");

        // With combine on, clips of one input whose gap is within combine_window seconds are
        // joined before export.
        auto clips = clips_to_export(found_.clips, o_.combine, o_.combine_window);
        if (clips.empty())
            line(out_, "no clips to export");
        else if (o_.kind == ExportKind::SeparateClips)
            export_separate(clips);
        else if (o_.kind == ExportKind::Montage)
            export_montage(clips);
        else if (o_.kind == ExportKind::Shorts)
            export_shorts(clips);
        else
            export_timeline(clips);

        line(out_, problems_ == 0 ? "finished"
                                  : "finished with " + std::to_string(problems_) + " problem" + (problems_ == 1 ? "" : "s"));
        // Any counted problem, from detection or export, gives kBatchFailed even when other files
        // were written.
        return problems_ == 0 ? kBatchOk : kBatchFailed;
    }

private:
    // The configuration's own choice (the page's per-configuration override).
    bool asks_robust_reading() const {
        // Only a boolean true "robustReading" asks for it; a missing or non-boolean value is off.
        if (!config_.is_object()) return false;
        auto it = config_.find("robustReading");
        return it != config_.end() && it->is_boolean() && it->get<bool>();
    }

    // Every failure goes through here so it is both printed and counted.
    void problem(const std::string& text) {
        ++problems_;
        line(err_, text);
    }

    void detect(size_t index, size_t count) {
        // Relative paths become absolute so clips and names refer to the same file whatever the
        // working folder; URLs skip the existence check below.
        std::string input = batch_input(o_.inputs[index]);
        std::error_code ec;
        std::string label = "input " + std::to_string(index + 1) + " of " + std::to_string(count);
        line(out_, label + ": " + input);
        if (!is_url(input) && !fs::exists(input, ec)) {
            problem("input " + input + " failed: File not found: " + input);
            return;
        }
        std::vector<std::string> warnings;
        auto job = batch_job(o_, config_, input, &warnings);
        // Warnings about linked triggers are printed even when the job then fails.
        for (const auto& w : warnings) line(err_, w);
        if (!job) {
            problem("input " + input + " failed: " + job.error().message());
            return;
        }
        auto decoded = decode_config(*job);
        if (!decoded) {
            problem("input " + input + " failed: " + decoded.error().message());
            return;
        }
        // The robust option, when given, wins over the configuration's own choice.
        decoded->robust = o_.robust.value_or(asks_robust_reading());
        // The sink is shared with job control; it reads the same trigger list the job was built
        // from.
        auto sink = std::make_shared<InputSink>(found_, config_["triggers"], input, label, out_, err_, o_.with_log);
        std::thread worker;
        JobEnvironment env = env_;
        // The job's worker thread is handed over through this callback and kept here so detect can
        // wait for it.
        env.on_worker = [&worker](std::thread t) { worker = std::move(t); };
        if (auto started = start_job(*decoded, state_, sink, env); !started) {
            problem("input " + input + " failed: " + started.error().message());
            return;
        }
        // The sink's results are read only after the worker has ended.
        if (worker.joinable()) worker.join();
        // A recorded failure wins over a missing "done"; only a job that finished without failure
        // prints its clip count and closing 100%.
        if (auto failure = sink->failure(); !failure.empty()) {
            problem("input " + input + " failed: " + failure);
        } else if (!sink->done()) {
            problem("input " + input + " failed: FFmpeg's output ended without finishing the input");
        } else {
            sink->finish();
            line(out_, label + ": " + std::to_string(sink->found()) + " clip" + (sink->found() == 1 ? "" : "s") +
                           " found (" + std::to_string(sink->runs()) + " trigger runs)");
        }
    }

    void export_separate(const std::vector<Clip>& clips) {
        const size_t n = clips.size();
        size_t written = 0;
        // The number asked for next; after each written clip it follows the number actually used.
        int number = 1;
        for (size_t i = 0; i < n; ++i) {
            const Clip& clip = clips[i];
            std::string ext = output_extension(clip.input);
            std::string wanted = join_path(folder_, separate_clip_name(clip.input, number, ext));
            // The name is taken when the clip is published: a file made meanwhile (another
            // batch into this folder) is never replaced, the clip takes the next number.
            auto done = app::clip(ClipRequest{clip.input, clip.start, clip.end, wanted, Numbering::Trailing}, log_,
                                  env_.ffmpeg_exe);
            if (!done) {
                // The number stays free for the next clip.
                problem("clip " + std::to_string(i + 1) + " of " + std::to_string(n) + " failed: " + done.error().message());
                continue;
            }
            ++written;
            // Trailing numbering may pick a later free name when `wanted` already exists.
            if (*done != wanted) line(out_, wanted + " exists already, writing " + base_name(*done) + " instead");
            // Example: asked for -clip-2 but written as -clip-4, the next clip asks for -clip-5; a
            // name without a readable number just advances by one.
            number = clip_number(*done).value_or(number) + 1;
            line(out_, "clip " + std::to_string(i + 1) + " of " + std::to_string(n) + ": " + *done);
        }
        line(out_, "exported " + std::to_string(written) + " of " + std::to_string(n) + " clips");
    }

    // Each clip as a vertical short "<base>-short-<n>.mp4", numbered as separate clips are.
    void export_shorts(const std::vector<Clip>& clips) {
        const size_t n = clips.size();
        size_t written = 0;
        int number = 1;
        for (size_t i = 0; i < n; ++i) {
            const Clip& clip = clips[i];
            std::string wanted = join_path(folder_, shorts_clip_name(clip.input, number));
            std::string caption;
            if (o_.shorts_caption == ShortsCaption::Text) caption = clip.text;
            // Text captions use what the recognition read; trigger captions use the trigger's
            // "title", empty when its id is not in the configuration.
            if (o_.shorts_caption == ShortsCaption::Trigger)
                if (const json* t = find_trigger(config_["triggers"], clip.trigger_id)) caption = t->value("title", "");
            ShortsRequest request{clip.input, clip.start, clip.end, wanted, o_.shorts_framing, 0.5, caption, Numbering::Trailing};
            const std::string label = "short " + std::to_string(i + 1) + " of " + std::to_string(n);
            int reported = 0;
            auto done = app::shorts(request, log_, [&](double fraction) {
                // A line per quarter: a long clip shows it is moving.
                int quarter = static_cast<int>(fraction * 4);
                if (quarter > reported && quarter < 4) line(out_, label + ": " + std::to_string(quarter * 25) + "%");
                // reported only grows, so a fraction that falls back does not repeat a line.
                reported = std::max(reported, quarter);
            }, nullptr, env_.ffmpeg_exe);
            if (!done) {
                problem(label + " failed: " + done.error().message());
                continue;
            }
            ++written;
            if (*done != wanted) line(out_, wanted + " exists already, writing " + base_name(*done) + " instead");
            // Same numbering as separate clips: the next short follows the number the written file
            // took.
            number = clip_number(*done).value_or(number) + 1;
            line(out_, label + ": " + *done);
        }
        line(out_, "exported " + std::to_string(written) + " of " + std::to_string(n) + " shorts");
    }

    void export_montage(const std::vector<Clip>& clips) {
        // The montage takes the container of its first clip's input, mp4 when that input has no
        // extension.
        std::string ext = output_extension(clips.front().input);
        const std::string output = join_path(folder_, montage_file_name(local_now(), ext.empty() ? "mp4" : ext));
        // The parts are staged beside the montage (never in a shared temporary folder): they
        // are removed with it on failure, on a signal or by the next start after a crash.
        std::vector<StagedFile> parts;
        std::vector<std::string> part_paths;
        const size_t n = clips.size();
        for (size_t i = 0; i < n; ++i) {
            const Clip& clip = clips[i];
            // Parts are named "<montage stem>-partN.<ext>" by the clip's position, so a failed
            // clip leaves a gap in the part numbers.
            std::string part_name = fs::path(output).stem().string() + "-part" + std::to_string(i + 1) + "." + ext_name(output);
            auto part = StagedFile::create(join_path(folder_, part_name));
            // A staging failure becomes the clip's error so it is reported like a failed cut.
            auto done = part ? cut_into(ClipRequest{clip.input, clip.start, clip.end, output}, *part, log_, env_.ffmpeg_exe)
                             : Result<double>(fail(part.error()));
            if (!done) {
                problem("clip " + std::to_string(i + 1) + " of " + std::to_string(n) + " of " + output +
                        " failed: " + done.error().message());
                // The montage is still made from the parts that were cut.
                continue;
            }
            // The path is read before the StagedFile is moved into the list.
            part_paths.push_back(part->path());
            parts.push_back(std::move(*part));
            line(out_, "clip " + std::to_string(i + 1) + " of " + std::to_string(n) + " cut for the montage");
        }
        // With no part there is nothing to join, so no list file or montage is made.
        if (parts.empty()) {
            problem("No part of the montage " + output + " could be written");
            return;
        }
        auto list = StagedFile::create(join_path(folder_, fs::path(output).stem().string() + "-concat.txt"));
        // `joined` holds the list's path only as a success value; the concat result replaces it
        // below.
        Result<std::string> joined = list ? Result<std::string>(list->path()) : Result<std::string>(fail(list.error()));
        if (list) {
            std::ofstream script(list->path(), std::ios::binary | std::ios::trunc);
            script << concat_list(part_paths);
            script.close();
            // Closing flushes the stream, so this check also catches a failed write.
            if (!script) joined = fail("Could not write " + output + ": cannot write the list of its parts");
        }
        // The concat command runs only when the list was staged and written.
        if (joined) joined = app::concat(ConcatRequest{list->path(), output}, log_, env_.ffmpeg_exe);
        if (!joined)
            problem(joined.error().message());
        else
            line(out_, "montage of " + std::to_string(parts.size()) + " clips: " + *joined);
    }

    void export_timeline(const std::vector<Clip>& clips) {
        // run_batch already refused unknown formats, so `write` is set here.
        auto write = timeline_writer(o_.timeline_format);
        std::string output = join_path(folder_, timeline_file_name(local_now(), o_.timeline_format));
        const json& triggers = config_["triggers"];
        Timeline timeline = build_timeline(
            "Zelvane clips", clips, [](const Clip& c) { return std::optional<std::string>(c.input); },
            [&](const std::string& id) { return trigger_seconds_before(triggers, id); },
            source_format_reader(env_.ffmpeg_exe));
        // Suffix numbering lets the writer take another name when the timestamped one exists; the
        // answer is the path written.
        if (auto written = write_new_text_file(output, write(timeline), Numbering::Suffix); !written)
            problem(written.error().message());
        else
            line(out_, "timeline of " + std::to_string(timeline.clips.size()) + " clips: " + *written);
    }

    // o_ and env_ are references: the options and environment must outlive the Batch, which
    // run_batch ensures by using a temporary.
    const BatchOptions& o_;
    const JobEnvironment& env_;
    std::FILE* const out_;
    std::FILE* const err_;
    LogSink log_;
    json config_;
    std::string folder_;
    // One pipeline state handed to every input's job in turn.
    PipelineState state_;
    Found found_;
    int problems_ = 0;
};

}  // namespace

// Empty stays empty so print_job can leave "inputVideo" blank; the error code of absolute() is not
// checked.
std::string batch_input(const std::string& given) {
    if (given.empty() || is_url(given)) return given;
    std::error_code ec;
    return fs::absolute(given, ec).lexically_normal().string();
}

Result<json> batch_job(const BatchOptions& options, const json& config, const std::string& input,
                       std::vector<std::string>* warnings) {
    // A configuration without "triggers" passes null, which build_job_json refuses as having no
    // trigger list.
    static const json none;
    auto triggers = config.find("triggers");
    return build_job_json(triggers != config.end() ? *triggers : none, input, options.samples_per_second,
                          options.fast_scan, options.language, warnings);
}

int print_job(const BatchOptions& options, std::FILE* out, std::FILE* err) {
    // Zero inputs are allowed and give an empty inputVideo; two or more are refused.
    if (options.inputs.size() > 1) {
        line(err, "a job is printed for one input at the most");
        return kBatchBadUsage;
    }
    auto config = load_config(options.config);
    if (!config) {
        line(err, config.error().message());
        return kBatchBadUsage;
    }
    std::vector<std::string> warnings;
    auto job =
        batch_job(options, *config, options.inputs.empty() ? "" : batch_input(options.inputs.front()), &warnings);
    for (const auto& w : warnings) line(err, w);
    if (!job) {
        line(err, job.error().message());
        return kBatchBadUsage;
    }
    std::string text = job->dump(2) + "\n";
    // A short write or failed flush of the job is an output failure, kBatchFailed, not bad usage.
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
        line(err, std::string("cannot write the job: ") + std::strerror(errno));
        return kBatchFailed;
    }
    return kBatchOk;
}

int run_batch(const BatchOptions& options, const JobEnvironment& env, std::FILE* out, std::FILE* err) {
    // An unknown timeline format is refused before any input is processed, so a long batch cannot
    // fail only at its export.
    if (options.kind == ExportKind::Timeline && !timeline_writer(options.timeline_format)) {
        line(err, "unknown timeline format " + options.timeline_format + ": use otio, fcpxml or edl");
        return kBatchBadUsage;
    }
    return Batch(options, env, out, err).run();
}

}  // namespace zelvane::app::batch
