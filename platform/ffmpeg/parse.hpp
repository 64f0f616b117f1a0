// Turning FFmpeg's standard error into runner events. Internal to the runner; the tests
// use it directly to check single lines.
//
// Not thread-safe: one `LineSplitter` and one `LogParser` belong to the one thread that
// reads standard error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ffmpeg/runner.hpp"

namespace zelvane::ffmpeg::detail {

// Cuts a byte stream into lines. FFmpeg ends progress lines with '\r' and all others
// with '\n', so both end a line; empty pieces (such as "\r\n") are skipped.
class LineSplitter {
public:
    // Calls `on_line(std::string_view)` for every complete line in `bytes`.
    template <class F>
    void feed(std::string_view bytes, F&& on_line) {
        for (char c : bytes) {
            if (c == '\n' || c == '\r') {
                if (!pending_.empty()) on_line(std::string_view(pending_));
                pending_.clear();
            } else {
                pending_.push_back(c);
            }
        }
    }
    // At the end of the stream: the unterminated rest, if any.
    template <class F>
    void finish(F&& on_line) {
        if (!pending_.empty()) on_line(std::string_view(pending_));
        pending_.clear();
    }

private:
    std::string pending_;
};

// Splits the "[level] " tag off a line written with "-loglevel level+info". The tag
// stands after FFmpeg's optional "[name @ 0x...] " context prefixes; the returned text is
// the line without the tag (context prefixes kept). A line without a tag is Unknown.
std::pair<LogLevel, std::string> split_level(std::string_view line);

// Parses the part after "Stream #" of a stream line ("0:0[0x1](und): Video: h264 ...").
// False when the line does not have that shape.
bool parse_stream(std::string_view text, StreamInfo& out);

// Parses a statistics line ("frame=  12 fps=0.0 ... time=00:00:06.00 ... speed=117x").
// False when it is not one. `time` is NaN when FFmpeg reports N/A.
bool parse_progress(std::string_view text, Progress& out);

// "HH:MM:SS.xx" (optionally signed) in seconds; false for N/A or anything else.
bool parse_clock(std::string_view text, double& seconds);

// Turns each standard-error line into exactly one event. Remembers which section of
// FFmpeg's report (an input, an output, the stream mapping) the lines belong to.
class LogParser {
public:
    Event parse(std::string_view line);

private:
    enum class Section { None, Input, Output, Mapping };
    // The header line of an input or output whose quoted name holds line breaks ("Input
    // #0, mov, from '/v/a" and then "b.mp4':"), gathered until the piece that closes it.
    Event continue_header(std::string_view line);
    // The input or output header `text` ("Input #0, mov, from '…':") as its event, the
    // report section it opens taken note of; nothing when it is no such header.
    std::optional<Event> header_event(std::string_view text, std::string& raw);

    Section section_ = Section::None;
    uint32_t input_ = 0;  // the input whose report is being read
    std::optional<std::string> header_;  // the header read so far, its pieces joined by '\n'
    size_t header_pieces_ = 0;
};

}  // namespace zelvane::ffmpeg::detail
