/*
 * Hands paths and URLs to FFmpeg, probes a file for its first video stream, and runs logged FFmpeg
 * jobs over the runner's event stream. ffmpeg_input is the single gate for "-i": probe_video calls
 * it with no extra input kinds allowed. start_ffmpeg_job logs the command line and then spawns the
 * child, returning its event stream with the borrowed sink. drain_ffmpeg_job then reads that
 * stream to its end, logging through get_log_msg and collecting error lines, the duration and the
 * exit code.
 */
#include "app/ffmpeg.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>

#include <filesystem>
#include <type_traits>

#include "app/terminal.hpp"
#include "core/numfmt.hpp"
#include "platform/exe_path.hpp"

namespace zelvane::app {

// Uses the non-throwing exists overload, so a filesystem error such as a permission problem falls
// back to plain "ffmpeg" instead of throwing.
std::string get_ffmpeg_exe() {
    // The package installs FFmpeg beside the program under its Linux name.
    if (auto exe = platform::current_exe_path()) {
        auto beside = exe->parent_path() / "ffmpeg";
        std::error_code ec;
        if (std::filesystem::exists(beside, ec)) return beside.string();
    }
    return "ffmpeg";
}

Result<FfmpegInput> ffmpeg_input(const std::string& path_or_url, InputKinds kinds) {
    // Checked first because c_str() would cut the path at the NUL, so stat and FFmpeg would see a
    // different, shorter name.
    if (path_or_url.find('\0') != std::string::npos) return fail("Not a valid path: it holds a NUL byte");
    if (path_or_url.starts_with("http://") || path_or_url.starts_with("https://")) {
        if (!kinds.web_urls) return fail("Not a local file: " + path_or_url);
        return FfmpegInput{{"-protocol_whitelist", "http,https,tcp,tls,crypto"}, path_or_url};
    }
    // Comes after the web check, so every other scheme (for example "concat:a|b") fails here for
    // lacking a leading slash.
    if (!path_or_url.starts_with('/')) return fail("Not an absolute file path: " + path_or_url);
    struct stat st {};
    // If stat fails with ENOENT or ENOTDIR, the path is treated as missing and passed on; any
    // other errno, such as EACCES, is refused with its system message.
    if (::stat(path_or_url.c_str(), &st) == 0) {
        const bool allowed = S_ISREG(st.st_mode) || (kinds.named_pipes && S_ISFIFO(st.st_mode));
        if (!allowed) return fail("Not a regular file: " + path_or_url);
    } else if (errno != ENOENT && errno != ENOTDIR) {
        return fail(path_or_url + ": " + std::error_code(errno, std::system_category()).message());
    }
    return FfmpegInput{{"-protocol_whitelist", "file"}, "file:" + path_or_url};
}

Result<VideoProbe> probe_video(const std::string& path, const std::string& ffmpeg_exe, std::chrono::milliseconds limit) {
    // Default InputKinds has both flags false, so URLs and FIFOs are refused here.
    auto input = ffmpeg_input(path, {});
    if (!input) return fail(input.error());
    ffmpeg::Command command(ffmpeg_exe);
    command.hide_banner();
    for (const auto& option : input->options) command.arg(option);
    command.args({"-i", input->argument});
    auto child = command.spawn();
    if (!child) return fail("could not start FFmpeg (" + ffmpeg_exe + "): " + Error::from_error_code(child.error()).message());
    auto events = child->events();
    if (!events) return fail("could not read FFmpeg (" + ffmpeg_exe + "): " + events.error());
    // The deadline is fixed once; each wait below gets only the time still left, so the whole
    // probe stays within `limit`.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    VideoProbe probe;
    bool video = false;
    std::string last_error;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            (void)events->kill();
            // The limit is reported in seconds, so a 2500 ms limit reads "within 2.5 s".
            return fail("FFmpeg did not finish reading " + path + " within " +
                        format_number(static_cast<double>(limit.count()) / 1000) + " s");
        }
        bool timed_out = false;
        auto event = events->next(left, timed_out);
        // A timed-out wait loops back, where the recomputed `left` reaches zero and the child is
        // killed.
        if (timed_out) continue;
        // An empty event means the stream has ended.
        if (!event) break;
        if (auto* s = std::get_if<ffmpeg::ParsedInputStream>(&*event)) {
            // The first picture that is a stream of frames (a cover image announces no rate).
            if (!video && s->stream.parent_index == 0 && s->stream.type == "Video" && s->stream.fps > 0) {
                video = true;
                probe.width = s->stream.width;
                probe.height = s->stream.height;
                probe.fps = s->stream.fps;
                probe.tbr = s->stream.tbr;
            }
        } else if (auto* d = std::get_if<ffmpeg::ParsedDuration>(&*event)) {
            // Each later duration for input 0 overwrites the earlier one.
            if (d->input_index == 0) probe.duration = d->duration;
        } else if (auto* line = std::get_if<ffmpeg::LogLine>(&*event)) {
            // Only the most recent error line is kept, for the no-video message.
            if (line->level == ffmpeg::LogLevel::Error || line->level == ffmpeg::LogLevel::Fatal) last_error = line->text;
        }
    }
    // FFmpeg ends on the missing output; the input was read before that.
    if (!video) return fail(path + ": FFmpeg found no video stream" + (last_error.empty() ? "" : " (" + last_error + ")"));
    return probe;
}

std::string command_line(const ffmpeg::Command& command) {
    std::string line = "$ " + quote_debug(command.exe());
    for (const auto& a : command.arguments()) {
        line += ' ';
        line += quote_debug(a);
    }
    return line;
}

Result<FfmpegJob> start_ffmpeg_job(ffmpeg::Command command, EventSink& sink) {
    log(sink, "[ui] Starting job");
    log(sink, command_line(command));
    auto child = command.spawn();
    if (!child) {
        // Builds the message from the OS error but keeps that error's source.
        Error os = Error::from_error_code(child.error());
        return fail(Error("could not start FFmpeg (" + command.exe() + "): " + os.message(), os.source()));
    }
    auto events = child->events();
    if (!events) return fail("could not read FFmpeg's output (" + command.exe() + "): " + events.error());
    // Stores the sink's address, so the sink must outlive the returned job.
    return FfmpegJob{std::move(*events), &sink};
}

std::optional<std::string> get_log_msg(const ffmpeg::Event& event) {
    return std::visit(
        [](const auto& e) -> std::optional<std::string> {
            using T = std::decay_t<decltype(e)>;
            // Every Event alternative falls into one branch; any alternative not named here takes
            // the last branch, which needs a `raw` member to compile.
            if constexpr (std::is_same_v<T, ffmpeg::ParsedStreamMapping>)
                return e.text;
            else if constexpr (std::is_same_v<T, ffmpeg::LogLine>)
                return e.raw.empty() ? e.text : e.raw;  // the level tag lets the terminal colour errors
            else if constexpr (std::is_same_v<T, ffmpeg::EndOfLog> || std::is_same_v<T, ffmpeg::ErrorEvent> ||
                               std::is_same_v<T, ffmpeg::OutputFrame> || std::is_same_v<T, ffmpeg::OutputChunk> ||
                               std::is_same_v<T, ffmpeg::Done>)
                return std::nullopt;
            else
                return e.raw;  // the other parsed kinds and progress keep FFmpeg's own line
        },
        event);
}

FfmpegOutcome drain_ffmpeg_job(FfmpegJob& job) {
    FfmpegOutcome outcome;
    // Waits with no timeout, so draining blocks until FFmpeg's stream ends.
    while (auto event = job.events.next()) {
        if (auto text = get_log_msg(*event)) log(*job.sink, *text);
        if (const auto* line = std::get_if<ffmpeg::LogLine>(&*event);
            line && (line->level == ffmpeg::LogLevel::Error || line->level == ffmpeg::LogLevel::Fatal)) {
            if (outcome.first_error.empty()) outcome.first_error = line->text;
            // Caps the list at 64 lines while `first_error` still records the first one.
            if (outcome.error_lines.size() < 64) outcome.error_lines.push_back(line->text);
        }
        // Unlike probe_video, this keeps the first duration input 0 announces.
        if (const auto* d = std::get_if<ffmpeg::ParsedDuration>(&*event); d && d->input_index == 0 && !outcome.input_duration)
            outcome.input_duration = d->duration;
    }
    // With no known status, exit_code stays empty; a signal maps shell-style, so SIGKILL (9)
    // becomes 137.
    if (auto status = job.events.exit_status()) {
        if (WIFEXITED(*status)) outcome.exit_code = WEXITSTATUS(*status);
        else if (WIFSIGNALED(*status)) outcome.exit_code = 128 + WTERMSIG(*status);
    }
    return outcome;
}

}  // namespace zelvane::app
