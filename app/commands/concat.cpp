#include "app/commands/concat.hpp"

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

    auto job = start_ffmpeg_job(concat_command(request, ffmpeg_exe), sink);
    if (!job) return fail(job.error());
    drain_ffmpeg_job(*job);

    log(sink, "[ui] Clips concatenated to " + request.output_path + " \xF0\x9F\x91\x8D");
    return {};
}

}  // namespace zelvane::app
