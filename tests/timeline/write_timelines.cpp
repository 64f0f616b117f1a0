// Writes timelines the way the window's "write_timeline" and the batch do (sources read
// with FFmpeg, then each writer), for check_timelines.py to read back with OpenTimelineIO.
// Usage: write_timelines REQUEST.json, the request being
//   {"clips": [{"inputPath", "start", "end", "triggerId", "secondsBefore"?}...],
//    "outputs": ["/dir/t.otio", "/dir/t.fcpxml", "/dir/t.edl"]}
// Each output is written under its own name (an existing file is replaced).
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/batch/rules.hpp"
#include "app/batch/timeline.hpp"
#include "app/batch/timeline_sources.hpp"

using namespace zelvane::app::batch;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: write_timelines REQUEST.json\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    const auto request = nlohmann::json::parse(text.str());
    std::vector<Clip> clips;
    std::map<std::string, std::optional<double>> seconds_before;
    for (const auto& c : request.at("clips")) {
        Clip clip;
        clip.id = std::to_string(clips.size() + 1);
        clip.input = c.at("inputPath").get<std::string>();
        clip.trigger_id = c.at("triggerId").get<std::string>();
        clip.start = c.at("start").get<double>();
        clip.end = c.at("end").get<double>();
        if (c.contains("secondsBefore")) seconds_before[clip.trigger_id] = c["secondsBefore"].get<double>();
        else seconds_before.try_emplace(clip.trigger_id, std::nullopt);
        clips.push_back(std::move(clip));
    }
    const Timeline timeline = build_timeline(
        "Zelvane clips", clips, [](const Clip& c) { return std::optional<std::string>(c.input); },
        [&](const std::string& id) { return seconds_before.at(id); }, source_format_reader("ffmpeg"));
    for (const auto& output : request.at("outputs")) {
        const std::string path = output.get<std::string>();
        auto write = timeline_writer(ext_name(path));
        if (!write) {
            std::cerr << "no writer for " << path << "\n";
            return 1;
        }
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << write(timeline);
        if (!out) {
            std::cerr << "could not write " << path << "\n";
            return 1;
        }
    }
    return 0;
}
