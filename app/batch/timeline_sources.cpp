#include "app/batch/timeline_sources.hpp"

#include <cmath>
#include <map>
#include <memory>

#include "app/ffmpeg.hpp"

namespace zelvane::app::batch {

SourceFormat read_source_format(const std::string& path, const std::string& ffmpeg_exe,
                                std::chrono::milliseconds limit) {
    SourceFormat format;
    auto probe = probe_video(path, ffmpeg_exe, limit);
    if (!probe) return format;
    // A constant-rate stream's average is measured and can be off ("60.01 fps" for a short
    // MP4); its base rate is then the exact one. A rate far from the average (a
    // variable-rate recording's timebase) is no frame rate.
    const bool base_rate = probe->tbr > 0 && std::fabs(probe->tbr - probe->fps) <= probe->fps * 0.01;
    auto rate = frame_rate_of(base_rate ? probe->tbr : probe->fps);
    if (!rate || probe->width == 0 || probe->height == 0) return format;
    format.rate = *rate;
    format.width = static_cast<int>(probe->width);
    format.height = static_cast<int>(probe->height);
    format.duration = probe->duration;
    format.known = true;
    return format;
}

std::function<SourceFormat(const std::string&)> source_format_reader(std::string ffmpeg_exe) {
    auto read = std::make_shared<std::map<std::string, SourceFormat>>();
    return [read, exe = std::move(ffmpeg_exe)](const std::string& path) {
        auto it = read->find(path);
        if (it == read->end()) it = read->emplace(path, read_source_format(path, exe)).first;
        return it->second;
    };
}

}  // namespace zelvane::app::batch
