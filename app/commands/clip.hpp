// The "clip" command: cuts one time range out of one input into a new file with FFmpeg
// stream copy, reporting only through the log channel.
#pragma once

#include <string>

#include "app/commands/publish.hpp"
#include "app/events.hpp"
#include "app/ffmpeg.hpp"
#include "core/error.hpp"
#include "platform/ffmpeg/runner.hpp"

namespace zelvane::app {

// The command's arguments: "inputPath", "start", "end" (seconds), "outputPath", and
// "numbered" (true: a taken name counts its own trailing number on, as separate clips
// "<base>-clip-<n>" do; else "-2", "-3" ... are added).
struct ClipRequest {
    std::string input_path;  // a file path or an HLS playlist URL
    double start = 0;
    double end = 0;
    std::string output_path;  // the name wanted; an existing file is never replaced
    Numbering numbering = Numbering::Suffix;
};

// The FFmpeg command that cuts `request`: seek to start before the input, keep
// end - start seconds of every stream, copy without re-encoding.
ffmpeg::Command clip_command(const ClipRequest& request, const std::string& ffmpeg_exe);

// Cuts `request` into `into` (a staged file; `request.output_path` names the file in
// messages) and checks what FFmpeg wrote as `clip` does, without publishing it: for the
// parts of a montage. Logs FFmpeg's lines only. Answers the length read back.
Result<double> cut_into(const ClipRequest& request, const StagedFile& into, EventSink& sink,
                        const std::string& ffmpeg_exe = get_ffmpeg_exe());

// Runs the whole command on the calling thread and blocks until FFmpeg's output ends.
// FFmpeg writes under a staged name in the output's folder; the file is read back (it must
// open and hold the range asked for) and only then published under `output_path`, or its
// next free name when that is taken (see publish.hpp). Answers the path written. Fails
// (logging "[clip] " and the reason, and no saved line) when the output folder is missing
// or not writable, the output is the input itself, a local input does not exist, the
// range starts at or past the input's end, FFmpeg fails (its first error line is the
// reason), reports a failed write, or cannot be started, or what it wrote does not read
// back whole. `sink` is borrowed for the call; several calls may run at once on different
// threads.
Result<std::string> clip(const ClipRequest& request, EventSink& sink, const std::string& ffmpeg_exe = get_ffmpeg_exe());

}  // namespace zelvane::app
