/*
 * Tests that clip and concat build their FFmpeg argument lists, cut and join a generated video,
 * and log to a recording sink in a fixed order. Each run writes to a hidden name ending
 * ".partial.mp4" next to the output and publishes it under the wanted name, or under a "-2" name
 * if that one is taken. The failure test runs each case with a file size limit and SIGXFSZ
 * ignored, then restores both before checking anything. After a failure it checks the error text,
 * that the last logged line repeats it, that no older file was replaced and that no ".partial"
 * file is left. The last test runs two clips at once on a two-thread pool that shares one sink.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <set>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/commands/clip.hpp"
#include "app/commands/concat.hpp"
#include "app/commands/publish.hpp"
#include "core/error.hpp"
#include "platform/task_pool.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/recording_sink.hpp"

namespace fs = std::filesystem;
using zelvane::app::ClipRequest;
using zelvane::app::ConcatRequest;
using zelvane::testing::expect_stream_copy_cut;
using zelvane::testing::files_in;
using zelvane::testing::RecordingSink;

namespace {

// Added to the end of every success line the tests compare; the leading space keeps it apart from
// the path before it.
const std::string kThumbsUp = " \xF0\x9F\x91\x8D";

// 10 s of 25 fps test pattern with a sine tone; every video frame is a keyframe.
fs::path keyframe_video() {
    // "-g 1" makes each frame a keyframe, so a stream-copy cut can start at any requested second,
    // and "-shortest" stops both streams at the 10 s that the range checks below rely on.
    return zelvane::testing::make_fixture(
        "keyframes_10s.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=10", "-f", "lavfi", "-i",
                              "sine=frequency=440:sample_rate=44100:duration=10", "-c:v", "libx264", "-g", "1",
                              "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
}

// A fresh folder whose name needs quoting in any shell.
fs::path scratch(const std::string& test) {
    // Removed and created again so that files left by an earlier run can neither satisfy nor break
    // the directory checks.
    auto dir = zelvane::testing::fixture_dir() / ("clip out " + test + " 'q' \"dq\"");
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Only the argument list is compared, so the executable passed here never shows up in the results.
std::vector<std::string> args(const ClipRequest& r) {
    return zelvane::app::clip_command(r, "ffmpeg").arguments();
}

}  // namespace

TEST(ClipCommand, ArgumentLists) {
    using V = std::vector<std::string>;
    EXPECT_EQ(args({"in.mp4", 10.5, 20, "out.mp4"}),
              (V{"-loglevel", "level+info", "-hide_banner", "-hwaccel", "auto", "-ss", "10.5", "-i", "in.mp4", "-t", "9.5",
                 "-c", "copy", "-avoid_negative_ts", "1", "-map", "0", "-ignore_unknown", "-y", "out.mp4"}));

    struct Case {
        double start, end;
        const char* ss;
        const char* t;
    };
    // Lengths are printed as the shortest text that reads back to the same double, so 0.3 - 0.1
    // shows as 0.19999999999999998. Equal ends give "0" and a reversed range gives "-2", because
    // building the command does not judge the range.
    const Case cases[] = {{0, 4, "0", "4"}, {3, 3.25, "3", "0.25"}, {5, 12, "5", "7"},
                          {0.1, 0.3, "0.1", "0.19999999999999998"}, {7, 7, "7", "0"}, {8, 6, "8", "-2"}};
    for (const auto& c : cases) {
        auto a = args({"in.mp4", c.start, c.end, "out.mp4"});
        // With the fixed 20-element layout, index 6 follows "-ss" and index 10 follows "-t".
        ASSERT_EQ(a.size(), 20u);
        EXPECT_EQ(a[6], c.ss) << c.start;
        EXPECT_EQ(a[10], c.t) << c.start << " " << c.end;
    }

    // Concat takes "-safe 0" and the list as its input and has no "-avoid_negative_ts". The
    // executable given here is kept as it is and is not part of the arguments.
    auto concat = zelvane::app::concat_command({"/tmp/list.txt", "/tmp/out.mp4"}, "/opt/z/ffmpeg");
    EXPECT_EQ(concat.exe(), "/opt/z/ffmpeg");
    EXPECT_EQ(concat.arguments(),
              (V{"-loglevel", "level+info", "-hide_banner", "-hwaccel", "auto", "-safe", "0", "-f", "concat", "-i",
                 "/tmp/list.txt", "-c", "copy", "-map", "0", "-ignore_unknown", "-y", "/tmp/out.mp4"}));
}

// The wanted name already exists, so the cut must come out as "-2" and leave the older file's
// bytes untouched. The range 2.5 to 6 gives a 3.5 s result.
TEST(ClipCommand, CutsTheRangeWithEveryStreamAndLogsInOrder) {
    auto dir = scratch("range");
    auto input = dir / "in put 'x'.mp4";
    fs::copy_file(keyframe_video(), input);
    auto wanted = dir / "cut \"one\".mp4";
    auto output = dir / "cut \"one\"-2.mp4";
    const std::string older = "an older file that is kept";
    // Filler text that is later compared byte for byte to show the file was not overwritten.
    std::ofstream(wanted) << older;

    RecordingSink sink({"main", "terminal"});
    auto r = zelvane::app::clip({input.string(), 2.5, 6, wanted.string()}, sink);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, output.string());
    expect_stream_copy_cut(output, 3.5);
    std::ifstream kept_in(wanted);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept_in), {}), older);

    auto lines = sink.terminal_lines();
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], "[clip] input_path: " + input.string());
    EXPECT_EQ(lines[1], "[clip] start: 2.5s");
    EXPECT_EQ(lines[2], "[clip] end: 6s");
    EXPECT_EQ(lines[3], "[clip] output_path: " + wanted.string());
    EXPECT_EQ(lines[4], "[ui] Starting job");
    // FFmpeg writes a hidden name beside the output (see StagedFile), published when it succeeded.
    std::string prefix = zelvane::app::command_line(
        zelvane::app::clip_command({input.string(), 2.5, 6, "OUT"}, zelvane::app::get_ffmpeg_exe()));
    // Strips the quoted placeholder so the prefix ends where the target path begins. Because the
    // real target is a randomised hidden name, only the first 10 characters of its quoted form are
    // compared.
    prefix.resize(prefix.size() - std::string("\"OUT\"").size());
    EXPECT_TRUE(lines[5].starts_with(prefix + zelvane::quote_debug((dir / ".cut \"one\".").string()).substr(0, 10)))
        << lines[5];
    EXPECT_TRUE(lines[5].ends_with(".partial.mp4\"")) << lines[5];
    EXPECT_TRUE(lines[5].starts_with("$ " + zelvane::quote_debug(zelvane::app::get_ffmpeg_exe()) + " \"-loglevel\""));
    // After a successful publish no staging file may remain in the folder.
    for (const auto& name : files_in(dir)) EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
    // FFmpeg's own lines sit between the command line and the closing line.
    bool output_announced = false;
    // Scans from the line after the command line up to, but not including, the last line for
    // FFmpeg's output header, which shows that FFmpeg's log lines reach the terminal channel with
    // an "[info]" tag.
    for (size_t i = 6; i + 1 < lines.size(); ++i)
        output_announced = output_announced || lines[i].starts_with("[info] Output #0");
    EXPECT_TRUE(output_announced) << ::testing::PrintToString(lines);
    ASSERT_GE(lines.size(), 2u);
    // The line before last reports the rename from the taken name to the "-2" name.
    EXPECT_EQ(lines[lines.size() - 2], "[clip] " + wanted.string() + " exists already, written as " + output.string());
    EXPECT_EQ(lines.back(), "[ui] Clip saved to " + output.string() + kThumbsUp);
}

// The sink has only a "main" channel, so no delivery of any kind is expected, not even on "main".
TEST(ClipCommand, WithoutTerminalNothingIsLogged) {
    auto dir = scratch("silent");
    auto output = dir / "cut.mp4";
    RecordingSink sink({"main"});
    auto r = zelvane::app::clip({keyframe_video().string(), 0, 2, output.string()}, sink);
    ASSERT_TRUE(r) << r.error().message();
    expect_stream_copy_cut(output, 2);
    EXPECT_TRUE(sink.deliveries().empty());
}

// Every way an export can fail names the file, logs no saved line, and leaves nothing
// under the final name (an older file there stays as it was) and no temporary file.
TEST(ClipCommand, FailuresNameTheFileAndLeaveNoPartialFile) {
    auto dir = scratch("failures");
    auto input = keyframe_video().string();
    const std::string older = "the previous export";
    struct Case {
        const char* name;
        std::string input;
        double start, end;
        fs::path output;
        std::string error;        // the whole message, or
        std::string error_start;  // its beginning
        // RLIM_INFINITY means no size limit, so only cases that set a value are limited.
        rlim_t file_size_limit = RLIM_INFINITY;
    };
    // The size of the 8-second cut less a little: its media fits, its index does not.
    RecordingSink quiet({"main"});
    auto whole = zelvane::app::clip({input, 0, 8, (dir / "whole.mp4").string()}, quiet);
    ASSERT_TRUE(whole) << whole.error().message();
    // The probe export is made with no limit and measured; setting the limit 200 bytes below its
    // size lets the media through but not the trailer written at the end.
    const rlim_t trailer_limit = fs::file_size(*whole) - 200;
    // Removed so the folder holds only what the cases create.
    fs::remove(*whole);
    // The first two messages have no "Could not write" prefix. A start of exactly 10 s on the 10 s
    // input already counts as past the end. The last three cases reach the input through its own
    // name, a symlink and a hard link given with a "." step, and each message names the real input
    // path.
    const Case cases[] = {
        {"missing folder", input, 1, 2, dir / "no such folder" / "a.mp4",
         "The folder " + (dir / "no such folder").string() + " does not exist", ""},
        {"input moved away", (dir / "moved.mp4").string(), 1, 2, dir / "b.mp4",
         "The input " + (dir / "moved.mp4").string() + " does not exist", ""},
        {"range past the end", input, 12, 15, dir / "c.mp4",
         "Could not write " + (dir / "c.mp4").string() + ": the range 12s to 15s lies past the end of " + input + " (10s)", ""},
        {"range starting at the end", input, 10, 12, dir / "c-end.mp4",
         "Could not write " + (dir / "c-end.mp4").string() + ": the range 10s to 12s lies past the end of " + input + " (10s)", ""},
        // A full disk: writes fail part way through (EFBIG here, ENOSPC on a real disk).
        {"disk full", input, 0, 8, dir / "d.mp4", "", "Could not write " + (dir / "d.mp4").string() + ": ", 20000},
        // Only the trailer does not fit: FFmpeg says so and still exits with status 0.
        {"disk full at the trailer", input, 0, 8, dir / "e.mp4",
         "Could not write " + (dir / "e.mp4").string() + ": Error writing trailer of " + (dir / "e.mp4").string() +
             ": File too large", "", trailer_limit},
        {"output is the input", (dir / "source.mp4").string(), 1, 2, dir / "source.mp4",
         "Could not write " + (dir / "source.mp4").string() + ": it is the input " + (dir / "source.mp4").string() +
             " itself; choose another name or folder", ""},
        {"output is the input through a link", (dir / "source.mp4").string(), 1, 2, dir / "link.mp4",
         "Could not write " + (dir / "link.mp4").string() + ": it is the input " + (dir / "source.mp4").string() +
             " itself; choose another name or folder", ""},
        {"output is the input by another path", (dir / "source.mp4").string(), 1, 2, dir / "." / "hard.mp4",
         "Could not write " + (dir / "." / "hard.mp4").string() + ": it is the input " + (dir / "source.mp4").string() +
             " itself; choose another name or folder", ""},
    };
    // These exist only after the cases are built; link.mp4 and hard.mp4 both resolve to
    // source.mp4, so writing to either would destroy the input.
    fs::copy_file(input, dir / "source.mp4");
    fs::create_symlink(dir / "source.mp4", dir / "link.mp4");
    fs::create_hard_link(dir / "source.mp4", dir / "hard.mp4");
    const auto source_size = fs::file_size(dir / "source.mp4");
    std::error_code ec_ignored;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The error_code overload returns false instead of throwing when the path or its folder is
        // missing, as in the first case.
        const bool is_source = fs::equivalent(c.output, dir / "source.mp4", ec_ignored);
        // Older content is placed only where the folder exists and the name is not the input,
        // since writing it there would replace the source.
        if (fs::exists(c.output.parent_path()) && !is_source) std::ofstream(c.output) << older;
        RecordingSink sink({"terminal"});
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        // Past RLIMIT_FSIZE the default action of SIGXFSZ ends the process. An ignored signal
        // stays ignored across exec, so in FFmpeg too the write fails with EFBIG instead.
        auto previous = std::signal(SIGXFSZ, SIG_IGN);  // inherited by FFmpeg: writes fail instead
        // Only the soft limit changes; the hard limit is kept so the saved values can be set back.
        rlimit limited{c.file_size_limit, saved.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limited);
        auto r = zelvane::app::clip({c.input, c.start, c.end, c.output.string()}, sink);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);

        ASSERT_FALSE(r);
        if (!c.error.empty()) {
            EXPECT_EQ(r.error().message(), c.error);
        } else {
            EXPECT_TRUE(r.error().message().starts_with(c.error_start)) << r.error().message();
        }
        auto lines = sink.terminal_lines();
        ASSERT_FALSE(lines.empty());
        // The closing line is the error message with the "[clip]" tag.
        EXPECT_EQ(lines.back(), "[clip] " + r.error().message());
        for (const auto& line : lines) EXPECT_FALSE(line.starts_with("[ui] Clip saved")) << line;
        // An unchanged size for the input shows that neither the file nor its link aliases were
        // truncated.
        if (is_source) {
            EXPECT_EQ(fs::file_size(c.output), source_size);
        } else if (fs::exists(c.output.parent_path())) {
            std::ifstream in(c.output);
            std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(kept, older);
        }
    }
    // Checked once after all cases, so a staging file left by any one of them is caught.
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();
}

// The list names a part that does not exist. The error must begin with the output path and mention
// the missing part, and only the list may remain in the folder: no output and no staging file.
TEST(ConcatCommand, AMissingPartFailsAndWritesNothing) {
    auto dir = scratch("concat-missing");
    auto list = dir / "list.txt";
    std::ofstream(list) << "file 'gone.mp4'";  // relative to the list's folder
    auto output = dir / "montage.mp4";
    RecordingSink sink({"terminal"});
    auto r = zelvane::app::concat({list.string(), output.string()}, sink);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("Could not write " + output.string() + ": ")) << r.error().message();
    EXPECT_NE(r.error().message().find("gone.mp4"), std::string::npos) << r.error().message();
    EXPECT_EQ(sink.terminal_lines().back(), "[concat] " + r.error().message());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "only the list is left";
}

// A path that cannot be started yields the spawn error without the "Could not write" prefix. Clip
// logs exactly six lines (four request fields, the start line and the command line) and concat
// logs four, with no closing line after either. The relative "out.mp4" is checked to be absent in
// the working directory.
TEST(ClipCommand, MissingFfmpegRejectsWithoutASuccessLine) {
    const std::string exe = "/nonexistent dir/ffmpeg";
    const std::string error = "could not start FFmpeg (/nonexistent dir/ffmpeg): No such file or directory";

    RecordingSink clip_sink({"terminal"});
    auto clipped = zelvane::app::clip({keyframe_video().string(), 1, 2, "out.mp4"}, clip_sink, exe);
    ASSERT_FALSE(clipped);
    EXPECT_EQ(clipped.error().message(), error);
    auto lines = clip_sink.terminal_lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[3], "[clip] output_path: out.mp4");
    EXPECT_FALSE(fs::exists("out.mp4"));
    EXPECT_EQ(lines[4], "[ui] Starting job");
    EXPECT_TRUE(lines[5].starts_with("$ \"/nonexistent dir/ffmpeg\" ")) << lines[5];

    RecordingSink concat_sink({"terminal"});
    auto joined = zelvane::app::concat({"list.txt", "out.mp4"}, concat_sink, exe);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().message(), error);
    lines = concat_sink.terminal_lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[concat] files_list_path: list.txt");
    EXPECT_EQ(lines[1], "[concat] output_path: out.mp4");
    EXPECT_EQ(lines[2], "[ui] Starting job");
    EXPECT_TRUE(lines[3].starts_with("$ \"/nonexistent dir/ffmpeg\" ")) << lines[3];
}

// Cuts of 1 to 3 s and 6 to 7.5 s are joined, so the result should last 2 + 1.5 = 3.5 s.
TEST(ConcatCommand, JoinsTheListedParts) {
    auto dir = scratch("concat");
    RecordingSink quiet({"main"});
    auto first = dir / "part one.mp4";
    auto second = dir / "part two.mp4";
    ASSERT_TRUE(zelvane::app::clip({keyframe_video().string(), 1, 3, first.string()}, quiet));
    ASSERT_TRUE(zelvane::app::clip({keyframe_video().string(), 6, 7.5, second.string()}, quiet));

    auto list = dir / "files list.txt";
    // The concat script quotes with single quotes; a quote inside is written '\''.
    auto quoted = [](const fs::path& p) {
        std::string out = "'";
        for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    };
    std::ofstream(list) << "file " << quoted(first) << "\nfile " << quoted(second) << "\n";
    auto output = dir / "montage.mp4";

    RecordingSink sink({"terminal"});
    auto r = zelvane::app::concat({list.string(), output.string()}, sink);
    ASSERT_TRUE(r) << r.error().message();
    expect_stream_copy_cut(output, 3.5);

    auto lines = sink.terminal_lines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "[concat] files_list_path: " + list.string());
    EXPECT_EQ(lines[1], "[concat] output_path: " + output.string());
    EXPECT_EQ(lines[2], "[ui] Starting job");
    std::string expected = zelvane::app::command_line(
        zelvane::app::concat_command({list.string(), "OUT"}, zelvane::app::get_ffmpeg_exe()));
    // Unlike the clip test, the space before the placeholder is cut too, so the expected prefix
    // ends just before the separator.
    expected.resize(expected.size() - std::string(" \"OUT\"").size());
    EXPECT_TRUE(lines[3].starts_with(expected)) << lines[3];
    EXPECT_TRUE(lines[3].ends_with(".partial.mp4\"")) << lines[3];
    // The staging name is built from the output's stem, so ".montage." appears in it.
    EXPECT_NE(lines[3].find(".montage."), std::string::npos) << lines[3];
    EXPECT_EQ(lines.back(), "[ui] Clips concatenated to " + output.string() + kThumbsUp);
}

// Both jobs write to the same sink at the same time. Their lines may interleave, so only counts
// are checked: one success line for each output and two start lines.
TEST(ClipCommand, TwoClipsAtOnceOnThePool) {
    auto dir = scratch("pool");
    auto input = keyframe_video().string();
    RecordingSink sink({"terminal"});
    auto a = dir / "a.mp4";
    auto b = dir / "b.mp4";
    zelvane::Result<std::string> ra, rb;
    {
        zelvane::platform::TaskPool pool(2);
        auto fa = pool.submit([&] { return zelvane::app::clip({input, 0, 4, a.string()}, sink); });
        auto fb = pool.submit([&] { return zelvane::app::clip({input, 5, 6.5, b.string()}, sink); });
        ra = fa.get();
        rb = fb.get();
    }
    ASSERT_TRUE(ra) << ra.error().message();
    ASSERT_TRUE(rb) << rb.error().message();
    expect_stream_copy_cut(a, 4);
    expect_stream_copy_cut(b, 1.5);
    auto lines = sink.terminal_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[ui] Clip saved to " + a.string() + kThumbsUp), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[ui] Clip saved to " + b.string() + kThumbsUp), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[ui] Starting job"), 2);
}
