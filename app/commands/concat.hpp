// The "concat" command: joins the parts listed in a concat script into one file with
// FFmpeg stream copy, reporting only through the log channel.
#pragma once

#include <string>

#include "app/commands/publish.hpp"
#include "app/events.hpp"
#include "app/ffmpeg.hpp"
#include "core/error.hpp"
#include "platform/ffmpeg/runner.hpp"

namespace zelvane::app {

// The command's arguments: "filesListPath", "outputPath".
struct ConcatRequest {
    std::string files_list_path;  // FFmpeg concat script: one "file '<absolute path>'" line per part
    std::string output_path;      // the name wanted; an existing file is never replaced
    Numbering numbering = Numbering::Suffix;
};

// The FFmpeg command that joins the listed parts (absolute paths allowed).
ffmpeg::Command concat_command(const ConcatRequest& request, const std::string& ffmpeg_exe);

// The parts a concat script lists, as `batch::concat_list` writes them; empty when the
// script has another form.
std::vector<std::string> listed_parts(const std::string& script);

// Runs the whole command on the calling thread; same staging, publishing, failure rules
// and threading as `clip` (the reason is logged with "[concat] "). The joined file must
// read back as long as its parts together. Answers the path written.
Result<std::string> concat(const ConcatRequest& request, EventSink& sink, const std::string& ffmpeg_exe = get_ffmpeg_exe());

}  // namespace zelvane::app
