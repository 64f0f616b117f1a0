// Timelines of found clips for video editors, written for the window's "Export timeline"
// (the command "write_timeline") and the headless batch alike: OpenTimelineIO (.otio),
// Final Cut Pro XML 1.9 (.fcpxml) and CMX 3600 EDL (.edl), checked against the golden files
// in web/src/clips/timeline/golden.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/batch/rules.hpp"

namespace zelvane::app::batch {

// Frames per second as a fraction: 30000/1001 for NTSC's 29.97.
struct FrameRate {
    int64_t num = 30;
    int64_t den = 1;
    double value() const { return static_cast<double>(num) / static_cast<double>(den); }
    bool operator==(const FrameRate&) const = default;
};

// A source's video as the timeline describes it. A source that could not be read (a URL,
// a file gone, no video) keeps the defaults, 30 fps and 1920x1080, and `known` false.
struct SourceFormat {
    FrameRate rate;
    int width = 1920;
    int height = 1080;
    std::optional<double> duration;  // seconds
    bool known = false;
};

struct TimelineClip {
    std::string name;         // "#1 kill"
    std::string source_path;  // absolute path (or URL) of the source
    double start = 0;         // seconds into the source
    double end = 0;
    std::string marker_name;  // the trigger id
    double marker_time = 0;   // seconds into the source
    SourceFormat format;      // its source's; the clip is timed in its source's frames
};

struct Timeline {
    std::string name;
    std::vector<TimelineClip> clips;
    // The edit's own format (FCPXML's sequence, the EDL's record side): the first clip's
    // source's, the defaults for an empty timeline.
    SourceFormat sequence_format() const { return clips.empty() ? SourceFormat{} : clips.front().format; }
};

// The frame rate FFmpeg announces for a stream ("59.94 fps", two decimals) as the fraction
// it stands for: whole rates and NTSC's (N*1000/1001) are recognised, another rate is taken
// to the hundredth. Empty for no rate (0 or less, not finite).
std::optional<FrameRate> frame_rate_of(double announced);

// The timeline of the exported clips: each clip a range of its source with one marker at
// the detection, taken as start plus the trigger's seconds before (kept inside the clip),
// or the clip's middle when the trigger is unknown. Clips without a source path are left
// out.
// `format_of` gives each source's format (asked once per clip; none: the defaults).
Timeline build_timeline(const std::string& name, const std::vector<Clip>& clips,
                        const std::function<std::optional<std::string>(const Clip&)>& input_path,
                        const std::function<std::optional<double>(const std::string& trigger_id)>& seconds_before,
                        const std::function<SourceFormat(const std::string& source_path)>& format_of = {});

// The seconds before its detection a clip of `trigger_id` starts, for its marker: the stored
// trigger's "secondsBefore" (never its seconds after); 5 for a hand-made clip ("manual");
// nothing for a trigger not in `triggers` (a configuration's list) or without the value.
std::optional<double> trigger_seconds_before(const nlohmann::json& triggers, const std::string& trigger_id);

// Each clip's range and marker are in its source's frames (OTIO, FCPXML); FCPXML has one
// format resource per distinct source format and the sequence in the first clip's; the EDL,
// one frame rate for the whole list, is timed in the first clip's rate, non-drop-frame
// timecode counting NTSC rates at their whole rate (30 for 29.97).
std::string to_otio(const Timeline& timeline);
std::string to_fcpxml(const Timeline& timeline);
std::string to_edl(const Timeline& timeline);

// The writer for a file extension ("otio", "fcpxml", "edl"); empty for another.
std::function<std::string(const Timeline&)> timeline_writer(const std::string& ext);

// A file URL for a local path (each path segment percent-encoded as encodeURIComponent
// does); URLs stay as they are.
std::string file_url(const std::string& path);

}  // namespace zelvane::app::batch
