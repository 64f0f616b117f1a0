#include "app/commands/concat.hpp"

#include "app/commands/staged_output.hpp"
#include "app/terminal.hpp"

namespace zelvane::app {

ffmpeg::Command concat_command(const ConcatRequest& request, const std::string& ffmpeg_exe) {
    ffmpeg::Command command(ffmpeg_exe);
    command.hide_banner();
    // "-safe 0" lets the list name absolute paths.
    command.args({"-hwaccel", "auto", "-safe", "0", "-f", "concat", "-i", request.files_list_path, "-c", "copy", "-map",
                  "0", "-ignore_unknown"});
    command.overwrite();
    command.arg(request.output_path);
    return command;
}

Result<void> concat(const ConcatRequest& request, EventSink& sink, const std::string& ffmpeg_exe) {
    log(sink, "[concat] files_list_path: " + request.files_list_path);
    log(sink, "[concat] output_path: " + request.output_path);

    auto failed = [&](Error error) -> Result<void> {
        log(sink, "[concat] " + error.message());
        return fail(std::move(error));
    };
    if (auto folder = check_output_folder(request.output_path); !folder) return failed(folder.error());

    // FFmpeg writes under a temporary name; the file gets its name once FFmpeg succeeded.
    ConcatRequest staged = request;
    staged.output_path = partial_path(request.output_path);
    auto job = start_ffmpeg_job(concat_command(staged, ffmpeg_exe), sink);
    if (!job) return fail(job.error());
    FfmpegOutcome outcome = drain_ffmpeg_job(*job);
    if (auto published = publish_output(staged.output_path, request.output_path, outcome); !published)
        return failed(published.error());

    log(sink, "[ui] Clips concatenated to " + request.output_path + " \xF0\x9F\x91\x8D");
    return {};
}

}  // namespace zelvane::app
