// zelvane-detect: runs one detection job from the command line and prints every event as
// one JSON line on standard output, e.g.
//   {"event":"trigger-run","payload":{"frameNum":6,"stats":null,"timestamp":3.0,...}}
//
// Only the JSON lines go to standard output; the job's console diagnostics and FFmpeg's
// error lines go to standard error.
//
// Usage: zelvane-detect [--log] [CONFIG.json | -]
//   The job description is read from the file, or from standard input when no file (or
//   "-") is given. With a file, a line "stop" on standard input stops the job; SIGINT
//   (Ctrl-C) ends it at once in either case (FFmpeg killed, exit status 130). --log also
//   prints the log channel's lines as {"event":"log",...} (as if the terminal window were
//   open). --stall-limit sets how long FFmpeg may report nothing before the input counts
//   as stalled (default 60; 0: no limit).
//   --fast-scan decodes with FFmpeg's "-skip_frame bidir -skip_loop_filter nokey" (as the
//   job description's "fastScan": faster, may miss banners shorter than about a second);
//   --no-fast-scan decodes every frame whatever the description says.
//   --no-memo recognizes every region even when its engine image is the one recognized
//   last (the events are the same; for checking exactly that).
//   --robust makes the robust reading (as the job description's "robust": a text trigger
//   whose plain reading does not match its pattern tries more when its region looks like
//   text; slower, finds more on compressed videos); --no-robust never makes it.
//   --robust-steps=narrow,widen,scale,pair,adaptive chooses its extra attempts (for measuring
//   them; the default is the kept ones).
//   --language=CODE recognizes text in that language (as the job description's
//   "language", e.g. deu or chi_sim; default eng); its language data is looked up, or
//   downloaded, as for English, and a job whose language data cannot be had fails.
// Exit status: 0 after "done"; 1 when the job cannot start or failed ("job-failed": an
// input FFmpeg cannot open, FFmpeg killed or failing before the input's end, a stalled
// input; the reason on standard error) or FFmpeg's output ended without "done"; 2 for a
// bad command line or job description (one naming an input no job may read); 130 after
// SIGINT. A stop (a "stop" line) ends with "done".
//
// Batch mode (no window, no job description):
//   zelvane-detect --config ID|FILE --output FOLDER
//                  [--montage | --timeline otio|fcpxml|edl | --shorts [fill|fit]]
//                  [--shorts-caption=none|trigger|text] [--no-combine] [--combine-window=SECONDS] [--samples-per-second=N]
//                  [--stall-limit=SECONDS] [--no-fast-scan] [--language=CODE] [--robust | --no-robust]
//                  [--robust-steps=LIST] [--log] INPUT...
//   runs the built-in configuration ID (or a configuration file the page exported) on every
//   input in turn, builds each job and keeps each detection's clip as the page does, then
//   writes separate clips (the default), one montage, a timeline or vertical shorts
//   (1080x1920 H.264/AAC, "<input>-short-<n>.mp4"; fill crops the centre of the picture, the
//   default, fit shows it whole over a blurred copy; a caption of the trigger's title or the
//   text it read in the top third) into FOLDER. The robust reading is made when the
//   configuration file asks for it ("robustReading": true) unless --no-robust says
//   otherwise, or with --robust. Progress
//   lines on standard output, problems on standard error; exit status 0 when every input
//   was processed and every file written, 1 when something failed (the rest is still
//   done), 2 for a bad command line, configuration or output folder.
//
//   zelvane-detect --print-job --config ID|FILE [--samples-per-second=N] [--no-fast-scan]
//                  [--language=CODE] [INPUT]
//   prints the job description the batch would run for that configuration and input (the
//   input made absolute as the batch makes it; without INPUT "inputVideo" is left empty
//   for the caller to fill in) and runs nothing. The package's ready-made jobs
//   (share/zelvane/jobs) are printed so at build time.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "app/batch/batch.hpp"
#include "app/commands/publish.hpp"
#include "app/config.hpp"
#include "app/events.hpp"
#include "app/jobs.hpp"
#include "platform/ffmpeg/runner.hpp"
#include "platform/process/child.hpp"
#include "platform/process_env.hpp"

namespace {

using namespace zelvane;

class JsonLinesSink : public app::EventSink {
public:
    JsonLinesSink(std::FILE* out, bool with_log) : out_(out), with_log_(with_log) {}

    bool emit(std::string_view event, const nlohmann::json& payload) override {
        if (event == "done") done_ = true;
        if (event == "job-failed") {
            std::lock_guard lock(mutex_);
            failure_ = payload.is_object() && payload.contains("message") && payload["message"].is_string()
                           ? payload["message"].get<std::string>()
                           : "the job failed";
        }
        return print(event, payload);
    }

    bool emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
        if (label != "terminal" || !with_log_) return false;
        return print(event, payload);
    }

    bool done() const { return done_; }
    // The reason of a "job-failed" event, empty when none came.
    std::string failure() {
        std::lock_guard lock(mutex_);
        return failure_;
    }

private:
    bool print(std::string_view event, const nlohmann::json& payload) {
        nlohmann::ordered_json line;
        line["event"] = event;
        line["payload"] = payload;
        std::string text;
        try {
            text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        } catch (const std::exception&) {
            return false;
        }
        text.push_back('\n');
        std::lock_guard lock(mutex_);
        std::fwrite(text.data(), 1, text.size(), out_);
        std::fflush(out_);
        return true;
    }

    std::FILE* const out_;
    const bool with_log_;
    std::atomic<bool> done_{false};
    std::mutex mutex_;     // guards the output and failure_
    std::string failure_;
};

int usage() {
    std::fputs(
        "usage: zelvane-detect [--log] [--stall-limit=SECONDS] [--fast-scan | --no-fast-scan] [--no-memo]\n"
        "                      [--language=CODE] [--robust | --no-robust] [--robust-steps=LIST]\n"
        "                      [CONFIG.json | -]\n"
        "       zelvane-detect --config ID|FILE --output FOLDER\n"
        "                      [--montage | --timeline otio|fcpxml|edl | --shorts [fill|fit]]\n"
        "                      [--shorts-caption=none|trigger|text] [--no-combine] [--combine-window=SECONDS]\n"
        "                      [--samples-per-second=N] [--stall-limit=SECONDS] [--no-fast-scan] [--language=CODE]\n"
        "                      [--robust | --no-robust] [--robust-steps=LIST] [--log] INPUT...\n"
        "       zelvane-detect --print-job --config ID|FILE [--samples-per-second=N] [--no-fast-scan]\n"
        "                      [--language=CODE] [INPUT]\n",
        stderr);
    return 2;
}

// A number option's value ("--name=VALUE"), inside [low, high].
bool number_value(const std::string& text, double low, double high, double& out) {
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(v >= low) || v > high) return false;
    out = v;
    return true;
}

// Whether the arguments ask for a batch (a configuration instead of a job description).
bool is_batch(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--config" || a.starts_with("--config=")) return true;
    }
    return false;
}

// Whether a batch's arguments ask only for its job description.
bool is_print_job(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--print-job") return true;
    return false;
}

int run_batch_mode(int argc, char** argv) {
    app::batch::BatchOptions options;
    auto env = app::JobEnvironment::defaults();
    bool montage = false, timeline = false, shorts = false, print_job = false;
    // "--name VALUE" or "--name=VALUE".
    auto value_of = [&](int& i, const std::string& a, const std::string& name, std::string& out) {
        if (a == name) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        }
        if (a.starts_with(name + "=")) {
            out = a.substr(name.size() + 1);
            return true;
        }
        return false;
    };
    bool inputs_only = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i], v;
        double number = 0;
        if (inputs_only || a.empty() || a[0] != '-' || a == "-") {
            options.inputs.push_back(a);
        } else if (a == "--") {
            inputs_only = true;
        } else if (value_of(i, a, "--config", v)) {
            options.config = v;
        } else if (value_of(i, a, "--output", v)) {
            options.output = v;
        } else if (a == "--print-job") {
            print_job = true;
        } else if (a == "--montage") {
            montage = true;
        } else if (value_of(i, a, "--timeline", v)) {
            timeline = true;
            options.timeline_format = v;
        } else if (a == "--shorts" || a.starts_with("--shorts=")) {
            // The framing is optional: "--shorts", "--shorts fit" or "--shorts=fit".
            shorts = true;
            std::string framing = a == "--shorts" ? std::string() : a.substr(9);
            if (a == "--shorts" && i + 1 < argc && app::parse_framing(argv[i + 1])) framing = argv[++i];
            if (!framing.empty()) {
                auto parsed = app::parse_framing(framing);
                if (!parsed) {
                    std::fprintf(stderr, "zelvane-detect: --shorts takes fill or fit, not %s\n", framing.c_str());
                    return usage();
                }
                options.shorts_framing = *parsed;
            }
        } else if (a.starts_with("--shorts-caption=")) {
            std::string kind = a.substr(17);
            if (kind == "none") options.shorts_caption = app::batch::ShortsCaption::None;
            else if (kind == "trigger") options.shorts_caption = app::batch::ShortsCaption::Trigger;
            else if (kind == "text") options.shorts_caption = app::batch::ShortsCaption::Text;
            else {
                std::fprintf(stderr, "zelvane-detect: --shorts-caption takes none, trigger or text, not %s\n", kind.c_str());
                return usage();
            }
        } else if (a == "--no-combine") {
            options.combine = false;
        } else if (a.starts_with("--combine-window=") && number_value(a.substr(17), 0, 86400, number)) {
            options.combine_window = number;
        } else if (a.starts_with("--samples-per-second=") && number_value(a.substr(21), 0.001, 1000, number)) {
            options.samples_per_second = number;
        } else if (a.starts_with("--stall-limit=") && number_value(a.substr(14), 0, 86400, number)) {
            env.stall_limit = std::chrono::milliseconds(static_cast<int64_t>(number * 1000));
        } else if (a == "--log") {
            options.with_log = true;
        } else if (a == "--fast-scan" || a == "--no-fast-scan") {
            options.fast_scan = a == "--fast-scan";
        } else if (a.starts_with("--language=") && app::is_language_code(a.substr(11))) {
            options.language = a.substr(11);
        } else if (a == "--robust" || a == "--no-robust") {
            options.robust = a == "--robust";
        } else if (a.starts_with("--robust-steps=") && parse_robust_steps(a.substr(15))) {
            env.robust_steps = *parse_robust_steps(a.substr(15));
        } else {
            std::fprintf(stderr, "zelvane-detect: unknown or incomplete option %s\n", a.c_str());
            return usage();
        }
    }
    if (print_job) {
        if (options.config.empty() || options.inputs.size() > 1) return usage();
        return app::batch::print_job(options, stdout, stderr);
    }
    if (options.config.empty() || options.output.empty() || options.inputs.empty() || montage + timeline + shorts > 1)
        return usage();
    options.kind = montage    ? app::batch::ExportKind::Montage
                   : timeline ? app::batch::ExportKind::Timeline
                   : shorts   ? app::batch::ExportKind::Shorts
                              : app::batch::ExportKind::SeparateClips;

    // Standard output carries the progress lines only: the jobs' console diagnostics
    // (written to file descriptor 1 by the library) go to standard error instead.
    std::fflush(stdout);
    int progress_fd = dup(STDOUT_FILENO);
    std::FILE* progress = progress_fd >= 0 ? fdopen(progress_fd, "w") : nullptr;
    if (!progress || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "zelvane-detect: cannot set up output: %s\n", std::strerror(errno));
        return 1;
    }
    int status = app::batch::run_batch(options, env, progress, stderr);
    std::fflush(progress);
    std::fflush(stdout);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // One OpenMP thread per OCR recognition (see app/main.cpp).
    platform::set_env_and_restart("OMP_THREAD_LIMIT", "1", argv);
    // Writing the quit request to an FFmpeg that has gone must fail, not end us.
    signal(SIGPIPE, SIG_IGN);
    // SIGINT is taken by a thread of its own (below); block it before any thread starts.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    if (is_batch(argc, argv) && is_print_job(argc, argv)) return run_batch_mode(argc, argv);
    if (is_batch(argc, argv)) {
        // What an earlier run left half-written when it was killed goes first; this run's
        // own staged files go with it on Ctrl-C or a polite kill.
        app::sweep_stale_staged_files();
        app::remove_staged_files_on_signals();
        std::_Exit(run_batch_mode(argc, argv));
    }
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);

    bool with_log = false;
    std::optional<bool> fast_scan;  // absent: the job description's own
    std::string language;           // empty: the job description's own
    std::optional<bool> robust;     // absent: the job description's own
    std::string path;
    auto env = app::JobEnvironment::defaults();
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--log") {
            with_log = true;
        } else if (a == "--fast-scan" || a == "--no-fast-scan") {
            fast_scan = a == "--fast-scan";
        } else if (a == "--no-memo") {
            env.memoize = false;
        } else if (a == "--robust" || a == "--no-robust") {
            robust = a == "--robust";
        } else if (a.starts_with("--robust-steps=")) {
            auto steps = parse_robust_steps(a.substr(15));
            if (!steps) {
                std::fprintf(stderr, "zelvane-detect: %s\n", steps.error().message().c_str());
                return usage();
            }
            env.robust_steps = *steps;
        } else if (a.starts_with("--language=")) {
            language = a.substr(11);
            if (!app::is_language_code(language)) {
                std::fprintf(stderr, "zelvane-detect: invalid language code %s\n", language.c_str());
                return usage();
            }
        } else if (a.starts_with("--stall-limit=")) {
            char* end = nullptr;
            double seconds = std::strtod(a.c_str() + 14, &end);
            if (end == a.c_str() + 14 || *end != '\0' || !(seconds >= 0) || seconds > 86400) return usage();
            env.stall_limit = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (path.empty()) {
            path = a;
        } else {
            return usage();
        }
    }
    const bool config_from_stdin = path.empty() || path == "-";

    std::string text;
    if (config_from_stdin) {
        text.assign(std::istreambuf_iterator<char>(std::cin), {});
    } else {
        // A directory opens like a file but reads as nothing; say what it is instead.
        std::error_code ec;
        if (std::filesystem::is_directory(path, ec)) {
            std::fprintf(stderr, "zelvane-detect: cannot read %s: %s\n", path.c_str(), std::strerror(EISDIR));
            return 2;
        }
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "zelvane-detect: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
            return 2;
        }
        text.assign(std::istreambuf_iterator<char>(in), {});
        if (in.bad()) {
            std::fprintf(stderr, "zelvane-detect: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
            return 2;
        }
    }
    auto config = app::decode_config(std::string_view(text));
    if (!config) {
        std::fprintf(stderr, "zelvane-detect: %s\n", config.error().message().c_str());
        return 2;
    }
    if (auto input = app::ffmpeg_input(config->input_video, app::kJobInputKinds); !input) {
        std::fprintf(stderr, "zelvane-detect: inputVideo: %s\n", input.error().message().c_str());
        return 2;
    }
    if (fast_scan) config->fast_scan = *fast_scan;
    if (robust) config->robust = *robust;
    if (!language.empty()) config->language = language;
    // A trigger kind nobody runs is a fault of the description, not of the job.
    for (const auto& trigger : config->triggers) {
        if (!app::is_known_ai_type(trigger.ai) && trigger.ai != "screenshot") {
            std::fprintf(stderr, "zelvane-detect: unknown ai type: %s\n", trigger.ai.c_str());
            return 2;
        }
    }

    // Standard output carries the JSON lines only: the job's console diagnostics (written
    // to file descriptor 1 by the library) are sent to standard error instead.
    std::fflush(stdout);
    int json_fd = dup(STDOUT_FILENO);
    std::FILE* json_out = json_fd >= 0 ? fdopen(json_fd, "w") : nullptr;
    if (!json_out || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "zelvane-detect: cannot set up output: %s\n", std::strerror(errno));
        return 1;
    }
    auto sink = std::make_shared<JsonLinesSink>(json_out, with_log);
    app::PipelineState state;
    std::thread worker;
    env.on_worker = [&worker](std::thread t) { worker = std::move(t); };

    if (auto started = app::start_job(*config, state, sink, env); !started) {
        std::fprintf(stderr, "zelvane-detect: %s\n", started.error().message().c_str());
        return 1;
    }

    auto request_stop = [&state] {
        if (auto stopped = app::stop_job(state); !stopped)
            std::fprintf(stderr, "zelvane-detect: stop: %s\n", stopped.error().message().c_str());
    };
    // Ctrl-C ends the job at once in every state, also while FFmpeg waits to open an input
    // that never comes (it reads no quit request then): FFmpeg is killed, status 130.
    static std::atomic<bool> interrupted{false};
    std::thread([&interrupt] {
        int sig = 0;
        if (sigwait(&interrupt, &sig) != 0) return;
        interrupted.store(true);
        std::fputs("zelvane-detect: interrupted\n", stderr);
        platform::process::kill_all_children();
        std::_Exit(128 + SIGINT);
    }).detach();
    if (!config_from_stdin) {
        std::thread([request_stop] {
            std::string line;
            while (std::getline(std::cin, line)) {
                if (line == "stop") {
                    request_stop();
                    return;
                }
            }
        }).detach();
    }

    // The worker ends when FFmpeg's output and error streams have closed, after "done"
    // (which waits for the trigger threads) when the input was processed.
    worker.join();
    std::fflush(json_out);
    std::fflush(stdout);
    if (interrupted.load()) std::_Exit(128 + SIGINT);  // the signal thread is on its way out
    if (auto failure = sink->failure(); !failure.empty()) {
        std::fprintf(stderr, "zelvane-detect: %s\n", failure.c_str());
        std::_Exit(1);
    }
    if (!sink->done()) {
        std::fputs("zelvane-detect: FFmpeg's output ended without finishing the input\n", stderr);
        std::_Exit(1);
    }
    // Helper threads may still sit in sigwait or getline; leave without unwinding them.
    std::_Exit(0);
}
