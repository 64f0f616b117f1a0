// The page's clip rules, for runs without a window: how a job description is built from a
// configuration's triggers, which detections become clips and how they widen, which clips
// an export writes, and the names of written files. They follow web/src/run/job.ts,
// web/src/run/clips.ts, web/src/clips/merge.ts and web/src/clips/names.ts; both sides are
// checked against one table of cases (tests/fixtures/clip_rules.json).
//
// Pure functions (the regular-expression test compiles its pattern per call); any thread.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace zelvane::app::batch {

// ---- job building ----

// The job description the page sends with "start_job" for these stored triggers (records
// of a configuration in the page's shape: id, enabled, linkedTo, cropFunction, filters, ai,
// parser, ...): enabled triggers without a link in list order, each linked enabled trigger
// as a child of its enabled parent (a link to a missing or disabled parent is dropped with
// a warning in `warnings`), crops in percent from the top-left corner (a coordinate anchored
// to the right or bottom edge is measured from that edge), the first threshold filter, the
// pattern behind "(?ims)"; "fastScan" only when on, "language" only when not "eng". Fails
// with "Cannot convert <x|y|width|height> to percent" for a crop in other units, and names
// a trigger without crop.
Result<nlohmann::json> build_job_json(const nlohmann::json& triggers, const std::string& input_video,
                                      double samples_per_second, bool fast_scan = false,
                                      const std::string& language = "eng",
                                      std::vector<std::string>* warnings = nullptr);

// ---- detections ----

// A classifier result counts when its class is not 0 with at least this confidence.
inline constexpr double kClassifierMinConfidence = 0.5;

// Whether a recognised value makes a clip for this trigger: a "regex" parser's pattern
// (case-insensitive, multi-line) finds a match in the value; a stat tracker never; without
// a parser, a classifier's class other than 0 with enough confidence. An empty or broken
// pattern matches nothing (a broken one is described in `problem` when given).
bool matches_trigger(const nlohmann::json& trigger, const nlohmann::json& value, const nlohmann::json& confidence,
                     std::string* problem = nullptr);

// A found clip. `input` identifies the input (the batch uses the input's path); the id
// numbers clips in the order they were made.
struct Clip {
    std::string id;
    std::string input;
    std::string trigger_id;
    double start = 0;
    double end = 0;
    std::string text;  // what the trigger read when it made the clip (a short's caption)
};

struct Range {
    double start = 0;
    double end = 0;
};

// The window kept around a detection at `t`: t - before to t + after, inside 0 and
// `duration` (infinite when unknown).
Range clip_window(double t, double before, double after, double duration);

// What a new detection clip does to `clips` (in the order they were made): widens the first
// clip of the same trigger and input that it overlaps (existing.start <= fresh.start <=
// existing.end, or the fresh window holds the existing clip), or is appended. Answers
// the index of the clip that changed or was added, nothing when an existing clip already
// covered it.
std::optional<size_t> place_clip(std::vector<Clip>& clips, const Clip& fresh);

// ---- export ----

// The clips an export writes: as they are, or when `combine` is set joined per input
// within `window` seconds (inputs in the order they first occur, clips of an input by
// start, a merged clip keeps the id, trigger and input of the first of its run).
std::vector<Clip> clips_to_export(const std::vector<Clip>& clips, bool combine, double window);

// ---- names ----

// Whether `path` starts with a URL scheme and "://".
bool is_url(const std::string& path);
// The last element of a path (of a URL: of its path, without query and fragment).
std::string base_name(const std::string& path);
// The extension without its dot; "" for none (a leading dot starts no extension).
std::string ext_name(const std::string& path);
// `folder` and `name` joined by exactly one slash.
std::string join_path(const std::string& folder, const std::string& name);
// "<base>-clip-<n>.<ext>", base being the input's file name without its extension.
std::string separate_clip_name(const std::string& input_path, int n, const std::string& ext);
// "<base>-short-<n>.mp4": a vertical short of a clip of this input.
std::string shorts_clip_name(const std::string& input_path, int n);
// "zelvane-montage-<yyyy>-<mm>-<dd>-<hh>-<mm>-<ss>[.<ext>]" of a local time.
std::string montage_file_name(const std::tm& local, const std::string& ext);
// The timeline's file name: the montage's with "timeline" for "montage".
std::string timeline_file_name(const std::tm& local, const std::string& ext);

// The number a separate clip's file name ends in ("<base>-clip-<n>.<ext>" -> n); the
// next clip of an export takes the number after it.
std::optional<int> clip_number(const std::string& path);

// The FFmpeg concat-demuxer script: one "file '<path>'" line per part (a quote written as
// quote, backslash-quote, quote), joined by line feeds, no final line feed.
std::string concat_list(const std::vector<std::string>& paths);

}  // namespace zelvane::app::batch
