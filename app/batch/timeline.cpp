/*
 * Turns exported clips into editor timelines and writes them out. build_timeline maps each Clip to
 * a TimelineClip that holds its source path, marker moment and source format. to_otio, to_fcpxml
 * and to_edl then each serialise that Timeline, and timeline_writer picks one of them by
 * extension. Times stay in seconds on the Timeline and become whole frames only when written: each
 * clip at its own source's rate, and the EDL at the first clip's rate. frame_rate_of turns a
 * decimal rate into the fraction the writers use, and file_url gives the references to sources.
 */
#include "app/batch/timeline.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>

#include <nlohmann/json.hpp>

#include "core/numfmt.hpp"

namespace zelvane::app::batch {

namespace {

using ojson = nlohmann::ordered_json;

// JavaScript's Math.round: halves go up.
int64_t js_round(double v) { return static_cast<int64_t>(std::floor(v + 0.5)); }

// Whole frames at the timeline's rate.
int64_t frames(double seconds, double rate) { return js_round(seconds * rate); }

// A number as JSON.stringify writes it: whole numbers without a fraction.
ojson number(double v) {
    // Only magnitudes below 9e15 become integers, where a double still holds every whole number
    // exactly. So 30.0 is written as 30, while 29.97002997002997 keeps its fraction.
    if (std::floor(v) == v && std::fabs(v) < 9e15) return static_cast<int64_t>(v);
    return v;
}

// NTSC rates as the double OpenTimelineIO itself holds (30000/1001 = 29.97002997002997).
ojson rational_time(int64_t value, double rate) {
    // ojson is ordered_json, so keys come out in the order listed here rather than sorted.
    return ojson{{"OTIO_SCHEMA", "RationalTime.1"}, {"rate", number(rate)}, {"value", value}};
}

// Start and duration share one rate; a marker uses a duration of 0 for a single point.
ojson range(int64_t start, int64_t duration, double rate) {
    return ojson{{"OTIO_SCHEMA", "TimeRange.1"}, {"duration", rational_time(duration, rate)}, {"start_time", rational_time(start, rate)}};
}

// Every attribute written with this is double-quoted, so an apostrophe needs no escaping.
std::string xml(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// EDL titles and comments are single lines of plain text.
std::string one_line(const std::string& s) {
    std::string out;
    bool in_break = false;
    for (char c : s) {
        // A run of line breaks becomes one space, so "a\r\nb" and "a\n\nb" both give "a b".
        if (c == '\r' || c == '\n') {
            if (!in_break) out += ' ';
            in_break = true;
        } else {
            out += c;
            in_break = false;
        }
    }
    return out;
}

// A number already as wide as `width` or wider is returned unchanged.
std::string pad(int64_t n, int width) {
    std::string s = std::to_string(n);
    return s.size() < static_cast<size_t>(width) ? std::string(width - s.size(), '0') + s : s;
}

// HH:MM:SS:FF counting `fps` frames a second.
std::string timecode(int64_t frame_count, int64_t fps) {
    // Hours do not wrap: frame 108000 at 30 fps is 3600 s with 0 frames left, "01:00:00:00".
    int64_t ff = frame_count % fps;
    int64_t total = frame_count / fps;
    return pad(total / 3600, 2) + ":" + pad(total / 60 % 60, 2) + ":" + pad(total % 60, 2) + ":" + pad(ff, 2);
}

}  // namespace

std::string file_url(const std::string& path) {
    // Letters, digits and these marks are the characters encodeURIComponent leaves alone. The
    // slash is kept too, so each path segment is encoded on its own.
    static const std::string keep = "-_.!~*'()";
    if (is_url(path)) return path;
    std::string out = "file://";
    for (unsigned char c : path) {
        if (c == '/' || std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string::npos) {
            out += static_cast<char>(c);
        } else {
            // Room for '%', two hex digits and the terminating NUL.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

Timeline build_timeline(const std::string& name, const std::vector<Clip>& clips,
                        const std::function<std::optional<std::string>(const Clip&)>& input_path,
                        const std::function<std::optional<double>(const std::string& trigger_id)>& seconds_before,
                        const std::function<SourceFormat(const std::string& source_path)>& format_of) {
    Timeline t;
    t.name = name;
    // Names are numbered by the clips actually kept. If the second of three clips has no path, the
    // third is named "#2 ...", so there are no gaps.
    for (const auto& clip : clips) {
        auto path = input_path(clip);
        if (!path) continue;
        auto before = seconds_before(clip.trigger_id);
        // For a clip from 10 to 20: before 3 gives 13, before 15 is clamped to 20, a negative
        // before is clamped to 10, and no value gives the middle, 15.
        double moment =
            before ? std::min(std::max(clip.start + *before, clip.start), clip.end) : (clip.start + clip.end) / 2;
        // Without a format_of, each clip gets the defaults: 30 fps, 1920x1080, not known.
        t.clips.push_back({"#" + std::to_string(t.clips.size() + 1) + " " + clip.trigger_id, *path, clip.start, clip.end,
                           clip.trigger_id, moment, format_of ? format_of(*path) : SourceFormat{}});
    }
    return t;
}

std::optional<double> trigger_seconds_before(const nlohmann::json& triggers, const std::string& trigger_id) {
    // Hand-made clips keep as much before the playhead as the page gives them.
    if (trigger_id == "manual") return 5.0;
    if (!triggers.is_array()) return std::nullopt;
    for (const auto& t : triggers) {
        // Entries that are not objects are skipped, and the first entry with a matching id decides
        // the answer.
        if (!t.is_object() || t.value("id", "") != trigger_id) continue;
        auto before = t.find("secondsBefore");
        // A matching trigger without a numeric secondsBefore ends the search; later entries with
        // the same id are not consulted.
        if (before == t.end() || !before->is_number()) return std::nullopt;
        return before->get<double>();
    }
    return std::nullopt;
}

std::optional<FrameRate> frame_rate_of(double announced) {
    // Besides non-finite and non-positive rates, anything above a million frames per second is
    // rejected.
    if (!std::isfinite(announced) || announced <= 0 || announced > 1e6) return std::nullopt;
    // FFmpeg prints a rate to the hundredth, so the fraction is the one within that.
    const double within = 0.006;
    const int64_t whole = std::llround(announced);
    // 25.0 gives 25/1. 59.94 is 0.06 from 60, so it falls through to the NTSC test.
    if (whole >= 1 && std::fabs(announced - static_cast<double>(whole)) < within) return FrameRate{whole, 1};
    const int64_t ntsc = std::llround(announced * 1.001);
    // 23.98: 23.98 * 1.001 rounds to 24, and 24000/1001 = 23.976 is within 0.006, so the answer is
    // 24000/1001.
    if (ntsc >= 1 && std::fabs(announced - static_cast<double>(ntsc) * 1000 / 1001) < within)
        return FrameRate{ntsc * 1000, 1001};
    // Any other rate is reduced from hundredths: 12.5 gives 1250/100, the gcd is 50, so 25/2. A
    // rate below 0.005 rounds to 0 and gives nothing.
    const int64_t hundredths = std::llround(announced * 100);
    if (hundredths < 1) return std::nullopt;
    const int64_t g = std::gcd(hundredths, int64_t{100});
    return FrameRate{hundredths / g, 100 / g};
}

std::string to_otio(const Timeline& t) {
    ojson children = ojson::array();
    for (const auto& c : t.clips) {
        const double r = c.format.rate.value();
        int64_t start = frames(c.start, r);
        // The reference's name is the text after the last '/'; a path without one is used whole.
        size_t slash = c.source_path.rfind('/');
        ojson marker = {{"OTIO_SCHEMA", "Marker.2"},
                        {"metadata", ojson::object()},
                        {"name", c.marker_name},
                        {"color", "RED"},
                        {"comment", ""},
                        {"marked_range", range(frames(c.marker_time, r), 0, r)}};
        // What the source holds, when it could be read: its length from its first frame and
        // its picture, in pixels.
        ojson available = nullptr;
        ojson bounds = nullptr;
        // Available range and image bounds stay null for a source that could not be read. The
        // range is stretched to the clip's end frame, so the clip's source_range never runs past
        // it.
        if (c.format.known) {
            if (c.format.duration)
                available = range(0, std::max(frames(*c.format.duration, r), frames(c.end, r)), r);
            auto v2d = [](int x, int y) { return ojson{{"OTIO_SCHEMA", "V2d.1"}, {"x", x}, {"y", y}}; };
            bounds = {{"OTIO_SCHEMA", "Box2d.1"}, {"min", v2d(0, 0)}, {"max", v2d(c.format.width, c.format.height)}};
        }
        ojson reference = {{"OTIO_SCHEMA", "ExternalReference.1"},
                           {"metadata", ojson::object()},
                           {"name", slash == std::string::npos ? c.source_path : c.source_path.substr(slash + 1)},
                           {"available_range", available},
                           {"available_image_bounds", bounds},
                           {"target_url", file_url(c.source_path)}};
        children.push_back({{"OTIO_SCHEMA", "Clip.2"},
                            {"metadata", ojson::object()},
                            {"name", c.name},
                            {"source_range", range(start, frames(c.end, r) - start, r)},
                            {"effects", ojson::array()},
                            {"markers", ojson::array({marker})},
                            {"enabled", true},
                            {"color", nullptr},
                            {"media_references", {{"DEFAULT_MEDIA", reference}}},
                            {"active_media_reference_key", "DEFAULT_MEDIA"}});
    }
    ojson track = {{"OTIO_SCHEMA", "Track.1"}, {"metadata", ojson::object()}, {"name", "Video 1"},
                   {"source_range", nullptr},  {"effects", ojson::array()},   {"markers", ojson::array()},
                   {"enabled", true},          {"color", nullptr},            {"children", children},
                   {"kind", "Video"}};
    ojson stack = {{"OTIO_SCHEMA", "Stack.1"}, {"metadata", ojson::object()}, {"name", "tracks"},
                   {"source_range", nullptr},  {"effects", ojson::array()},   {"markers", ojson::array()},
                   {"enabled", true},          {"color", nullptr},            {"children", ojson::array({track})}};
    ojson doc = {{"OTIO_SCHEMA", "Timeline.1"},
                 {"metadata", ojson::object()},
                 {"name", t.name},
                 {"global_start_time", nullptr},
                 {"tracks", stack}};
    // Indented by four spaces with non-ASCII kept as is. Invalid UTF-8 in a name is replaced
    // rather than making dump throw. A final newline is added.
    return doc.dump(4, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string to_fcpxml(const Timeline& t) {
    // A time `n` frames of `rate` into its timeline, as FCPXML's rational seconds: frame
    // counts times the frame duration, so "3003000/30000s" is frame 3000 at 29.97 fps.
    auto at = [](int64_t n, const FrameRate& rate) {
        // The fraction is not reduced, so 90 frames at 25/1 is "90/25s".
        return n == 0 ? std::string("0s") : std::to_string(n * rate.den) + "/" + std::to_string(rate.num) + "s";
    };
    auto frame_duration = [](const FrameRate& rate) {
        return std::to_string(rate.den) + "/" + std::to_string(rate.num) + "s";
    };
    // One format resource per distinct picture (rate and size), then one asset per source.
    struct Format {
        FrameRate rate;
        int width = 0;
        int height = 0;
        std::string id;
    };
    std::vector<Format> formats;
    auto format_id = [&](const SourceFormat& f) -> const std::string& {
        for (const auto& known : formats)
            if (known.rate == f.rate && known.width == f.width && known.height == f.height) return known.id;
        formats.push_back({f.rate, f.width, f.height, "r" + std::to_string(formats.size() + 1)});
        return formats.back().id;
    };
    const SourceFormat sequence = t.sequence_format();
    // The sequence's format is registered first, so it is always "r1". Every clip's format is then
    // registered before any asset is numbered.
    const std::string sequence_format = format_id(sequence);
    for (const auto& c : t.clips) (void)format_id(c.format);
    struct Asset {
        std::string id;
        std::string format;
        FrameRate rate;
        int64_t frames = 0;
    };
    std::vector<std::string> order;
    std::map<std::string, Asset> assets;
    for (const auto& c : t.clips) {
        const double r = c.format.rate.value();
        // The map collapses repeated sources into one asset. It iterates sorted, so `order` keeps
        // them in the order first seen.
        auto [it, added] = assets.try_emplace(c.source_path, Asset{});
        if (added) {
            order.push_back(c.source_path);
            // Asset ids continue after the format ids. With formats r1 and r2, the first asset is
            // r3, because assets.size() already counts the new entry.
            it->second = {"r" + std::to_string(formats.size() + assets.size()), format_id(c.format), c.format.rate,
                          c.format.duration ? frames(*c.format.duration, r) : 0};
        }
        // The source's own length; a source that could not be read is as long as its clips.
        it->second.frames = std::max(it->second.frames, frames(c.end, r));
    }
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE fcpxml>\n<fcpxml version=\"1.9\">\n";
    out += "    <resources>\n";
    for (const auto& f : formats)
        out += "        <format id=\"" + f.id + "\" frameDuration=\"" + frame_duration(f.rate) + "\" width=\"" +
               std::to_string(f.width) + "\" height=\"" + std::to_string(f.height) + "\"/>\n";
    for (const auto& path : order) {
        const Asset& a = assets[path];
        out += "        <asset id=\"" + a.id + "\" name=\"" + xml(base_name(path)) + "\" start=\"0s\" duration=\"" +
               at(a.frames, a.rate) + "\" hasVideo=\"1\" hasAudio=\"1\" format=\"" + a.format + "\" src=\"" +
               xml(file_url(path)) + "\"/>\n";
    }
    // Offsets and durations are in the sequence's frames, starts and markers in the source's.
    int64_t offset = 0;
    std::string spine;
    for (const auto& c : t.clips) {
        const double r = c.format.rate.value();
        const Asset& a = assets[c.source_path];
        int64_t start = frames(c.start, r);
        int64_t length = frames(c.end, r) - start;
        // A clip at another rate is placed in sequence frames. 60 frames at 60 fps in a 30 fps
        // sequence take 30, and `offset` puts each clip right after the previous one.
        int64_t placed = c.format.rate == sequence.rate
                             ? length
                             : js_round(static_cast<double>(length) / r * sequence.rate.value());
        spine += "                        <asset-clip ref=\"" + a.id + "\" name=\"" + xml(c.name) + "\" offset=\"" +
                 at(offset, sequence.rate) + "\" start=\"" + at(start, c.format.rate) + "\" duration=\"" +
                 at(placed, sequence.rate) + "\" format=\"" + a.format + "\" tcFormat=\"NDF\">\n";
        spine += "                            <marker start=\"" + at(frames(c.marker_time, r), c.format.rate) +
                 "\" duration=\"" + frame_duration(c.format.rate) + "\" value=\"" + xml(c.marker_name) + "\"/>\n";
        spine += "                        </asset-clip>\n";
        offset += placed;
    }
    out += "    </resources>\n    <library>\n";
    out += "        <event name=\"" + xml(t.name) + "\">\n";
    out += "            <project name=\"" + xml(t.name) + "\">\n";
    // The sequence lasts as long as the summed placed lengths.
    out += "                <sequence format=\"" + sequence_format + "\" duration=\"" + at(offset, sequence.rate) +
           "\" tcStart=\"0s\" tcFormat=\"NDF\">\n";
    out += "                    <spine>\n" + spine + "                    </spine>\n";
    out += "                </sequence>\n            </project>\n        </event>\n    </library>\n</fcpxml>\n";
    return out;
}

std::string to_edl(const Timeline& t) {
    // One rate for the whole list: the first clip's. Non-drop-frame timecode numbers the
    // frames at the whole rate (29.97 fps counts 30 frames a second).
    const double r = t.sequence_format().rate.value();
    // 29.97 counts 30 frames a second and 23.976 counts 24; the value is never below 1.
    const int64_t fps = std::max<int64_t>(1, js_round(r));
    std::string out = "TITLE: " + one_line(t.name) + "\nFCM: NON-DROP FRAME\n\n";
    int64_t record = 3600 * fps;  // record timecode starts at 01:00:00:00
    for (size_t i = 0; i < t.clips.size(); ++i) {
        const auto& c = t.clips[i];
        int64_t src_in = frames(c.start, r);
        int64_t src_out = frames(c.end, r);
        int64_t rec_in = record;
        // Source and record frames share the one rate, so the record side advances by the source
        // length.
        record += src_out - src_in;
        out += pad(static_cast<int64_t>(i + 1), 3) + "  AX       AA/V  C        " + timecode(src_in, fps) + " " +
               timecode(src_out, fps) + " " + timecode(rec_in, fps) + " " + timecode(record, fps) + "\n";
        out += "* FROM CLIP NAME: " + one_line(base_name(c.source_path)) + "\n";
        // The marker sits at the same distance into the record range as into the source. A clip
        // from frame 300 with its marker at 390 and rec_in 108000 gives 108090, "01:00:03:00" at
        // 30 fps.
        out += "* LOC: " + timecode(rec_in + frames(c.marker_time, r) - src_in, fps) + " RED     " +
               one_line(c.marker_name) + "\n\n";
    }
    // The page joins its lines with line feeds, so the list ends after the last blank line.
    return out.substr(0, out.size() - 1);
}

std::function<std::string(const Timeline&)> timeline_writer(const std::string& ext) {
    std::string e = ext;
    // The match ignores case, so "OTIO" also works. The extension must come without its dot, since
    // ".otio" gives the empty writer.
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
    if (e == "otio") return to_otio;
    if (e == "fcpxml") return to_fcpxml;
    if (e == "edl") return to_edl;
    return {};
}

}  // namespace zelvane::app::batch
