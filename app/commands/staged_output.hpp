// Output files of the export commands are written under a temporary name beside their
// final one and renamed only when FFmpeg succeeded, so a failed or interrupted export
// never leaves a half-written file under the name the user asked for.
#pragma once

#include <string>

#include "app/ffmpeg.hpp"
#include "core/error.hpp"

namespace zelvane::app {

// Fails, naming the folder, when the folder of `output_path` is missing or not writable.
Result<void> check_output_folder(const std::string& output_path);

// A hidden name in the same folder that keeps the extension (FFmpeg picks the container
// from it): "/v/match-clip-1.mp4" -> "/v/.match-clip-1.<unique>.partial.mp4".
std::string partial_path(const std::string& output_path);

// After FFmpeg has ended: renames `partial` to `output_path` when FFmpeg succeeded and
// wrote it; otherwise removes it and fails with a message naming `output_path` and
// FFmpeg's own reason (its first error line, the temporary name replaced by the final one).
Result<void> publish_output(const std::string& partial, const std::string& output_path, const FfmpegOutcome& outcome);

}  // namespace zelvane::app
