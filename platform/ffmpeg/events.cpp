// Developer renderings of runner events.
#include <charconv>
#include <cstdio>

#include "platform/ffmpeg/runner.hpp"
#include "platform/text.hpp"

namespace zelvane::ffmpeg {
namespace {

namespace text = platform::text;

// Shortest text that reads back to the same value.
template <class F>
std::string num(F v) {
    char buf[64];
    // If to_chars cannot fit the value, "?" is shown instead of failing.
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc() ? std::string(buf, ptr) : std::string("?");
}

// Example: parent 0, stream 1, type Video, format h264, yuv420p, 1920x1080 at 25 fps gives "#0:1
// Video h264 yuv420p 1920x1080 25 fps". The pixel format is left out when empty, the size when
// width is 0, and the rate unless it is positive.
std::string stream_text(const StreamInfo& s) {
    return "#" + std::to_string(s.parent_index) + ":" + std::to_string(s.stream_index) + " " + s.type + " " +
           s.format + (s.pix_fmt.empty() ? "" : " " + s.pix_fmt) +
           (s.width ? " " + std::to_string(s.width) + "x" + std::to_string(s.height) : "") +
           (s.fps > 0 ? " " + num(s.fps) + " fps" : "");
}

// There is one overload for each event alternative. std::visit in debug_string must find a match
// for every alternative, so a new event type needs an overload here or the code will not compile.
struct Render {
    std::string operator()(const ParsedVersion& e) const {
        return "ParsedVersion { version: " + text::quote_debug(e.version) + ", raw: " + text::quote_debug(e.raw) + " }";
    }
    std::string operator()(const ParsedConfiguration& e) const {
        return "ParsedConfiguration { raw: " + text::quote_debug(e.raw) + " }";
    }
    std::string operator()(const ParsedStreamMapping& e) const {
        return "ParsedStreamMapping { text: " + text::quote_debug(e.text) + " }";
    }
    std::string operator()(const ParsedInput& e) const {
        return "ParsedInput { index: " + std::to_string(e.index) + ", format: " + text::quote_debug(e.format) +
               ", url: " + text::quote_debug(e.url) + " }";
    }
    std::string operator()(const ParsedOutput& e) const {
        return "ParsedOutput { index: " + std::to_string(e.index) + ", format: " + text::quote_debug(e.format) +
               ", url: " + text::quote_debug(e.url) + " }";
    }
    std::string operator()(const ParsedInputStream& e) const {
        return "ParsedInputStream { " + stream_text(e.stream) + " }";
    }
    std::string operator()(const ParsedOutputStream& e) const {
        return "ParsedOutputStream { " + stream_text(e.stream) + " }";
    }
    std::string operator()(const ParsedDuration& e) const {
        return "ParsedDuration { input: " + std::to_string(e.input_index) + ", duration: " + num(e.duration) + " }";
    }
    std::string operator()(const LogLine& e) const {
        return std::string("LogLine { level: ") + to_string(e.level) + ", text: " + text::quote_debug(e.text) + " }";
    }
    std::string operator()(const EndOfLog&) const { return "EndOfLog"; }
    // Only the Stalled cause adds ", stalled"; other causes add nothing.
    std::string operator()(const ErrorEvent& e) const {
        return "Error { text: " + text::quote_debug(e.text) + (e.cause == ErrorCause::Stalled ? ", stalled" : "") +
               " }";
    }
    std::string operator()(const Progress& e) const {
        return "Progress { frame: " + std::to_string(e.frame) + ", time: " + num(e.time) +
               ", speed: " + num(e.speed) + " }";
    }
    // Only the size of the frame's pixel data is printed, never its bytes; OutputChunk below does
    // the same.
    std::string operator()(const OutputFrame& e) const {
        return "OutputFrame { output: " + std::to_string(e.output_index) + ", " + std::to_string(e.width) + "x" +
               std::to_string(e.height) + " " + e.pix_fmt + ", frame_num: " + std::to_string(e.frame_num) +
               ", timestamp: " + num(e.timestamp) + ", data: " + std::to_string(e.data.size()) + " bytes }";
    }
    std::string operator()(const OutputChunk& e) const {
        return "OutputChunk { data: " + std::to_string(e.data.size()) + " bytes }";
    }
    std::string operator()(const Done& e) const { return "Done { ffmpeg " + e.status.describe() + " }"; }
};

}  // namespace

// Unknown, like any value outside the listed enumerators, leaves the switch and yields "unknown".
const char* to_string(LogLevel level) {
    switch (level) {
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
    case LogLevel::Fatal: return "fatal";
    case LogLevel::Unknown: break;
    }
    return "unknown";
}

// Picks the Render overload that matches the event's active alternative.
std::string debug_string(const Event& event) { return std::visit(Render{}, event); }

}  // namespace zelvane::ffmpeg
