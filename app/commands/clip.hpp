// The "clip" command: cuts one time range out of one input into a new file with FFmpeg
// stream copy, reporting only through the log channel.
#pragma once

#include <string>

#include "app/events.hpp"
#include "app/ffmpeg.hpp"
#include "core/error.hpp"
#include "platform/ffmpeg/runner.hpp"

namespace zelvane::app {

// The command's arguments: "inputPath", "start", "end" (seconds), "outputPath".
struct ClipRequest {
    std::string input_path;  // a file path or an HLS playlist URL
    double start = 0;
    double end = 0;
    std::string output_path;  // replaced when it exists
};

// The FFmpeg command that cuts `request`: seek to start before the input, keep
// end - start seconds of every stream, copy without re-encoding.
ffmpeg::Command clip_command(const ClipRequest& request, const std::string& ffmpeg_exe);

// Runs the whole command on the calling thread and blocks until FFmpeg's output ends.
// FFmpeg writes under a temporary name in the output's folder, renamed to `output_path`
// only when FFmpeg succeeded. Fails (logging "[clip] " and the reason, and no saved line)
// when the output folder is missing or not writable, a local input does not exist, the
// range starts at or past the input's end, FFmpeg fails (its first error line is the
// reason) or cannot be started. `sink` is borrowed for the call; several calls may run
// at once on different threads.
Result<void> clip(const ClipRequest& request, EventSink& sink, const std::string& ffmpeg_exe = get_ffmpeg_exe());

}  // namespace zelvane::app
