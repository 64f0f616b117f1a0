// The formats of a timeline's sources, read from the files themselves with FFmpeg.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "app/batch/timeline.hpp"

namespace zelvane::app::batch {

// A source's format as FFmpeg announces it (its first video stream's rate and size, the
// container's duration); the defaults, `known` false, for a source FFmpeg cannot read or
// that is no local file (a URL, a named pipe).
SourceFormat read_source_format(const std::string& path, const std::string& ffmpeg_exe,
                                std::chrono::milliseconds limit = std::chrono::seconds(20));

// `build_timeline`'s `format_of` reading each source once, however many clips it has.
// The function it answers is for one thread.
std::function<SourceFormat(const std::string&)> source_format_reader(std::string ffmpeg_exe);

}  // namespace zelvane::app::batch
