/*
 * Turns a configuration's triggers into the job description the detector runs, and decides from
 * its reports which readings become clips and how clips merge and are named. build_job_json
 * converts each enabled trigger through trigger_config, crop_percent and parser_config, then hangs
 * linked triggers under their parents. matches_trigger, clip_window, place_clip and
 * clips_to_export carry a detection from a single hit to the list that is exported. The path
 * helpers build and read the file names the exporters use, including the trailing number that
 * clip_number reads back.
 */
#include "app/batch/rules.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>

#include "core/numfmt.hpp"

namespace zelvane::app::batch {

using nlohmann::json;

namespace {

// Answers a shared null for a missing key or a non-object, so lookups can be chained without
// checks.
const json& field(const json& object, const char* key) {
    static const json none;
    if (!object.is_object()) return none;
    auto it = object.find(key);
    return it == object.end() ? none : *it;
}

// Non-string values answer the fallback, not their JSON text.
std::string text_of(const json& object, const char* key, std::string fallback = "") {
    const json& v = field(object, key);
    return v.is_string() ? v.get<std::string>() : fallback;
}

// A number the way the page's Number() reads it: numbers as they are, decimal text
// (surrounding white space allowed, empty text 0), anything else NaN.
double number_of(const json& v) {
    if (v.is_number()) return v.get<double>();
    // Booleans and null follow Number(): true is 1, false and null are 0.
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_null()) return 0;
    if (!v.is_string()) return std::numeric_limits<double>::quiet_NaN();
    std::string s = v.get<std::string>();
    size_t a = s.find_first_not_of(" \t\n\r\f\v");
    if (a == std::string::npos) return 0;
    size_t b = s.find_last_not_of(" \t\n\r\f\v");
    s = s.substr(a, b - a + 1);
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // strtod also reads hexadecimal, "inf" and "nan", which Number() does not (or spells
    // differently); keep to plain decimals.
    bool plain = s.find_first_not_of("0123456789+-.eE") == std::string::npos;
    // Example: " 12.5 " gives 12.5 and "1e3" 1000; "0x10" holds an x and "1,5" a comma, so both
    // give NaN.
    if (!plain || end != s.c_str() + s.size()) return std::numeric_limits<double>::quiet_NaN();
    return d;
}

// A number as JSON; NaN becomes null (as JSON.stringify writes it).
json number_json(double v) { return std::isnan(v) ? json(nullptr) : json(v); }

bool is_true(const json& object, const char* key) {
    const json& v = field(object, key);
    return v.is_boolean() && v.get<bool>();
}

json parser_config(const json& parser) {
    // A parser without a type becomes "none".
    std::string type = text_of(parser, "type", "none");
    bool with_pattern = type == "regex" || type == "stat-tracker";
    // Only regex and stat-tracker parsers carry a pattern, prefixed with the inline flags for
    // case-insensitive, multi-line and dot-matches-newline matching; others get an empty one.
    return {{"_type", type}, {"regex", with_pattern ? "(?ims)" + text_of(parser, "regex") : ""}};
}

json matches_required(const json& trigger) {
    // A missing or null count means one match; any other value is passed on unchanged.
    const json& v = field(trigger, "matchesRequired");
    return v.is_null() ? json(1) : v;
}

Result<json> crop_percent(const json& crop) {
    double values[4];
    const char* names[4] = {"x", "y", "width", "height"};
    for (int i = 0; i < 4; ++i) {
        // Each of x, y, width and height must be in percent; the first that is not stops the
        // conversion.
        if (text_of(crop, (std::string(names[i]) + "Unit").c_str()) != "%")
            return fail(std::string("Cannot convert ") + names[i] + " to percent");
        values[i] = number_of(field(crop, names[i]));
    }
    // Right and bottom anchors are measured from that edge. Example: xAnchor right with x 20 gives
    // xPercent 80.
    double x = text_of(crop, "xAnchor") == "right" ? 100 - values[0] : values[0];
    double y = text_of(crop, "yAnchor") == "bottom" ? 100 - values[1] : values[1];
    // Pixel fields stay 0, so the crop is given only in percent; a value Number() cannot read
    // becomes null.
    return json{{"x", 0},
                {"y", 0},
                {"width", 0},
                {"height", 0},
                {"xPercent", number_json(x)},
                {"yPercent", number_json(y)},
                {"widthPercent", number_json(values[2])},
                {"heightPercent", number_json(values[3])}};
}

Result<json> trigger_config(const json& trigger) {
    const std::string id = text_of(trigger, "id");
    const json& ai_field = field(trigger, "ai");
    // Without an ai type the trigger reads text, passed to the job as "tesseract".
    std::string ai = text_of(ai_field, "type", "ocr");
    const json& crop_field = field(trigger, "cropFunction");
    // A trigger without a crop object stops the whole job build.
    if (!crop_field.is_object()) return fail("Trigger " + id + " has no crop");
    auto crop = crop_percent(crop_field);
    if (!crop) return fail(crop.error());
    json filters = json::array();
    const json& list = field(trigger, "filters");
    // Only the first filter is used, only when it is a threshold filter, and never for tensorflow
    // triggers.
    if (ai != "tensorflow" && list.is_array() && !list.empty() && text_of(list[0], "type") == "threshold") {
        const json& f = list[0];
        filters.push_back({{"r", field(f, "r")}, {"g", field(f, "g")}, {"b", field(f, "b")}, {"threshold", field(f, "threshold")}});
    }
    // The id is copied as found; children start empty and are filled by build_job_json.
    return json{{"id", field(trigger, "id")},
                {"ai", ai == "ocr" ? "tesseract" : ai},
                {"modelDir", ai == "tensorflow" ? text_of(ai_field, "modelDir") : ""},
                {"matchesRequired", matches_required(trigger)},
                {"cropFunction", *crop},
                {"filters", filters},
                {"parser", parser_config(field(trigger, "parser"))},
                {"children", json::array()},
                {"debug", is_true(trigger, "debug")}};
}

// The page's String(value) for the values a detection carries.
std::string js_string(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    // Numbers go through format_number; anything else, such as null or an object, becomes its JSON
    // text.
    if (v.is_number()) return format_number(v.get<double>());
    return v.dump();
}

std::string pad2(int n) {
    char buf[16];
    // Two digits with a leading zero: 7 gives "07".
    std::snprintf(buf, sizeof buf, "%02d", n);
    return buf;
}

}  // namespace

Result<json> build_job_json(const json& triggers, const std::string& input_video, double samples_per_second,
                            bool fast_scan, const std::string& language, std::vector<std::string>* warnings) {
    json list = json::array();
    // Checked before any trigger is read; the null passed for a configuration without triggers
    // ends here.
    if (!triggers.is_array()) return fail("the configuration has no trigger list");
    auto linked = [](const json& t) { return !text_of(t, "linkedTo").empty(); };
    // First pass: enabled, unlinked triggers become top-level entries; one bad trigger fails the
    // whole job.
    for (const auto& t : triggers) {
        if (!is_true(t, "enabled") || linked(t)) continue;
        auto config = trigger_config(t);
        if (!config) return fail(config.error());
        list.push_back(std::move(*config));
    }
    // Second pass: an enabled linked trigger is attached to its parent by id. A parent that is
    // disabled or itself linked is not in the list, so the child is dropped with a warning.
    for (const auto& t : triggers) {
        if (!is_true(t, "enabled") || !linked(t)) continue;
        std::string parent_id = text_of(t, "linkedTo");
        auto parent = std::find_if(list.begin(), list.end(), [&](const json& p) { return p["id"] == parent_id; });
        if (parent == list.end()) {
            if (warnings)
                warnings->push_back("[triggers] Trigger id=" + text_of(t, "id") + " is linked to unknown trigger id=" +
                                    parent_id);
            continue;
        }
        (*parent)["children"].push_back({{"id", field(t, "id")},
                                         {"title", field(t, "title")},
                                         {"matchesRequired", matches_required(t)},
                                         {"parser", parser_config(field(t, "parser"))}});
    }
    // Output folder, video size and screenshots are fixed as empty, 0 and off; fastScan appears
    // only when on and language only when it is not "eng".
    json job{{"inputVideo", input_video}, {"outputFolder", ""},       {"videoWidth", 0},
             {"videoHeight", 0},          {"saveScreenshots", false}, {"samplesPerSecond", samples_per_second},
             {"triggers", list}};
    if (fast_scan) job["fastScan"] = true;
    if (language != "eng") job["language"] = language;
    return job;
}

bool matches_trigger(const json& trigger, const json& value, const json& confidence, std::string* problem) {
    const json& parser = field(trigger, "parser");
    // With no parser the trigger is a classifier: a hit is a non-zero number read with confidence
    // at least kClassifierMinConfidence.
    if (parser.is_null())
        return value.is_number() && value.get<double>() != 0 && confidence.is_number() &&
               confidence.get<double>() >= kClassifierMinConfidence;
    // Any other parser type, stat-tracker included, never makes a clip here.
    if (text_of(parser, "type") != "regex") return false;
    std::string pattern = text_of(parser, "regex");
    // An empty pattern or a null reading never matches.
    if (pattern.empty() || value.is_null()) return false;
    int code = 0;
    PCRE2_SIZE offset = 0;
    // Compiled on every call with case-insensitive, multi-line and UTF matching; unique_ptr frees
    // the handle on every return.
    std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> compiled(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      PCRE2_UTF | PCRE2_CASELESS | PCRE2_MULTILINE, &code, &offset, nullptr),
        &pcre2_code_free);
    if (!compiled) {
        // The compile error is described with PCRE2's message only when a problem string was
        // given; the caller prints it once per trigger.
        if (problem) {
            PCRE2_UCHAR text[256];
            int len = pcre2_get_error_message(code, text, sizeof text);
            *problem = "invalid pattern " + pattern + ": " +
                       (len > 0 ? std::string(reinterpret_cast<char*>(text), static_cast<size_t>(len)) : "error");
        }
        return false;
    }
    // Numbers and booleans are matched as the page would print them, true as "true".
    std::string subject = js_string(value);
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(compiled.get(), nullptr), &pcre2_match_data_free);
    int rc = pcre2_match(compiled.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data.get(),
                         nullptr);
    // A match anywhere in the subject counts; rc is negative for no match or a match error.
    return rc >= 0;
}

Range clip_window(double t, double before, double after, double duration) {
    // Example: t 30, before 5, after 10, duration 35 gives 25 to 35; a hit 2 s in with before 5
    // starts at 0.
    return {std::max(0.0, t - before), std::min(t + after, duration)};
}

std::optional<size_t> place_clip(std::vector<Clip>& clips, const Clip& fresh) {
    for (size_t i = 0; i < clips.size(); ++i) {
        Clip& e = clips[i];
        // Only clips of the same input and trigger merge.
        if (e.trigger_id != fresh.trigger_id || e.input != fresh.input) continue;
        // Counts as overlapping when the existing clip holds fresh's start, or lies wholly within
        // fresh.
        bool overlaps = (e.start <= fresh.start && e.end >= fresh.start) || (e.start >= fresh.start && e.end <= fresh.end);
        if (!overlaps) continue;
        double start = std::min(e.start, fresh.start);
        double end = std::max(e.end, fresh.end);
        // Already covered: nothing changes and no index is answered. Example: existing 10 to 20,
        // fresh 12 to 18.
        if (start == e.start && end == e.end) return std::nullopt;
        e.start = start;
        e.end = end;
        // Widened: existing 10 to 20 and fresh 15 to 25 become 10 to 25 at the same index.
        return i;
    }
    clips.push_back(fresh);
    // No overlap: the clip is appended and its new index answered.
    return clips.size() - 1;
}

std::vector<Clip> clips_to_export(const std::vector<Clip>& clips, bool combine, double window) {
    // Without combining, every clip is exported as detected.
    if (!combine) return clips;
    std::vector<std::string> order;
    std::map<std::string, std::vector<Clip>> groups;
    for (const auto& c : clips)
        if (groups.emplace(c.input, std::vector<Clip>{}).second) order.push_back(c.input);
    std::vector<Clip> sorted = clips;
    // Sorted by start across all inputs; stable so equal starts keep detection order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Clip& a, const Clip& b) { return a.start < b.start; });
    for (const auto& clip : sorted) {
        auto& group = groups[clip.input];
        // A clip starting within `window` seconds of its input's previous end joins it, whatever
        // its trigger, and the joined clip keeps the first one's id and text. Example: window 5,
        // clips 10 to 20 and 24 to 30 give 10 to 30; 26 to 30 would stay apart.
        if (!group.empty() && group.back().end + window >= clip.start)
            group.back().end = std::max(group.back().end, clip.end);
        else
            group.push_back(clip);
    }
    std::vector<Clip> out;
    for (const auto& input : order) out.insert(out.end(), groups[input].begin(), groups[input].end());
    return out;
}

bool is_url(const std::string& path) {
    // ^[a-z][a-z0-9+.-]*:// (any case)
    if (path.empty() || !std::isalpha(static_cast<unsigned char>(path[0]))) return false;
    size_t i = 1;
    while (i < path.size() && (std::isalnum(static_cast<unsigned char>(path[i])) || path[i] == '+' || path[i] == '.' ||
                               path[i] == '-'))
        ++i;
    return path.compare(i, 3, "://") == 0;
}

std::string base_name(const std::string& path) {
    std::string plain = path;
    // Query and fragment are cut from URLs only, so a local file name may contain '?' or '#'.
    if (is_url(path)) plain = path.substr(0, path.find_first_of("?#"));
    size_t last = plain.find_last_not_of('/');
    std::string trimmed = last == std::string::npos ? "" : plain.substr(0, last + 1);
    size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string ext_name(const std::string& path) {
    std::string name = base_name(path);
    size_t dot = name.rfind('.');
    // A leading dot is not an extension: ".hidden" has none, "a.tar.gz" gives "gz".
    return dot != std::string::npos && dot > 0 ? name.substr(dot + 1) : "";
}

std::string join_path(const std::string& folder, const std::string& name) {
    // Adds a slash only when the folder lacks one; an empty folder gives "/name".
    return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string separate_clip_name(const std::string& input_path, int n, const std::string& ext) {
    std::string name = base_name(input_path);
    std::string in_ext = ext_name(input_path);
    std::string base = in_ext.empty() ? name : name.substr(0, name.size() - in_ext.size() - 1);
    // Example: "/v/game.mkv", 3 and "mkv" give "game-clip-3.mkv".
    return base + "-clip-" + std::to_string(n) + "." + ext;
}

std::string shorts_clip_name(const std::string& input_path, int n) {
    // Example: "/v/game.mkv" and 3 give "game-short-3.mp4"; rfind finds the marker just added even
    // when the base name holds "-clip-" too.
    std::string name = separate_clip_name(input_path, n, "mp4");
    size_t at = name.rfind("-clip-");
    return name.replace(at, 6, "-short-");
}

std::string montage_file_name(const std::tm& t, const std::string& ext) {
    // Year, then month, day, hour, minute and second as two digits each, all joined by dashes.
    std::string name = "zelvane-montage-" + std::to_string(t.tm_year + 1900) + "-" + pad2(t.tm_mon + 1) + "-" +
                       pad2(t.tm_mday) + "-" + pad2(t.tm_hour) + "-" + pad2(t.tm_min) + "-" + pad2(t.tm_sec);
    return ext.empty() ? name : name + "." + ext;
}

std::string timeline_file_name(const std::tm& local, const std::string& ext) {
    std::string name = montage_file_name(local, ext);
    // Replaces the first "montage", which is the fixed prefix, giving "zelvane-timeline-..." with
    // the format as extension.
    return name.replace(name.find("montage"), 7, "timeline");
}

std::optional<int> clip_number(const std::string& path) {
    std::string name = base_name(path);
    std::string ext = ext_name(name);
    std::string stem = ext.empty() ? name : name.substr(0, name.size() - ext.size() - 1);
    size_t dash = stem.rfind('-');
    // The number is what follows the last dash of the name without its extension, at most eight
    // digits, so stoi cannot overflow. Example: "game-clip-12.mp4" gives 12; "game-clip.mp4" and
    // "game-clip-.mp4" give none.
    if (dash == std::string::npos || dash + 1 >= stem.size() || stem.size() - dash > 9) return std::nullopt;
    for (size_t i = dash + 1; i < stem.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(stem[i]))) return std::nullopt;
    return std::stoi(stem.substr(dash + 1));
}

std::string concat_list(const std::vector<std::string>& paths) {
    std::string out;
    for (size_t i = 0; i < paths.size(); ++i) {
        // Lines are separated by a line feed, with none after the last.
        if (i) out += "\n";
        out += "file '";
        // Each path is single-quoted and a quote inside becomes '\'' (close, escaped quote,
        // reopen), the quoting FFmpeg's concat list reads. Example: it's.mp4 becomes file
        // 'it'\''s.mp4'.
        for (char c : paths[i]) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        out += "'";
    }
    return out;
}

}  // namespace zelvane::app::batch
