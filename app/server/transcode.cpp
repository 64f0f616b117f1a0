#include "app/server/transcode.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "app/ffmpeg.hpp"
#include "core/numfmt.hpp"

namespace zelvane::app {

namespace {

// A path's components without empty ones (repeated or trailing separators) and without
// "." after the first; whether it is absolute counts as its first component.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.starts_with('/')) out.emplace_back("/");
    while (!path.empty()) {
        auto slash = path.find('/');
        auto part = path.substr(0, slash);
        if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// "n" as an unsigned 64-bit integer; anything else counts as 0.
uint64_t parse_index(std::string_view text) {
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
    return v;
}

http::Response media(std::string type, std::string body) {
    http::Response r;
    r.status = 200;
    r.headers = {{"Content-Type", std::move(type)}, {"Access-Control-Allow-Origin", "*"}};
    r.body = std::move(body);
    return r;
}

}  // namespace

Transcoder::Transcoder(uint16_t port, std::string access_token, double segment_duration, std::string ffmpeg_exe)
    : segment_duration_(segment_duration),
      access_token_(std::move(access_token)),
      port_(port),
      ffmpeg_exe_(std::move(ffmpeg_exe)) {}

Transcoder::~Transcoder() = default;

bool Transcoder::path_matches(std::string_view path) const {
    return state_ && components(state_->input) == components(path);
}

Result<void> Transcoder::start_ffmpeg(const std::string& path, double start, uint64_t index) {
    if (state_) {
        http::print_line("[ffmpeg] stopping...");
        (void)state_->events.kill();
        state_.reset();  // the event stream reaps the child and joins its readers
    }
    http::print_line("[ffmpeg] starting...");

    ffmpeg::Command command(ffmpeg_exe_.empty() ? get_ffmpeg_exe() : ffmpeg_exe_);
    command.hide_banner().args({"-copyts", "-ss", format_number(start), "-i", path, "-c:v", "libx264", "-preset",
                                "ultrafast", "-f", "mpegts", "-"});
    std::string line = "Command: " + command.exe();
    for (const auto& a : command.arguments()) line += " " + a;
    http::print_line(line);

    auto child = command.spawn();
    if (!child) return fail(Error::from_error_code(child.error()));
    auto events = child->events();
    if (!events) return fail(std::move(events.error()));
    state_.emplace(State{path, std::move(*events)});
    last_segment_end_ = 0;
    next_segment_ = index;
    http::print_line("[ffmpeg] started.");
    return {};
}

http::Response Transcoder::handle_m3u8(const http::Request&, const std::string& path) {
    http::print_line("[transcode] m3u8 request, " + quote_debug(path));
    if (!state_ || !path_matches(path)) {
        if (auto started = start_ffmpeg(path, 0, 0); !started) {
            http::print_line("[ffmpeg] could not start: " + started.error().message());
            return http::error_page();
        }
    }

    auto metadata = state_->events.collect_metadata();
    if (!metadata) {
        http::print_line("[ffmpeg] error collecting metadata: " + metadata.error());
        http::Response r;
        r.status = 500;
        r.headers = {{"Content-Type", "text/plain"}};
        r.body = metadata.error();
        return r;
    }
    // A live input has no duration, and without one there is no playlist to write.
    if (metadata->input_durations.empty() || !metadata->input_durations.front()) return http::error_page();
    const double duration = *metadata->input_durations.front();
    if (!std::isfinite(duration) || duration < 0) return http::error_page();

    const double whole = std::floor(duration / segment_duration_);
    const auto count = static_cast<uint32_t>(std::clamp(whole, 0.0, double{std::numeric_limits<uint32_t>::max()}));
    const double rest = std::fmod(duration, segment_duration_);

    auto segment_url = [&](uint64_t i) {
        return "http://localhost:" + std::to_string(port_) + "/transcode/" + path + "?n=" + std::to_string(i) +
               "&access_token=" + access_token_;
    };
    const std::string seg = format_number(segment_duration_);
    std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:" + seg + "\n";
    for (uint64_t i = 0; i < count; ++i) playlist += "#EXTINF:" + seg + ",\n" + segment_url(i) + "\n";
    if (rest > 0) playlist += "#EXTINF:" + format_number(rest) + ",\n" + segment_url(count) + "\n";
    playlist += "#EXT-X-ENDLIST\n";
    return media("application/vnd.apple.mpegurl", std::move(playlist));
}

http::Response Transcoder::handle_segment(const http::Request& request, const std::string& path) {
    auto n_text = http::query_value(http::split_target(request.url).second, "n");
    if (!n_text) return http::error_page();
    const uint64_t n = parse_index(*n_text);
    http::print_line("[localhost] segment request n = " + std::to_string(n));

    if (!state_) return http::error_page();
    if (n != next_segment_ || !path_matches(path)) {
        if (auto started = start_ffmpeg(path, static_cast<double>(n) * segment_duration_, n); !started) {
            http::print_line("[ffmpeg] could not start: " + started.error().message());
            return http::error_page();
        }
    }

    std::string bytes;
    double t = 0;
    bool unreadable_time = false;
    while (auto event = state_->events.next()) {
        bool complete = false;
        std::visit(
            [&]<class E>(E& e) {
                if constexpr (std::is_same_v<E, ffmpeg::LogLine>) {
                    if (e.level == ffmpeg::LogLevel::Error || e.level == ffmpeg::LogLevel::Fatal)
                        http::print_error_line("[ffmpeg] " + quote_debug(e.text));
                    else
                        http::print_line(ffmpeg::debug_string(*event));
                } else if constexpr (std::is_same_v<E, ffmpeg::ErrorEvent>) {
                    http::print_error_line("[ffmpeg] " + quote_debug(e.text));
                } else if constexpr (std::is_same_v<E, ffmpeg::Progress>) {
                    if (std::isnan(e.time)) {
                        unreadable_time = true;
                        return;
                    }
                    t = e.time;
                    http::print_line("[ffmpeg] " + e.raw);
                    complete = t >= last_segment_end_ + segment_duration_;
                } else if constexpr (std::is_same_v<E, ffmpeg::OutputChunk>) {
                    bytes.append(reinterpret_cast<const char*>(e.data.data()), e.data.size());
                } else {
                    http::print_line(ffmpeg::debug_string(*event));
                }
            },
            *event);
        if (unreadable_time) {
            // Where this run stands is unknown now; the next request starts afresh.
            state_.reset();
            next_segment_ = 0;
            last_segment_end_ = 0;
            return http::error_page();
        }
        if (complete) break;
    }
    last_segment_end_ = t;
    ++next_segment_;
    http::print_line("[transcode] returning segment with len " + std::to_string(bytes.size()));
    return media("video/mp2t", std::move(bytes));
}

}  // namespace zelvane::app
