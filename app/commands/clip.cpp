#include "app/commands/clip.hpp"

#include <filesystem>

#include <regex>

#include "app/commands/staged_output.hpp"
#include "app/terminal.hpp"
#include "core/numfmt.hpp"

namespace zelvane::app {

ffmpeg::Command clip_command(const ClipRequest& request, const std::string& ffmpeg_exe) {
    ffmpeg::Command command(ffmpeg_exe);
    command.hide_banner();
    // "-ss" before "-i" seeks the input, so stream copy starts at the keyframe there.
    command.args({"-hwaccel", "auto", "-ss", format_number(request.start), "-i", request.input_path, "-t",
                  format_number(request.end - request.start), "-c", "copy", "-avoid_negative_ts", "1", "-map", "0",
                  "-ignore_unknown"});
    command.overwrite();
    command.arg(request.output_path);
    return command;
}

Result<void> clip(const ClipRequest& request, EventSink& sink, const std::string& ffmpeg_exe) {
    log(sink, "[clip] input_path: " + request.input_path);
    log(sink, "[clip] start: " + format_number(request.start) + "s");
    log(sink, "[clip] end: " + format_number(request.end) + "s");
    log(sink, "[clip] output_path: " + request.output_path);

    auto failed = [&](Error error) -> Result<void> {
        log(sink, "[clip] " + error.message());
        return fail(std::move(error));
    };
    if (auto folder = check_output_folder(request.output_path); !folder) return failed(folder.error());
    // A local input that is gone is named as such (a URL is FFmpeg's to reach).
    static const std::regex url("^[A-Za-z][A-Za-z0-9+.-]*://");
    std::error_code ec;
    if (!std::regex_search(request.input_path, url) && !std::filesystem::exists(request.input_path, ec))
        return failed(Error("The input " + request.input_path + " does not exist"));

    // FFmpeg writes under a temporary name; the file gets its name once FFmpeg succeeded.
    ClipRequest staged = request;
    staged.output_path = partial_path(request.output_path);
    auto job = start_ffmpeg_job(clip_command(staged, ffmpeg_exe), sink);
    if (!job) return fail(job.error());
    FfmpegOutcome outcome = drain_ffmpeg_job(*job);

    // Stream copy past the end still writes the input's last keyframe: that is no clip.
    if (outcome.input_duration && request.start >= *outcome.input_duration) {
        std::filesystem::remove(staged.output_path, ec);
        return failed(Error("Could not write " + request.output_path + ": the range " + format_number(request.start) +
                            "s to " + format_number(request.end) + "s lies past the end of " + request.input_path +
                            " (" + format_number(*outcome.input_duration) + "s)"));
    }
    if (auto published = publish_output(staged.output_path, request.output_path, outcome); !published)
        return failed(published.error());

    log(sink, "[ui] Clip saved to " + request.output_path + " \xF0\x9F\x91\x8D");
    return {};
}

}  // namespace zelvane::app
