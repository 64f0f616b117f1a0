/*
 * Tests how FFmpeg output reaches the terminal window: log delivers a line only to a window
 * labelled "terminal", get_log_msg picks the text each FFmpeg event kind logs, and
 * start_ffmpeg_job logs a start line and the quoted command before FFmpeg's own lines.
 * RecordingSink is built with a set of open window labels and records every delivery, and
 * terminal_lines reads back the text logged there. The job tests run the real executable that
 * get_ffmpeg_exe finds, so they need the build to place FFmpeg in ZELVANE_BIN_DIR.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/ffmpeg.hpp"
#include "app/terminal.hpp"
#include "core/error.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/recording_sink.hpp"

using zelvane::testing::RecordingSink;
namespace ff = zelvane::ffmpeg;

TEST(TerminalLog, ReachesOnlyTheTerminalWindow) {
    // With both "main" and "terminal" open, exactly one delivery is expected, so log never
    // broadcasts to every window.
    RecordingSink sink({"main", "terminal"});
    zelvane::app::log(sink, "[clip] start: 5s");
    auto got = sink.deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].label, "terminal");
    EXPECT_EQ(got[0].event, "log");
    EXPECT_EQ(got[0].payload, nlohmann::json("[clip] start: 5s"));

    // With no terminal window open the line is dropped silently rather than sent elsewhere or
    // reported as an error.
    RecordingSink closed({"main"});
    zelvane::app::log(closed, "dropped");
    EXPECT_TRUE(closed.deliveries().empty());
}

TEST(TerminalLog, UndecodableBytesStillMakeAJsonString) {
    RecordingSink sink({"terminal"});
    // A Latin-1 file name as FFmpeg echoes it, next to valid multi-byte text.
    zelvane::app::log(sink, "Input #0, from 'caf\xe9.mp4' \xF0\x9F\x91\x8D \xed\xa0\x80");
    // The line must still arrive as one JSON string, so bytes that are not valid text cannot make
    // the payload fail to build.
    auto lines = sink.terminal_lines();
    ASSERT_EQ(lines.size(), 1u);
    // The valid multi-byte sequence is expected unchanged; only the bytes around it differ from
    // the input.
    EXPECT_EQ(lines[0], "Input #0, from 'caf\xEF\xBF\xBD.mp4' \xF0\x9F\x91\x8D \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(FfmpegTools, LogTextOfEveryEventKind) {
    struct Case {
        ff::Event event;
        std::optional<std::string> text;
    };
    // Every event that comes from a printed line logs that raw line, while runner errors, the end
    // marker, frames, chunks and Done log nothing (nullopt).
    const Case cases[] = {
        {ff::ParsedVersion{"ffmpeg version 5.1.6", "5.1.6"}, "ffmpeg version 5.1.6"},
        {ff::ParsedConfiguration{"  configuration: --enable-gpl", "--enable-gpl"}, "  configuration: --enable-gpl"},
        {ff::ParsedStreamMapping{"Stream mapping:", "  Stream #0:0 -> #0:0 (copy)"}, "  Stream #0:0 -> #0:0 (copy)"},
        {ff::ParsedInput{"Input #0, mov, from 'a.mp4':", 0, "mov", "a.mp4"}, "Input #0, mov, from 'a.mp4':"},
        {ff::ParsedOutput{"Output #0, mp4, to 'b.mp4':", 0, "mp4", "b.mp4"}, "Output #0, mp4, to 'b.mp4':"},
        {ff::ParsedInputStream{"  Stream #0:0: Video: h264", {}}, "  Stream #0:0: Video: h264"},
        {ff::ParsedOutputStream{"  Stream #0:1: Audio: aac", {}}, "  Stream #0:1: Audio: aac"},
        {ff::ParsedDuration{"  Duration: 00:00:10.00, start: 0", 0, 10.0}, "  Duration: 00:00:10.00, start: 0"},
        {ff::LogLine{ff::LogLevel::Info, "Press [q] to stop"}, "Press [q] to stop"},
        {ff::LogLine{ff::LogLevel::Error, "a.mp4: No such file or directory"}, "a.mp4: No such file or directory"},
        {ff::LogLine{ff::LogLevel::Unknown, "raw"}, "raw"},
        // A parsed line is logged as FFmpeg printed it, level tag included.
        {ff::LogLine{ff::LogLevel::Error, "a.mp4: No such file", "[error] a.mp4: No such file"},
         "[error] a.mp4: No such file"},
        {ff::Progress{"frame=  25 fps=0.0 time=00:00:01.00 speed=2.5x", 25, 0, 1.0, 2.5f},
         "frame=  25 fps=0.0 time=00:00:01.00 speed=2.5x"},
        {ff::EndOfLog{}, std::nullopt},
        {ff::ErrorEvent{"runner failed"}, std::nullopt},
        {ff::OutputFrame{0, 2, 2, "rgb24", std::vector<uint8_t>(12), 0, 0}, std::nullopt},
        {ff::OutputChunk{{1, 2, 3}}, std::nullopt},
        {ff::Done{}, std::nullopt},
    };
    // debug_string names the failing event, since a mismatch alone would not say which case it
    // was.
    for (const auto& c : cases) EXPECT_EQ(zelvane::app::get_log_msg(c.event), c.text) << ff::debug_string(c.event);
}

TEST(FfmpegTools, ExecutableBesideTheProgram) {
    // Test programs live in the build's bin folder, where the build links FFmpeg.
    auto beside = std::filesystem::path(ZELVANE_BIN_DIR) / "ffmpeg";
    ASSERT_TRUE(std::filesystem::exists(beside)) << "the build places FFmpeg at " << beside;
    EXPECT_EQ(std::filesystem::path(zelvane::app::get_ffmpeg_exe()), beside);
}

TEST(FfmpegTools, JobLogsItsCommandThenFfmpegsOwnLines) {
    RecordingSink sink({"terminal"});
    const std::string exe = zelvane::app::get_ffmpeg_exe();
    // Spaces, double quotes and a backslash in one argument check how the logged command quotes
    // and escapes each argument.
    const std::string input = "/nonexistent/a \"b\" \\c.mp4";
    ff::Command command(exe);
    command.hide_banner();
    command.args({"-i", input});

    auto job = zelvane::app::start_ffmpeg_job(std::move(command), sink);
    // On failure the error's message is printed, so a start problem is not mistaken for a logging
    // problem.
    ASSERT_TRUE(job) << job.error().message();
    zelvane::app::drain_ffmpeg_job(*job);

    auto lines = sink.terminal_lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[ui] Starting job");
    // The job always puts "-loglevel level+info" before the caller's arguments, and each argument
    // is quoted with its inner quotes and backslashes escaped.
    EXPECT_EQ(lines[1], "$ " + zelvane::quote_debug(exe) +
                            R"( "-loglevel" "level+info" "-hide_banner" "-i" "/nonexistent/a \"b\" \\c.mp4")");
    // FFmpeg's own error-level line about the input is logged with its level tag (the
    // terminal colours lines by it); runner errors and the end-of-log marker have no text,
    // so every later line came from FFmpeg.
    bool reported = false;
    // Indexes 0 and 1 are the job's own start and command lines, so the search begins at 2.
    for (size_t i = 2; i < lines.size(); ++i)
        reported = reported || (lines[i].starts_with("[error] ") && lines[i].find(input) != std::string::npos &&
                                lines[i].find("No such file or directory") != std::string::npos);
    EXPECT_TRUE(reported) << ::testing::PrintToString(lines);
}

TEST(FfmpegTools, MissingExecutableIsAnErrorAfterTheCommandLine) {
    RecordingSink sink({"terminal"});
    // The space in the directory name checks that quoting also applies to the executable.
    auto job = zelvane::app::start_ffmpeg_job(ff::Command("/nonexistent dir/ffmpeg"), sink);
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().message(), "could not start FFmpeg (/nonexistent dir/ffmpeg): No such file or directory");
    auto lines = sink.terminal_lines();
    // Both lines are logged before the start fails, so the terminal shows what was attempted.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[ui] Starting job");
    // Even with no arguments given, the log-level pair is added.
    EXPECT_EQ(lines[1], R"($ "/nonexistent dir/ffmpeg" "-loglevel" "level+info")");
}
