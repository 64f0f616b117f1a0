#include "platform/ffmpeg/parse.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "platform/text.hpp"

namespace zelvane::ffmpeg::detail {
namespace {

using platform::text::trim;

std::optional<LogLevel> level_from_tag(std::string_view name) {
    if (name == "info") return LogLevel::Info;
    if (name == "warning") return LogLevel::Warning;
    if (name == "error") return LogLevel::Error;
    // "panic" is FFmpeg's level above fatal: the process is about to abort.
    if (name == "fatal" || name == "panic") return LogLevel::Fatal;
    // Only seen when a caller lowers the log level again; they are informational.
    if (name == "verbose" || name == "debug" || name == "trace") return LogLevel::Info;
    return std::nullopt;
}

// Reads an unsigned decimal number at the front of `s` and removes it.
bool take_uint(std::string_view& s, uint32_t& out) {
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || ptr == s.data()) return false;
    s.remove_prefix(static_cast<size_t>(ptr - s.data()));
    return true;
}

bool to_double(std::string_view s, double& out) {
    if (s.empty()) return false;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && ptr == s.data() + s.size();
}

// FFmpeg prints rates like "25", "29.97", "1k" or "90k".
bool to_rate(std::string_view s, double& out) {
    double scale = 1;
    if (!s.empty() && s.back() == 'k') {
        scale = 1000;
        s.remove_suffix(1);
    }
    if (!to_double(s, out)) return false;
    out *= scale;
    return true;
}

// Splits on ", " outside parentheses and brackets: "rgb24(pc, gbr/unknown/unknown, progressive)"
// stays one part.
std::vector<std::string_view> split_top_level(std::string_view s) {
    std::vector<std::string_view> parts;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '(' || c == '[') ++depth;
        else if ((c == ')' || c == ']') && depth > 0) --depth;
        else if (c == ',' && depth == 0) {
            parts.push_back(trim(s.substr(start, i - start)));
            start = i + 1;
        }
    }
    parts.push_back(trim(s.substr(start)));
    return parts;
}

// Value of "key=" in a statistics line; FFmpeg pads values with spaces after the '='.
std::optional<std::string_view> stat_field(std::string_view text, std::string_view key) {
    size_t pos = 0;
    while ((pos = text.find(key, pos)) != std::string_view::npos) {
        bool at_token_start = pos == 0 || text[pos - 1] == ' ';
        size_t eq = pos + key.size();
        if (at_token_start && eq < text.size() && text[eq] == '=') {
            std::string_view rest = platform::text::trim_start(text.substr(eq + 1));
            return rest.substr(0, rest.find(' '));
        }
        pos = eq;
    }
    return std::nullopt;
}

// "Input #0, mov,mp4, from 'x':" / "Output #0, rawvideo, to 'pipe:':"
template <class Header>
bool parse_header(std::string_view text, std::string_view lead, std::string_view joiner, Header& out) {
    if (!text.starts_with(lead)) return false;
    text.remove_prefix(lead.size());
    if (!take_uint(text, out.index) || !text.starts_with(", ")) return false;
    text.remove_prefix(2);
    size_t j = text.find(joiner);
    if (j == std::string_view::npos) return false;
    out.format = std::string(text.substr(0, j));
    std::string_view url = text.substr(j + joiner.size());
    if (!url.ends_with("':")) return false;
    url.remove_suffix(2);
    out.url = std::string(url);
    return true;
}

}  // namespace

std::pair<LogLevel, std::string> split_level(std::string_view line) {
    size_t pos = 0;
    // At most a parent and an own context prefix stand before the tag.
    for (int i = 0; i < 3 && pos < line.size() && line[pos] == '['; ++i) {
        size_t close = line.find(']', pos);
        if (close == std::string_view::npos) break;
        std::string_view name = line.substr(pos + 1, close - pos - 1);
        size_t after = close + 1;
        if (after < line.size() && line[after] == ' ') ++after;
        if (auto level = level_from_tag(name)) {
            std::string text(line.substr(0, pos));
            text.append(line.substr(after));
            return {*level, std::move(text)};
        }
        if (name.find(" @ ") == std::string_view::npos) break;
        pos = after;
    }
    return {LogLevel::Unknown, std::string(line)};
}

bool parse_clock(std::string_view text, double& seconds) {
    bool negative = text.starts_with('-');
    if (negative) text.remove_prefix(1);
    uint32_t h = 0, m = 0;
    if (!take_uint(text, h) || !text.starts_with(':')) return false;
    text.remove_prefix(1);
    if (!take_uint(text, m) || !text.starts_with(':')) return false;
    text.remove_prefix(1);
    double s = 0;
    if (!to_double(text, s)) return false;
    seconds = static_cast<double>(h) * 3600 + static_cast<double>(m) * 60 + s;
    if (negative) seconds = -seconds;
    return true;
}

bool parse_stream(std::string_view text, StreamInfo& out) {
    StreamInfo s;
    if (!take_uint(text, s.parent_index) || !text.starts_with(':')) return false;
    text.remove_prefix(1);
    if (!take_uint(text, s.stream_index)) return false;
    // Skip the optional "[0x1]" id and "(und)" language up to the type.
    size_t colon = text.find(": ");
    if (colon == std::string_view::npos) return false;
    text.remove_prefix(colon + 2);
    size_t type_end = text.find(": ");
    if (type_end == std::string_view::npos) return false;
    s.type = std::string(text.substr(0, type_end));
    if (s.type.empty() || s.type.find(' ') != std::string::npos) return false;
    auto parts = split_top_level(text.substr(type_end + 2));
    std::string_view codec = parts[0];
    s.format = std::string(codec.substr(0, codec.find(' ')));
    if (s.type == "Video") {
        for (size_t i = 1; i < parts.size(); ++i) {
            std::string_view p = parts[i];
            std::string_view first = p.substr(0, p.find(' '));
            size_t x = first.find('x');
            uint32_t w = 0, h = 0;
            std::string_view ws = first.substr(0, x == std::string_view::npos ? 0 : x);
            std::string_view hs = x == std::string_view::npos ? std::string_view{} : first.substr(x + 1);
            if (take_uint(ws, w) && ws.empty() && take_uint(hs, h) && hs.empty()) {
                s.width = w;
                s.height = h;
            } else if (p.ends_with(" fps")) {
                to_rate(p.substr(0, p.size() - 4), s.fps);
            } else if (p.ends_with(" tbr")) {
                to_rate(p.substr(0, p.size() - 4), s.tbr);
            } else if (i == 1) {
                // The pixel format directly follows the codec: "yuv420p(progressive)".
                s.pix_fmt = std::string(p.substr(0, p.find('(')));
            }
        }
        // Without an announced frame rate, FFmpeg's guess ("tbr") is the best there is.
        if (s.fps == 0) s.fps = s.tbr;
    }
    out = std::move(s);
    return true;
}

bool parse_progress(std::string_view text, Progress& out) {
    text = trim(text);
    if (!(text.starts_with("frame=") || text.starts_with("size="))) return false;
    auto time = stat_field(text, "time");
    if (!time) return false;
    Progress p;
    p.raw = std::string(text);
    if (auto f = stat_field(text, "frame")) {
        std::string_view v = *f;
        take_uint(v, p.frame);
    }
    if (auto f = stat_field(text, "fps")) {
        double fps = 0;
        if (to_double(*f, fps)) p.fps = static_cast<float>(fps);
    }
    if (!parse_clock(*time, p.time)) p.time = std::numeric_limits<double>::quiet_NaN();
    if (auto f = stat_field(text, "speed")) {
        std::string_view v = *f;
        double speed = 0;
        if (v.ends_with('x') && to_double(v.substr(0, v.size() - 1), speed)) p.speed = static_cast<float>(speed);
    }
    out = std::move(p);
    return true;
}

Event LogParser::continue_header(std::string_view line) {
    header_->push_back('\n');
    header_->append(line);
    ++header_pieces_;
    std::string raw(line);
    if (!line.ends_with("':")) {
        // A name is a path: past its longest length this is no header any more.
        if (header_->size() > 16384 || header_pieces_ > 256) header_.reset();
        return LogLine{LogLevel::Unknown, std::move(raw), std::string(line)};
    }
    std::string header = std::move(*header_);
    header_.reset();
    if (auto event = header_event(header, raw)) return std::move(*event);
    return LogLine{LogLevel::Unknown, std::move(raw), std::string(line)};
}

std::optional<Event> LogParser::header_event(std::string_view text, std::string& raw) {
    ParsedInput in;
    if (parse_header(text, "Input #", ", from '", in)) {
        section_ = Section::Input;
        input_ = in.index;
        in.raw = std::move(raw);
        return in;
    }
    ParsedOutput out;
    if (parse_header(text, "Output #", ", to '", out)) {
        section_ = Section::Output;
        out.raw = std::move(raw);
        return out;
    }
    return std::nullopt;
}

Event LogParser::parse(std::string_view line) {
    // Every piece of a header cut by line breaks in its name belongs to the name, also
    // one that looks like a report line ("a\n  Duration: ..." must not fake a duration).
    if (header_) return continue_header(line);
    auto [level, stripped] = split_level(line);
    std::string_view text = stripped;
    // Every event keeps FFmpeg's whole line, level tag included, for the log.
    std::string raw(line);
    // Lines from inside a codec or format ("[h264 @ 0x...] ...") are plain log lines and
    // do not interrupt the report they appear in.
    if (text.starts_with('[')) return LogLine{level, std::move(stripped), std::move(raw)};

    bool indented = !text.empty() && (text.front() == ' ' || text.front() == '\t');
    std::string_view body = trim(text);

    if (!indented) {
        section_ = Section::None;
        if (body.starts_with("ffmpeg version ")) {
            std::string_view v = body.substr(15);
            std::string version(v.substr(0, v.find(' ')));
            return ParsedVersion{std::move(raw), std::move(version)};
        }
        if (auto event = header_event(body, raw)) return std::move(*event);
        // A header whose name goes on past a line break: the rest follows.
        if ((body.starts_with("Input #") && body.find(", from '") != std::string_view::npos) ||
            (body.starts_with("Output #") && body.find(", to '") != std::string_view::npos)) {
            header_ = std::string(body);
            header_pieces_ = 1;
            return LogLine{level, std::move(stripped), std::move(raw)};
        }
        if (body == "Stream mapping:") {
            section_ = Section::Mapping;
            std::string mapping(body);
            return ParsedStreamMapping{std::move(raw), std::move(mapping)};
        }
        Progress progress;
        if (parse_progress(body, progress)) {
            progress.raw = std::move(raw);
            return progress;
        }
        return LogLine{level, std::move(stripped), std::move(raw)};
    }

    switch (section_) {
    case Section::None:
        if (body.starts_with("configuration:")) {
            std::string configuration(platform::text::trim_start(body.substr(14)));
            return ParsedConfiguration{std::move(raw), std::move(configuration)};
        }
        break;
    case Section::Mapping: {
        std::string mapping(body);
        return ParsedStreamMapping{std::move(raw), std::move(mapping)};
    }
    case Section::Input:
        if (body.starts_with("Duration: ")) {
            std::string_view d = body.substr(10);
            double seconds = 0;
            // "Duration: N/A" (live sources, lavfi) means no duration: a plain log line.
            if (parse_clock(d.substr(0, d.find(',')), seconds))
                return ParsedDuration{std::move(raw), input_, seconds};
            break;
        }
        [[fallthrough]];
    case Section::Output:
        if (body.starts_with("Stream #")) {
            StreamInfo info;
            if (!parse_stream(body.substr(8), info)) break;
            if (section_ == Section::Input) return ParsedInputStream{std::move(raw), std::move(info)};
            return ParsedOutputStream{std::move(raw), std::move(info)};
        }
        break;
    }
    return LogLine{level, std::move(stripped), std::move(raw)};
}

}  // namespace zelvane::ffmpeg::detail
