/*
 * Registers the page's commands on the shell and adapts the shell to the application's event sink.
 * Handlers read and check their arguments with ArgReader on the calling thread and reject bad
 * input at once. Longer work is then handed, with the moved Call, to the shell's workers, the job
 * worker or the language worker, which settle the page's promise through `answer` or through
 * resolve and reject. One ShellEventSink is made at registration and shared by the handlers that
 * capture it. Each queued task holds its own copy of that pointer, so the sink lives as long as
 * any task using it.
 */
#include "app/shell/commands.hpp"

#include <cmath>
#include <iostream>
#include <map>
#include <optional>
#include <memory>

#include "app/capture/shell_commands.hpp"
#include "app/commands/clip.hpp"
#include "app/batch/rules.hpp"
#include "app/batch/timeline.hpp"
#include "app/batch/timeline_sources.hpp"
#include "app/ffmpeg.hpp"
#include "app/commands/concat.hpp"
#include "app/commands/publish.hpp"
#include "app/config.hpp"
#include "app/language_data.hpp"
#include "platform/shell/args.hpp"

namespace zelvane::app {

using platform::shell::ArgReader;
using platform::shell::Call;
using platform::shell::Shell;

// The view becomes a std::string for the shell's call, and the shell's boolean answer is passed
// back unchanged.
bool ShellEventSink::emit(std::string_view event, const nlohmann::json& payload) {
    return shell_.emit(std::string(event), payload);
}

bool ShellEventSink::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
    return shell_.emit_to(std::string(label), std::string(event), payload);
}

namespace {

// A successful void result settles the promise with JSON null; a failure rejects it with the
// error's message text.
void answer(Call& call, const Result<void>& result) {
    if (result)
        call.resolve(nullptr);
    else
        call.reject(result.error().message());
}

// The path a command wrote: the one asked for, or its next free name when that was taken.
void answer(Call& call, const Result<std::string>& written) {
    if (written)
        call.resolve(*written);
    else
        call.reject(written.error().message());
}

// One clip of "write_timeline": {inputPath, start, end, triggerId, secondsBefore?}.
Result<batch::Clip> timeline_clip(const nlohmann::json& c, size_t index,
                                  std::map<std::string, std::optional<double>>& seconds_before) {
    // Prefix of every error about this clip; for example, index 2 gives "command write_timeline:
    // clips[2].start must be a finite number".
    const std::string at = "command write_timeline: clips[" + std::to_string(index) + "]";
    if (!c.is_object()) return fail(at + " must be an object");
    batch::Clip clip;
    // The clip's id is its position in the list as text, so ids are distinct within one command.
    clip.id = std::to_string(index);
    // Reads a required string field; a missing key and a value of any other JSON type fail alike.
    auto text = [&](const char* key, std::string& into) -> Result<void> {
        auto it = c.find(key);
        if (it == c.end() || !it->is_string()) return fail(at + "." + key + " must be a string");
        into = it->get<std::string>();
        return {};
    };
    auto number = [&](const char* key, double& into) -> Result<void> {
        auto it = c.find(key);
        // Integers pass too, since is_number accepts them; the finiteness check keeps infinities
        // and NaN, which nlohmann::json can hold, out of the clip's times.
        if (it == c.end() || !it->is_number() || !std::isfinite(it->get<double>()))
            return fail(at + "." + key + " must be a finite number");
        into = it->get<double>();
        return {};
    };
    if (auto r = text("inputPath", clip.input); !r) return fail(r.error());
    if (clip.input.find('\0') != std::string::npos) return fail(at + ".inputPath holds a NUL character");
    if (auto r = text("triggerId", clip.trigger_id); !r) return fail(r.error());
    if (auto r = number("start", clip.start); !r) return fail(r.error());
    if (auto r = number("end", clip.end); !r) return fail(r.error());
    // secondsBefore is kept per trigger id. A number always sets it, so the last numbered clip of
    // a trigger wins. A clip without one, or with a non-number, which is not refused, only adds an
    // empty entry when none exists. Clips of trigger "t" with 2 then nothing leave 2; with nothing
    // then 3 they leave 3. Either way every trigger id gets an entry.
    auto before = c.find("secondsBefore");
    if (before != c.end() && before->is_number()) seconds_before[clip.trigger_id] = before->get<double>();
    else seconds_before.try_emplace(clip.trigger_id, std::nullopt);
    return clip;
}

}  // namespace

void install_commands(Shell& shell, ManagedState& state) {
    auto sink = std::make_shared<ShellEventSink>(shell);

    shell.add_command("start_job", [&state, sink](Call call) {
        ArgReader args(call.args(), call.name());
        auto document = args.get<nlohmann::json>("config");
        if (auto bad = args.error()) return call.reject(*bad);
        // A config that cannot be decoded is rejected here, before anything is queued, so the job
        // worker only ever receives decoded configs.
        auto config = decode_config(document);
        if (!config) return call.reject(config.error().message());
        (void)state.job_worker.submit([&state, sink, call = std::move(call), config = std::move(*config)]() mutable {
            // Runs on the job worker after every earlier start or stop; the page's promise settles
            // only here, once start_job has returned.
            answer(call, start_job(config, state.pipeline, sink));
        });
    });
    // Takes no arguments; it is queued on the same worker, so it waits behind any start that is
    // still pending.
    shell.add_command("stop_job", [&state](Call call) {
        (void)state.job_worker.submit(
            [&state, call = std::move(call)]() mutable { answer(call, stop_job(state.pipeline)); });
    });
    shell.add_command("get_port", [&state](Call call) { call.resolve(state.credentials.port); });
    shell.add_command("get_access_token", [&state](Call call) { call.resolve(state.credentials.access_token); });

    // One line of the page's own on the program's standard output or error: the progress
    // and outcome of unattended runs, for the script or scheduler that started the program.
    shell.add_command("print_line", [](Call call) {
        ArgReader args(call.args(), call.name());
        auto line = args.get<std::string>("line");
        auto stream = args.optional<std::string>("stream");
        if (auto bad = args.error()) return call.reject(*bad);
        // A missing stream means standard output; any value other than the two names is refused
        // before anything is printed.
        std::string where = stream.value_or("stdout");
        if (where != "stdout" && where != "stderr")
            return call.reject("command print_line: argument \"stream\" must be \"stdout\" or \"stderr\"");
        // One line: a line break inside would let the page fake further lines.
        std::string text = std::move(line);
        // Line breaks become spaces in place; for example, "done\nERROR" is printed as "done
        // ERROR".
        for (char& c : text)
            if (c == '\n' || c == '\r') c = ' ';
        (where == "stderr" ? std::cerr : std::cout) << text << std::endl;
        call.resolve(nullptr);
    });

    shell.add_command("clip", [&shell, sink](Call call) {
        ArgReader args(call.args(), call.name());
        // Paths: the part before a NUL would be another file than the one named.
        auto input_path = args.path("inputPath");
        auto start = args.get<double>("start");
        auto end = args.get<double>("end");
        auto output_path = args.path("outputPath");
        // Absent or false selects Numbering::Suffix; only true selects Numbering::Trailing.
        auto numbered = args.optional<bool>("numbered");
        if (auto bad = args.error()) return call.reject(*bad);
        ClipRequest request{std::move(input_path), start, end, std::move(output_path),
                            numbered.value_or(false) ? Numbering::Trailing : Numbering::Suffix};
        // The clip is cut on a shell worker. The task owns the request and a copy of the sink
        // pointer, so both outlive this handler.
        shell.submit([call = std::move(call), request = std::move(request), sink]() mutable {
            answer(call, clip(request, *sink));
        });
    });
    shell.add_command("concat", [&shell, sink](Call call) {
        ArgReader args(call.args(), call.name());
        auto files_list_path = args.path("filesListPath");
        auto output_path = args.path("outputPath");
        if (auto bad = args.error()) return call.reject(*bad);
        ConcatRequest request{std::move(files_list_path), std::move(output_path)};
        // As with clip: arguments are checked here, and the work runs on a shell worker that holds
        // the sink.
        shell.submit([call = std::move(call), request = std::move(request), sink]() mutable {
            answer(call, concat(request, *sink));
        });
    });

    // The clips as a timeline for video editors, in the format the output's extension names;
    // never replacing a file. Answers the path written.
    shell.add_command("write_timeline", [&shell](Call call) {
        ArgReader args(call.args(), call.name());
        auto output_path = args.path("outputPath");
        auto list = args.get<nlohmann::json>("clips");
        if (auto bad = args.error()) return call.reject(*bad);
        // Everything is checked before anything is queued: a non-array, an unknown format or any
        // single bad clip rejects the whole command.
        if (!list.is_array()) return call.reject("command write_timeline: argument \"clips\" must be an array");
        // The writer is chosen from the output path's extension; an extension with no writer
        // rejects the command before any clip is read.
        auto write = batch::timeline_writer(batch::ext_name(output_path));
        if (!write)
            return call.reject("Unknown timeline format of " + output_path + ": use .otio, .fcpxml or .edl");
        std::vector<batch::Clip> clips;
        std::map<std::string, std::optional<double>> seconds_before;
        // Clips are read in order and the first bad one stops the loop, so the index in the
        // message is that clip's index.
        for (size_t i = 0; i < list.size(); ++i) {
            auto clip = timeline_clip(list[i], i, seconds_before);
            if (!clip) return call.reject(clip.error().message());
            clips.push_back(std::move(*clip));
        }
        shell.submit([call = std::move(call), output = std::move(output_path), clips = std::move(clips),
                      seconds_before = std::move(seconds_before), write = std::move(write)]() mutable {
            // build_timeline uses each clip's input as its source and looks up secondsBefore by
            // trigger id with at(); every trigger id of these clips has an entry from
            // timeline_clip. Source formats are read through the FFmpeg executable.
            batch::Timeline timeline = batch::build_timeline(
                "Zelvane clips", clips, [](const batch::Clip& c) { return std::optional<std::string>(c.input); },
                [&](const std::string& id) { return seconds_before.at(id); },
                batch::source_format_reader(get_ffmpeg_exe()));
            // The output folder is checked before anything is written, and its failure becomes the
            // answer.
            if (auto folder = check_output_folder(output); !folder) return call.reject(folder.error().message());
            // The page learns the path actually written, which may differ from outputPath when
            // that name was taken.
            answer(call, write_new_text_file(output, write(timeline), Numbering::Suffix));
        });
    });

    // The text-recognition languages a job finds on this machine without downloading.
    shell.add_command("languages_installed", [&shell](Call call) {
        // Takes no arguments and resolves with whatever installed_languages returns.
        shell.submit([call = std::move(call)]() mutable { call.resolve(installed_languages()); });
    });
    // Brings a language's data onto this machine where a job will look for it (nothing
    // when it is there), sending "language-download" progress events meanwhile.
    shell.add_command("language_download", [&state, sink](Call call) {
        ArgReader args(call.args(), call.name());
        auto language = args.get<std::string>("language");
        if (auto bad = args.error()) return call.reject(*bad);
        // The code is checked on the calling thread, so only a valid language code ever reaches
        // the download worker.
        if (!is_language_code(language))
            return call.reject("command language_download: \"" + language + "\" is not a language code");
        (void)state.language_worker.submit([call = std::move(call), language = std::move(language), sink]() mutable {
            // Progress events for this language go through the shared sink while
            // ensure_language_data works; the promise settles only when it returns.
            auto done = ensure_language_data(language, language_download_events(sink, language));
            if (done)
                call.resolve(nullptr);
            else
                call.reject(done.error().message());
        });
    });

    // The capture commands are registered on the same shell and share this sink.
    capture::install_capture_commands(shell, sink);
}

}  // namespace zelvane::app
