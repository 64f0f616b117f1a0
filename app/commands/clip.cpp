#include "app/commands/clip.hpp"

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

    auto job = start_ffmpeg_job(clip_command(request, ffmpeg_exe), sink);
    if (!job) return fail(job.error());
    drain_ffmpeg_job(*job);

    log(sink, "[ui] Clip saved to " + request.output_path + " \xF0\x9F\x91\x8D");
    return {};
}

}  // namespace zelvane::app
