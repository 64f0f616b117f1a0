// Timelines of found clips for video editors, written for the window's "Export timeline"
// (the command "write_timeline") and the headless batch alike: OpenTimelineIO (.otio),
// Final Cut Pro XML 1.9 (.fcpxml) and CMX 3600 EDL (.edl), checked against the golden files
// in web/src/clips/timeline/golden.
//
// Pure functions; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/batch/rules.hpp"

namespace zelvane::app::batch {

struct TimelineClip {
    std::string name;         // "#1 kill"
    std::string source_path;  // absolute path (or URL) of the source
    double start = 0;         // seconds into the source
    double end = 0;
    std::string marker_name;  // the trigger id
    double marker_time = 0;   // seconds into the source
};

struct Timeline {
    std::string name;
    double rate = 30;  // frames per second the edit is timed in
    int width = 1920;
    int height = 1080;
    std::vector<TimelineClip> clips;
};

// The timeline of the exported clips: each clip a range of its source with one marker at
// the detection, taken as start plus the trigger's seconds before (kept inside the clip),
// or the clip's middle when the trigger is unknown. Clips without a source path are left
// out.
Timeline build_timeline(const std::string& name, const std::vector<Clip>& clips,
                        const std::function<std::optional<std::string>(const Clip&)>& input_path,
                        const std::function<std::optional<double>(const std::string& trigger_id)>& seconds_before);

// The seconds before its detection a clip of `trigger_id` starts, for its marker: the stored
// trigger's "secondsBefore" (never its seconds after); 5 for a hand-made clip ("manual");
// nothing for a trigger not in `triggers` (a configuration's list) or without the value.
std::optional<double> trigger_seconds_before(const nlohmann::json& triggers, const std::string& trigger_id);

std::string to_otio(const Timeline& timeline);
std::string to_fcpxml(const Timeline& timeline);
std::string to_edl(const Timeline& timeline);

// The writer for a file extension ("otio", "fcpxml", "edl"); empty for another.
std::function<std::string(const Timeline&)> timeline_writer(const std::string& ext);

// A file URL for a local path (each path segment percent-encoded as encodeURIComponent
// does); URLs stay as they are.
std::string file_url(const std::string& path);

}  // namespace zelvane::app::batch
