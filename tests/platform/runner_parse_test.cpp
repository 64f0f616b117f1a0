// Standard-error parsing of the FFmpeg runner, on literal lines as FFmpeg 5.1 writes them
// with "-loglevel level+info".
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/ffmpeg/parse.hpp"
#include "platform/ffmpeg/runner.hpp"

namespace zelvane::ffmpeg {
namespace {

using detail::LineSplitter;
using detail::LogParser;

// Position of an event kind in `Event`.
template <class T, size_t I = 0>
constexpr size_t kind() {
    // Finds the index of alternative T in the Event variant by recursion: if the I-th alternative
    // is T it returns I, otherwise it tries I + 1. For example, if T is the third alternative,
    // kind<T, 0> calls kind<T, 1>, which calls kind<T, 2>, which returns 2. A T that is not in
    // Event makes the index run past the variant's size, and variant_alternative_t then fails to
    // compile.
    if constexpr (std::is_same_v<std::variant_alternative_t<I, Event>, T>)
        return I;
    else
        return kind<T, I + 1>();
}

// split_level must skip any number of "[name @ address]" context prefixes, read the level tag that
// follows them and drop only the tag and one following space. The contexts and any further
// indentation stay in the text: "[info]   Duration" keeps two of its three spaces. "panic" is
// folded into Fatal.
TEST(RunnerParse, LevelTagIsSplitOffAfterContextPrefixes) {
    // One input line, with the level and the remaining text that split_level must return for it.
    struct Case {
        const char* line;
        LogLevel level;
        const char* text;
    };
    // The last three cases return the line untouched with Unknown: a tag after other text, a
    // bracket without " @ ", and context prefixes with no level tag after them.
    const Case cases[] = {
        {"[info] Press [q] to stop, [?] for help", LogLevel::Info, "Press [q] to stop, [?] for help"},
        {"[info]   Duration: N/A, start: 0.000000", LogLevel::Info, "  Duration: N/A, start: 0.000000"},
        {"[warning] -vsync is deprecated. Use -fps_mode", LogLevel::Warning, "-vsync is deprecated. Use -fps_mode"},
        {"[rawvideo @ 0x5618a0907b80] [warning] Encoder did not produce proper pts, making some up.",
         LogLevel::Warning, "[rawvideo @ 0x5618a0907b80] Encoder did not produce proper pts, making some up."},
        {"[tls @ 0x1] [https @ 0x2] [error] Connection refused", LogLevel::Error,
         "[tls @ 0x1] [https @ 0x2] Connection refused"},
        {"[error] /nonexistent.mp4: No such file or directory", LogLevel::Error,
         "/nonexistent.mp4: No such file or directory"},
        {"[fatal] Conversion failed!", LogLevel::Fatal, "Conversion failed!"},
        {"[panic] Assertion failed", LogLevel::Fatal, "Assertion failed"},
        // No tag at all, or a bracket that is neither a context nor a level.
        {"plain text [info]", LogLevel::Unknown, "plain text [info]"},
        {"[q] pressed", LogLevel::Unknown, "[q] pressed"},
        {"[h264 @ 0x55] no tag here", LogLevel::Unknown, "[h264 @ 0x55] no tag here"},
    };
    // Streaming the line into each expectation makes a failure name the case it came from.
    for (const auto& c : cases) {
        auto [level, text] = detail::split_level(c.line);
        EXPECT_EQ(level, c.level) << c.line;
        EXPECT_EQ(text, c.text) << c.line;
    }
}

// LineSplitter has to keep a partial line across feed calls and join it with the next chunk. It
// must treat '\r', '\n' and "\r\n" as line ends and emit no empty lines.
TEST(RunnerParse, LinesEndAtCarriageReturnOrLineFeedAndEmptyPiecesVanish) {
    // Progress lines end in '\r' and the next line follows directly; a chunk boundary may
    // fall anywhere, including between '\r' and '\n'.
    const std::vector<std::string> chunks = {"[info] frame=    1 time=00:00:00.00 speed=0x    \r[rawv",
                                             "ideo @ 0x1] [warning] Encoder\n\n[info] a\r", "\n[info] b\r\r\n",
                                             "[info] last without end"};
    // Tracing the chunks: "[rawv" waits in the splitter until the second chunk completes it.
    // "\n\n" yields nothing extra. The "\r" ending chunk two and the "\n" opening chunk three form
    // one line end even though a chunk boundary falls between them. "\r\r\n" closes "[info] b"
    // only once.
    std::vector<std::string> lines;
    LineSplitter splitter;
    // Each piece is copied into a std::string, so the collected lines do not depend on how long
    // the splitter's view stays valid.
    auto add = [&](std::string_view l) { lines.emplace_back(l); };
    for (const auto& c : chunks) splitter.feed(c, add);
    // The last chunk has no line end, so its text stays buffered until finish hands it over.
    splitter.finish(add);
    // Four chunks make five lines, and the progress line keeps its trailing spaces.
    const std::vector<std::string> expected = {"[info] frame=    1 time=00:00:00.00 speed=0x    ",
                                               "[rawvideo @ 0x1] [warning] Encoder", "[info] a", "[info] b",
                                               "[info] last without end"};
    EXPECT_EQ(lines, expected);
}

// parse_progress fills frame, time and speed from a statistics line and returns false for text
// that is not one.
TEST(RunnerParse, ProgressLinesGiveFrameTimeAndSpeed) {
    struct Case {
        const char* text;
        uint32_t frame;
        double time;  // NaN: not readable
        float speed;
    };
    const double nan = std::nan("");
    // Worked values: "01:02:03.52" is 3600 + 120 + 3.52 = 3723.52 s, and the minus sign in
    // "-00:00:00.04" applies to the whole time, giving -0.04. "N/A" gives NaN for time and 0 for
    // speed. A line without "frame=" gives frame 0. Padding after "=" (as in "speed=   0x") is
    // skipped.
    const Case cases[] = {
        {"frame=   12 fps=0.0 q=-0.0 Lsize=    2700kB time=00:00:06.00 bitrate=3686.4kbits/s speed= 117x    ", 12,
         6.0, 117.0f},
        {"frame=  150 fps= 25 q=28.0 size=     455kB time=01:02:03.52 bitrate= 626.3kbits/s speed=2.5x", 150,
         3723.52, 2.5f},
        {"frame=    1 fps=0.0 q=0.0 size=       0kB time=00:00:00.00 bitrate=N/A speed=   0x    ", 1, 0.0, 0.0f},
        {"frame=    0 fps=0.0 q=0.0 size=N/A time=N/A bitrate=N/A speed=N/A", 0, nan, 0.0f},
        {"size=     123kB time=-00:00:00.04 bitrate= 1.0kbits/s speed=1.01x", 0, -0.04, 1.01f},
    };
    for (const auto& c : cases) {
        Progress p;
        // ASSERT ends the test at the first unparsed case, so the field checks never read a
        // Progress that was not filled.
        ASSERT_TRUE(detail::parse_progress(c.text, p)) << c.text;
        EXPECT_EQ(p.frame, c.frame) << c.text;
        // NaN compares unequal even to itself, so a NaN time can only be checked with isnan.
        if (std::isnan(c.time))
            EXPECT_TRUE(std::isnan(p.time)) << c.text;
        else
            EXPECT_DOUBLE_EQ(p.time, c.time) << c.text;
        EXPECT_FLOAT_EQ(p.speed, c.speed) << c.text;
    }
    // Only the return value matters for these lines. They show that "frame" without "=", or
    // "Lsize=" together with "time=", does not make a progress line.
    Progress p;
    for (const char* not_progress : {"video:1350kB audio:0kB subtitle:0kB", "frame rate is 25", "Lsize=1 time=1"})
        EXPECT_FALSE(detail::parse_progress(not_progress, p)) << not_progress;
}

// parse_stream reads what follows "Stream #": the parent and stream numbers, the stream type, the
// codec, the pixel format, the size, and two rates kept apart.
TEST(RunnerParse, StreamLinesGiveTypeCodecPixelFormatSizeAndRate) {
    struct Case {
        const char* text;  // after "Stream #"
        uint32_t parent, index;
        const char *type, *format, *pix_fmt;
        uint32_t width, height;
        // A rate missing from the line is expected as 0.
        double fps, tbr;
    };
    // These cases require the following. A measured 60.01 fps stays apart from the 60 tbr. "tbn"
    // and "q=2-31" never count as rates. With no "fps" the tbr value fills fps, and with no "tbr"
    // the tbr field stays 0. An audio stream leaves the pixel format empty and the size at 0.
    // "1:2" gives parent 1 and stream 2.
    const Case cases[] = {
        {"0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(progressive), 320x240 [SAR 1:1 DAR 4:3], "
         "36 kb/s, 25 fps, 25 tbr, 12800 tbn (default)",
         0, 0, "Video", "h264", "yuv420p", 320, 240, 25, 25},
        // A short MP4's measured average, beside the stream's exact rate.
        {"0:0[0x1](und): Video: h264 (High 4:4:4 Predictive) (avc1 / 0x31637661), yuv444p(progressive), 480x270, "
         "2 kb/s, 60.01 fps, 60 tbr, 15360 tbn (default)",
         0, 0, "Video", "h264", "yuv444p", 480, 270, 60.01, 60},
        {"0:0: Video: h264 (High), yuv420p(progressive), 320x240, 29.97 fps, 29.97 tbr, 1k tbn (default)", 0, 0,
         "Video", "h264", "yuv420p", 320, 240, 29.97, 29.97},
        {"0:0(und): Video: rawvideo (RGB[24] / 0x18424752), rgb24(pc, gbr/unknown/unknown, progressive), 320x240 "
         "[SAR 1:1 DAR 4:3], q=2-31, 3686 kb/s, 2 fps, 2 tbn (default)",
         0, 0, "Video", "rawvideo", "rgb24", 320, 240, 2, 0},
        // No "fps" announced: FFmpeg's rate guess stands in.
        {"0:0: Video: rawvideo (RGB[24] / 0x18424752), rgb24, 1920x1080 [SAR 1:1 DAR 16:9], 29.97 tbr, 1k tbn", 0,
         0, "Video", "rawvideo", "rgb24", 1920, 1080, 29.97, 29.97},
        {"1:2[0x101](und): Audio: aac (LC) ([15][0][0][0] / 0x000F), 44100 Hz, mono, fltp, 71 kb/s", 1, 2, "Audio",
         "aac", "", 0, 0, 0, 0},
        {"0:0: Video: h264, yuv420p(progressive), 320x240 [SAR 1:1 DAR 4:3], q=2-31, 25 fps, 90k tbn (default)", 0,
         0, "Video", "h264", "yuv420p", 320, 240, 25, 0},
    };
    for (const auto& c : cases) {
        StreamInfo s;
        // The ASSERT stops at the first rejected case, because the later fields would be
        // meaningless.
        ASSERT_TRUE(detail::parse_stream(c.text, s)) << c.text;
        EXPECT_EQ(s.parent_index, c.parent) << c.text;
        EXPECT_EQ(s.stream_index, c.index) << c.text;
        EXPECT_EQ(s.type, c.type) << c.text;
        EXPECT_EQ(s.format, c.format) << c.text;
        EXPECT_EQ(s.pix_fmt, c.pix_fmt) << c.text;
        EXPECT_EQ(s.width, c.width) << c.text;
        EXPECT_EQ(s.height, c.height) << c.text;
        EXPECT_DOUBLE_EQ(s.fps, c.fps) << c.text;
        EXPECT_DOUBLE_EQ(s.tbr, c.tbr) << c.text;
    }
    // A mapping line starts with the same "0:0" pair but has no stream type, so parse_stream must
    // refuse it.
    StreamInfo s;
    EXPECT_FALSE(detail::parse_stream("0:0 -> #0:0 (h264 (native) -> rawvideo (native))", s));
}

// A whole report as FFmpeg 5.1 writes it: each line must become the right kind, with
// stream lines told apart by the section they stand in.
TEST(RunnerParse, ReportLinesBecomeOneEventEachBySection) {
    // The parser must track sections. "Input #" opens an input, and the "Stream #" lines under it
    // become input streams. "Stream mapping:" turns the following indented stream line into a
    // mapping. "Output #" switches to output streams. After the progress line, a "Stream #" line
    // is a plain log line again. "Duration: N/A" has no usable duration, so it stays a log line.
    const std::vector<std::string> lines = {
        "[info] ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2026 the FFmpeg developers",
        "[info]   built with gcc 12 (Debian 12.2.0-14+deb12u1)",
        "[info]   configuration: --prefix=/usr --enable-gpl",
        "[info]   libavutil      57. 28.100 / 57. 28.100",
        "[info] Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '/tmp/a b.mp4':",
        "[info]   Metadata:",
        "[info]     major_brand     : isom",
        "[info]   Duration: 00:00:06.00, start: 0.000000, bitrate: 114 kb/s",
        "[info]   Stream #0:0[0x1](und): Video: h264 (High), yuv420p(progressive), 320x240, 25 fps, 25 tbr",
        "[info] Input #1, lavfi, from 'testsrc':",
        "[info]   Duration: N/A, start: 0.000000, bitrate: N/A",
        "[info]   Stream #1:0: Video: rawvideo (RGB[24] / 0x18424752), rgb24, 320x240, 25 tbr, 25 tbn",
        "[info] Stream mapping:",
        "[info]   Stream #0:0 -> #0:0 (h264 (native) -> rawvideo (native))",
        "[info] Press [q] to stop, [?] for help",
        "[libx264 @ 0x5602b2560a80] [info] using SAR=1/1",
        "[info] Output #0, rawvideo, to 'pipe:':",
        "[info]   Metadata:",
        "[info]   Stream #0:0(und): Video: rawvideo (RGB[24] / 0x18424752), rgb24(progressive), 320x240, 2 fps, 2 tbn",
        "[info] frame=    6 fps=0.0 q=-0.0 Lsize=    1350kB time=00:00:03.00 bitrate=3686.4kbits/s speed= 281x    ",
        "[info]   Stream #0:0: not in any report any more",
        "[error] Error while decoding stream #0:0: Invalid data found when processing input",
    };
    // One parser keeps the section state between calls, so the lines must reach it in order.
    LogParser parser;
    std::vector<Event> events;
    // parse yields exactly one Event for every line, and the size check relies on that.
    for (const auto& l : lines) events.push_back(parser.parse(l));
    ASSERT_EQ(events.size(), lines.size());

    // Variant indices are looked up by type, so the expected table reads as kinds and not as bare
    // numbers.
    const size_t version_k = kind<ParsedVersion>(), config_k = kind<ParsedConfiguration>(),
                 input_k = kind<ParsedInput>(), duration_k = kind<ParsedDuration>(),
                 in_stream_k = kind<ParsedInputStream>(), mapping_k = kind<ParsedStreamMapping>(),
                 output_k = kind<ParsedOutput>(), out_stream_k = kind<ParsedOutputStream>(),
                 progress_k = kind<Progress>(), log_k = kind<LogLine>();
    // Entry 10 is the "Duration: N/A" line of Input #1, which is expected as a plain log line.
    const std::vector<size_t> kinds = {
        version_k, log_k,   config_k,     log_k,   input_k,  log_k,       log_k,      duration_k,
        in_stream_k, input_k, log_k /* Duration: N/A */, in_stream_k, mapping_k, mapping_k, log_k, log_k,
        output_k,  log_k,   out_stream_k, progress_k, log_k, log_k};
    ASSERT_EQ(kinds.size(), lines.size());
    // index() is the active alternative of the variant, compared with the expected kind for the
    // same line.
    for (size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(events[i].index(), kinds[i]) << lines[i];

    auto& version = std::get<ParsedVersion>(events[0]);
    EXPECT_EQ(version.version, "5.1.9-0+deb12u1");
    EXPECT_EQ(version.raw, lines[0]);
    auto& config = std::get<ParsedConfiguration>(events[2]);
    EXPECT_EQ(config.configuration, "--prefix=/usr --enable-gpl");
    EXPECT_EQ(config.raw, lines[2]);
    // The URL loses its quotes and the closing colon but keeps its space, and the format keeps its
    // commas.
    auto& input = std::get<ParsedInput>(events[4]);
    EXPECT_EQ(input.index, 0u);
    EXPECT_EQ(input.format, "mov,mp4,m4a,3gp,3g2,mj2");
    EXPECT_EQ(input.url, "/tmp/a b.mp4");
    // "00:00:06.00" gives 6.0 s, attributed to input 0, the most recent "Input #" header.
    auto& duration = std::get<ParsedDuration>(events[7]);
    EXPECT_EQ(duration.input_index, 0u);
    EXPECT_DOUBLE_EQ(duration.duration, 6.0);
    EXPECT_EQ(duration.raw, lines[7]);
    // The stream under "Input #1" takes its parent from "1:0", which is 1.
    EXPECT_EQ(std::get<ParsedInputStream>(events[11]).stream.parent_index, 1u);
    // The mapping text loses the level tag and the indentation, while raw keeps the line as
    // received.
    EXPECT_EQ(std::get<ParsedStreamMapping>(events[13]).text,
              "Stream #0:0 -> #0:0 (h264 (native) -> rawvideo (native))");
    EXPECT_EQ(std::get<ParsedStreamMapping>(events[13]).raw, lines[13]);
    // Only the level tag between the context and the message is removed, and the libx264 context
    // stays.
    EXPECT_EQ(std::get<LogLine>(events[15]).text, "[libx264 @ 0x5602b2560a80] using SAR=1/1");
    auto& output = std::get<ParsedOutput>(events[16]);
    EXPECT_EQ(output.format, "rawvideo");
    EXPECT_EQ(output.url, "pipe:");
    EXPECT_EQ(std::get<ParsedOutputStream>(events[18]).stream.pix_fmt, "rgb24");
    // "time=00:00:03.00" gives 3.0 s, and raw keeps the whole statistics line.
    auto& progress = std::get<Progress>(events[19]);
    EXPECT_EQ(progress.raw, lines[19]);
    EXPECT_DOUBLE_EQ(progress.time, 3.0);
    auto& error = std::get<LogLine>(events[21]);
    EXPECT_EQ(error.level, LogLevel::Error);
    EXPECT_EQ(error.text, "Error while decoding stream #0:0: Invalid data found when processing input");
    // The raw line is FFmpeg's whole line, level tag included.
    EXPECT_EQ(error.raw, lines[21]);
    auto& context = std::get<LogLine>(events[15]);
    EXPECT_EQ(context.raw, lines[15]);
}

// A newline inside a quoted name splits the header into several lines at the LineSplitter. Only
// the first of them carries "[info]", and the parser has to join them back into one header.
TEST(RunnerParse, LineBreaksInsideAQuotedNameKeepTheReportTogether) {
    // FFmpeg writes an input's or output's name as it is, line breaks included; only the
    // header's first piece carries the level tag.
    struct Case {
        std::string header;  // with the name in it
        std::string url;     // as the event reports it
    };
    // The third name contains text shaped like a Duration line. It must stay part of the URL and
    // must not become a second ParsedDuration with 24 s.
    const Case cases[] = {
        {"Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '/v/line\nbreak.mp4':", "/v/line\nbreak.mp4"},
        {"Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '/v/a\nb\nc\nd.mp4':", "/v/a\nb\nc\nd.mp4"},
        {"Input #0, matroska,webm, from '/v/fake\n  Duration: 00:00:24.00, start: 0.000000\n':",
         "/v/fake\n  Duration: 00:00:24.00, start: 0.000000\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        // The header is followed by a real 20 s Duration line and a stream line, each with its
        // level tag.
        const std::string text = "[info] " + c.header + "\n[info]   Duration: 00:00:20.00, start: 0.000000, bitrate: 5 kb/s\n" +
                                 "[info]   Stream #0:0: Video: h264 (High), yuv420p(progressive), 320x240, 25 fps\n";
        LineSplitter splitter;
        LogParser parser;
        std::vector<Event> events;
        // finish is not needed here, because the text ends with '\n' and every line has been
        // emitted.
        splitter.feed(text, [&](std::string_view line) { events.push_back(parser.parse(line)); });
        std::vector<const ParsedInput*> inputs;
        std::vector<const ParsedDuration*> durations;
        for (const auto& e : events) {
            if (auto* in = std::get_if<ParsedInput>(&e)) inputs.push_back(in);
            if (auto* d = std::get_if<ParsedDuration>(&e)) durations.push_back(d);
        }
        // However many pieces the header was split into, they must give a single ParsedInput whose
        // URL has the newlines restored.
        ASSERT_EQ(inputs.size(), 1u);
        EXPECT_EQ(inputs[0]->url, c.url);
        ASSERT_EQ(durations.size(), 1u);
        // The duration must be the real 20 s line, not the 24 s text inside the name.
        EXPECT_DOUBLE_EQ(durations[0]->duration, 20.0);
        // The last line still counts as an input stream, so the section survived the multi-line
        // header.
        EXPECT_TRUE(std::holds_alternative<ParsedInputStream>(events.back()));
    }

    // A header whose quote never closes gives up within a path's length: later reports parse.
    LogParser parser;
    (void)parser.parse("[info] Input #0, mov, from '/v/open");
    // Three hundred short lines without a closing quote must be enough for the parser to stop
    // joining, so that a new header is read on its own.
    for (int i = 0; i < 300; ++i) (void)parser.parse("x");
    EXPECT_TRUE(std::holds_alternative<ParsedInput>(parser.parse("[info] Input #1, mov, from '/v/b.mp4':")));
    EXPECT_TRUE(std::holds_alternative<ParsedDuration>(parser.parse("[info]   Duration: 00:00:02.00, start: 0")));
}

// debug_string writes one line that starts with the kind's name.
TEST(RunnerParse, DebugStringIsOneLineNamingTheKind) {
    // The newline in the text is escaped as "\n", so the output stays on one line. The OutputFrame
    // values are output 0, 2x2, rgb24, 12 bytes, frame 7 and 3.5 s, and only the byte count of its
    // data is printed. An empty Done{} is read as exit status 0, and signal 9 is printed with its
    // name.
    const std::vector<std::pair<Event, std::string>> cases = {
        {LogLine{LogLevel::Warning, "two\nlines"}, "LogLine { level: warning, text: \"two\\nlines\" }"},
        {OutputFrame{0, 2, 2, "rgb24", std::vector<uint8_t>(12), 7, 3.5f},
         "OutputFrame { output: 0, 2x2 rgb24, frame_num: 7, timestamp: 3.5, data: 12 bytes }"},
        {OutputChunk{std::vector<uint8_t>(188)}, "OutputChunk { data: 188 bytes }"},
        {ParsedDuration{"  Duration: 00:00:47.30", 0, 47.3}, "ParsedDuration { input: 0, duration: 47.3 }"},
        {Done{}, "Done { ffmpeg exited with status 0 }"},
        {Done{{.code = 0, .signal = 9}}, "Done { ffmpeg was killed by signal 9 (Killed) }"},
    };
    for (const auto& [event, expected] : cases) EXPECT_EQ(debug_string(event), expected);
}

}  // namespace
}  // namespace zelvane::ffmpeg
