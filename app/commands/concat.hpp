// The "concat" command: joins the parts listed in a concat script into one file with
// FFmpeg stream copy, reporting only through the log channel.
#pragma once

#include <string>

#include "app/events.hpp"
#include "app/ffmpeg.hpp"
#include "core/error.hpp"
#include "platform/ffmpeg/runner.hpp"

namespace zelvane::app {

// The command's arguments: "filesListPath", "outputPath".
struct ConcatRequest {
    std::string files_list_path;  // FFmpeg concat script: one "file '<absolute path>'" line per part
    std::string output_path;      // replaced when it exists
};

// The FFmpeg command that joins the listed parts (absolute paths allowed).
ffmpeg::Command concat_command(const ConcatRequest& request, const std::string& ffmpeg_exe);

// Runs the whole command on the calling thread; same staging, failure rules and threading
// as `clip` (the reason is logged with "[concat] ").
Result<void> concat(const ConcatRequest& request, EventSink& sink, const std::string& ffmpeg_exe = get_ffmpeg_exe());

}  // namespace zelvane::app
