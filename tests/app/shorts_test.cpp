// Vertical shorts: every framing of landscape, ultra-wide and already vertical inputs read
// back with ffprobe (size, length, first frame, audio), captions, cancelling, progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands/shorts.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/recording_sink.hpp"

namespace fs = std::filesystem;
using zelvane::app::ShortsFraming;
using zelvane::app::ShortsRequest;
using zelvane::testing::RecordingSink;

namespace {

// Matches the r=25 of every generated clip, so kFrame is 0.04 s, the one-frame tolerance used for
// durations and first-frame times below.
constexpr double kFps = 25;
constexpr double kFrame = 1 / kFps;

// Every frame's luma tells its number: 16 + 8 * (n mod 26), the same over the whole
// picture, so the first frame of a short says where it starts whatever the framing.
int luma_of_frame(int n) { return 16 + 8 * (n % 26); }

// One generated input: the stem of its file name, its picture size, and whether a sine audio track
// is muxed in beside the video.
struct Fixture {
    const char* name;
    int width, height;
    bool audio;
};

// Builds a 6 s, 25 fps clip whose flat luma tells the frame number, plus a 440 Hz tone at 44.1 kHz
// when the fixture has audio, and hands the ffmpeg arguments to make_fixture under a name built
// from the fixture's name.
fs::path numbered_video(const Fixture& f) {
    std::string size = std::to_string(f.width) + "x" + std::to_string(f.height);
    // The geq expression is the same formula as luma_of_frame, with chroma at 128 for a neutral
    // grey; for example frame 62 gives 62 mod 26 = 10, so luma 16 + 80 = 96.
    std::vector<std::string> args{"-f", "lavfi", "-i",
                                  "color=c=gray:s=" + size + ":r=25:d=6,format=yuv420p,geq=lum='16+8*mod(N,26)':cb=128:cr=128"};
    if (f.audio) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=6"});
    // Key frames 2 s apart: an accurate start must decode from the one before it.
    args.insert(args.end(), {"-c:v", "libx264", "-crf", "8", "-g", "50", "-pix_fmt", "yuv420p"});
    // -shortest keeps the muxed file no longer than its shorter stream, so audio and video end
    // together at 6 s.
    if (f.audio) args.insert(args.end(), {"-c:a", "aac", "-shortest"});
    return zelvane::testing::make_fixture(std::string("shorts_") + f.name + ".mp4", args);
}

// Each test gets an emptied directory of its own; remove_all clears an earlier run's outputs so
// files_in checks see only this run, and the space in the name puts a space into every output
// path.
fs::path scratch(const std::string& test) {
    auto dir = zelvane::testing::fixture_dir() / ("shorts out " + test);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Unset durations stay NaN, so a missing stream or field fails the EXPECT_NEAR checks instead of
// passing as zero.
struct Probe {
    int width = 0, height = 0;
    double video_duration = NAN, audio_duration = NAN;
    std::string video_codec, audio_codec;
    int audio_streams = 0;
    double first_frame_time = NAN;
};

// Runs ffprobe quietly with its output sent to the given file, then parses that file with
// exceptions turned off.
nlohmann::json run_ffprobe(const std::vector<std::string>& args, const fs::path& out) {
    std::vector<std::string> argv{"ffprobe", "-v", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    int rc = zelvane::testing::run_process(argv, out.string());
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions returning
    // void.
    EXPECT_EQ(rc, 0) << "ffprobe failed, see " << out;
    std::ifstream in(out);
    return nlohmann::json::parse(in, nullptr, false);
}

// Two ffprobe passes: the first reads codec, size and duration of every stream, the second only
// the timestamp of the first video frame.
Probe probe(const fs::path& file) {
    Probe p;
    auto streams = run_ffprobe({"-show_entries", "stream=codec_type,codec_name,width,height,duration", "-of", "json",
                                file.string()},
                               file.string() + ".streams.json");
    for (const auto& s : streams.value("streams", nlohmann::json::array())) {
        // ffprobe's JSON gives durations as strings, hence stod.
        double duration = s.contains("duration") ? std::stod(s["duration"].get<std::string>()) : NAN;
        if (s["codec_type"] == "video") {
            // If there were several video streams the last one read would win; audio streams are
            // counted instead, so a second track shows up in audio_streams.
            p.width = s.value("width", 0), p.height = s.value("height", 0);
            p.video_duration = duration, p.video_codec = s.value("codec_name", "");
        } else if (s["codec_type"] == "audio") {
            ++p.audio_streams, p.audio_duration = duration, p.audio_codec = s.value("codec_name", "");
        }
    }
    // The read interval "%+#1" stops after the first packet from the start, so only the first
    // frame's timestamp is read.
    auto frames = run_ffprobe({"-select_streams", "v:0", "-read_intervals", "%+#1", "-show_entries",
                               "frame=best_effort_timestamp_time", "-of", "json", file.string()},
                              file.string() + ".frames.json");
    auto list = frames.value("frames", nlohmann::json::array());
    // No frames leaves first_frame_time as NaN, which then fails the near-zero check.
    if (!list.empty()) p.first_frame_time = std::stod(list[0]["best_effort_timestamp_time"].get<std::string>());
    return p;
}

// The luma plane of the first frame (the file is yuv420p: the plane needs no conversion).
std::vector<uint8_t> first_luma(const fs::path& file, int width, int height) {
    // The raw dump sits beside the probed file and is removed once read.
    fs::path raw = file.string() + ".y";
    int rc = zelvane::testing::run_process({zelvane::testing::ffmpeg_exe(), "-v", "error", "-y", "-i", file.string(),
                                            "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv420p", raw.string()});
    EXPECT_EQ(rc, 0);
    std::ifstream in(raw, std::ios::binary);
    // yuv420p stores the whole Y plane first, so the first width*height bytes are the luma; for
    // 1080x1920 that is 2,073,600 bytes.
    std::vector<uint8_t> y(static_cast<size_t>(width) * height);
    in.read(reinterpret_cast<char*>(y.data()), static_cast<std::streamsize>(y.size()));
    fs::remove(raw);
    return y;
}

// Mean luma of rows [top, bottom) of a 1080-wide plane.
double mean_rows(const std::vector<uint8_t>& y, int top, int bottom, int left = 0, int right = 1080) {
    // Assumes a row stride of 1080 and covers columns [left, right); rows 900 to 1020 and columns
    // 480 to 600 give a 120x120 block around the picture centre (540, 960).
    double sum = 0;
    for (int r = top; r < bottom; ++r)
        for (int c = left; c < right; ++c) sum += y[static_cast<size_t>(r) * 1080 + c];
    return sum / ((bottom - top) * (right - left));
}

// Brightest value over whole rows [top, bottom), again with a 1080 stride; used to find white
// caption pixels.
int max_rows(const std::vector<uint8_t>& y, int top, int bottom) {
    return *std::max_element(y.begin() + static_cast<long>(top) * 1080, y.begin() + static_cast<long>(bottom) * 1080);
}

// Defaults to Fill with a centred crop, no caption and Suffix numbering; the brace list follows
// the field order of ShortsRequest.
ShortsRequest req(const fs::path& input, double start, double end, const fs::path& output,
                  ShortsFraming framing = ShortsFraming::Fill, double crop_x = 0.5, std::string caption = {},
                  zelvane::app::Numbering numbering = zelvane::app::Numbering::Suffix) {
    return ShortsRequest{input.string(), start, end, output.string(), framing, crop_x, std::move(caption), numbering};
}

// File names only, in a set, so comparisons do not depend on directory order.
std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

}  // namespace

// As the cases read, colons, quotes and backslashes are escaped twice over while commas,
// semicolons and brackets get one backslash; a plain path passes through unchanged.
TEST(ShortsFilter, EscapesValuesForBothLevels) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"/usr/share/zelvane/fonts/DejaVuSans-Bold.ttf", "/usr/share/zelvane/fonts/DejaVuSans-Bold.ttf"},
        {"C:/a", "C\\\\:/a"},
        {"it's", "it\\\\\\'s"},
        {"a,b;c[d]", "a\\,b\\;c\\[d\\]"},
        {"back\\slash", "back\\\\\\\\slash"},
    };
    for (const auto& c : cases) EXPECT_EQ(zelvane::app::filter_escape(c.in), c.out) << c.in;
}

// As the cases show, whitespace runs collapse to single spaces, lines wrap at 18 code points, a
// word longer than that is cut at 18, and text beyond three lines ends the third line with an
// ellipsis; filter-special characters stay literal.
TEST(ShortsFilter, CaptionLines) {
    using V = std::vector<std::string>;
    struct Case {
        std::string text;
        V lines;
    };
    const Case cases[] = {
        {"", {}},
        {"  \t\n ", {}},
        {"ELIMINATED", {"ELIMINATED"}},
        {"  you  are\tthe\nchampion ", {"you are the", "champion"}},
        {"Double kill on the bridge at night", {"Double kill on the", "bridge at night"}},
        {"one two three four five six seven eight nine ten eleven", {"one two three four", "five six seven", "eight nine ten…"}},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", {"ABCDEFGHIJKLMNOPQR", "STUVWXYZ"}},
        // Code points, not bytes, count; invalid bytes and controls become spaces.
        {"Ünïcödé ünïcödé ünïcödé", {"Ünïcödé ünïcödé", "ünïcödé"}},
        {std::string("a\xFF" "b\x01" "c"), {"a b c"}},
        {"%{pts} 'q' \\n", {"%{pts} 'q' \\n"}},
    };
    for (const auto& c : cases) EXPECT_EQ(zelvane::app::caption_lines(c.text), c.lines) << c.text;
}

// The same progress text is fed in chunks of 1 byte, 7 bytes and all at once, so lines must be
// reassembled across chunk boundaries.
TEST(ShortsFilter, ProgressLinesInAnySplit) {
    const std::string text =
        "frame=1\nout_time_us=N/A\nprogress=continue\nframe=10\nout_time_us=400000\nout_time=00:00:00.40\n"
        "progress=continue\nout_time_us=1250000\nprogress=end\n";
    for (size_t split : {size_t{1}, size_t{7}, text.size()}) {
        std::vector<std::pair<double, bool>> seen;
        zelvane::app::ProgressLines lines([&](double s, bool end) { seen.emplace_back(s, end); });
        for (size_t at = 0; at < text.size(); at += split) lines.feed(std::string_view(text).substr(at, split));
        // out_time_us=N/A gives no call, microseconds become seconds (400000 is 0.4), out_time
        // lines add nothing, and progress=end repeats the last time, 1.25, with end set.
        EXPECT_EQ(seen, (std::vector<std::pair<double, bool>>{{0.4, false}, {1.25, false}, {1.25, true}})) << split;
    }
}

// Every framing of every kind of input: 1080x1920 H.264, the clip's length, its first
// frame, audio exactly when the input has it.
TEST(Shorts, EveryFramingOfEveryShape) {
    // Wider than the frame, much wider, and already vertical; two of the three carry audio.
    const Fixture fixtures[] = {
        {"landscape_16x9", 320, 180, true},
        {"ultrawide_21x9", 420, 180, false},
        {"vertical_9x16", 180, 320, true},
    };
    auto dir = scratch("shapes");
    // 2.48 * 25 = 62 and 3.84 * 25 = 96, so the short is 34 frames or 1.36 s; with -g 50 the
    // nearest earlier key frame is 50.
    const double start = 2.48, end = 3.84;  // frames 62 to 96; a key frame only at 50 before it
    for (const auto& f : fixtures) {
        auto input = numbered_video(f);
        for (auto framing : {ShortsFraming::Fill, ShortsFraming::Fit}) {
            // The label names both the output file and every failure message.
            const std::string what = std::string(f.name) + " " + zelvane::app::to_string(framing);
            RecordingSink sink;
            std::vector<double> fractions;
            auto request = req(input, start, end, dir / (what + ".mp4"), framing);
            auto written = zelvane::app::shorts(request, sink, [&](double x) { fractions.push_back(x); });
            ASSERT_TRUE(written) << what << ": " << written.error().message();
            EXPECT_EQ(*written, request.output_path);
            auto p = probe(*written);
            EXPECT_EQ(p.width, 1080) << what;
            EXPECT_EQ(p.height, 1920) << what;
            EXPECT_EQ(p.video_codec, "h264") << what;
            // Video length may be off by one frame; the 1e-6 absorbs rounding in the printed
            // durations.
            EXPECT_NEAR(p.video_duration, end - start, kFrame + 1e-6) << what;
            EXPECT_NEAR(p.first_frame_time, 0, kFrame + 1e-6) << what;
            EXPECT_EQ(p.audio_streams, f.audio ? 1 : 0) << what;
            if (f.audio) {
                EXPECT_EQ(p.audio_codec, "aac") << what;
                // Audio gets 0.05 s because AAC frames of 1024 samples at 44.1 kHz last about 23
                // ms.
                EXPECT_NEAR(p.audio_duration, end - start, 0.05) << what;
            }
            // The first frame is the input's frame at the start (give or take one).
            auto y = first_luma(*written, 1080, 1920);
            // The centre block lies inside the picture in both framings, so it shows the input
            // frame, never a bar.
            double centre = mean_rows(y, 900, 1020, 480, 600);
            // round(2.48 * 25) = 62, whose luma is 96; the tolerance of 8 + 3 allows the
            // neighbouring frame (one step of 8) plus 3 for encoding error.
            int frame = static_cast<int>(std::lround(start * kFps));
            double off = std::abs(centre - luma_of_frame(frame));
            EXPECT_LE(off, 8 + 3) << what << ": luma " << centre << ", frame " << frame << " has " << luma_of_frame(frame);
            // Progress rises to 1.
            ASSERT_FALSE(fractions.empty()) << what;
            EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end())) << what;
            // The last fraction must be exactly 1.0, not merely close to it.
            EXPECT_EQ(fractions.back(), 1.0) << what;
        }
    }
    // No staging file with ".partial" in its name may be left behind by a finished export.
    for (const auto& name : files_in(dir)) EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
}

// Fill: the crop slides across a picture that is dark on its left half and light on its right.
TEST(Shorts, FillCropFollowsItsPosition) {
    // Left 160 columns luma 20, right 160 columns luma 230.
    auto input = zelvane::testing::make_fixture(
        "shorts_halves.mp4", {"-f", "lavfi", "-i", "color=c=black:s=320x180:r=25:d=2,format=yuv420p,geq=lum='if(lt(X,160),20,230)':cb=128:cr=128",
                              "-c:v", "libx264", "-pix_fmt", "yuv420p"});
    auto dir = scratch("crop");
    struct Case {
        double x;
        double low, high;  // the mean luma of the whole first frame lies between
    };
    // At 0 only the left 1080 of 3414 columns show (all dark), at 1 only the right, at 0.5
    // both halves in equal parts.
    const Case cases[] = {{0, 0, 40}, {1, 210, 255}, {0.5, 105, 145}, {-3, 105, 145}};
    for (const auto& c : cases) {
        RecordingSink sink;
        // The output is removed at the end of each case, so every case writes to the same free
        // name.
        auto request = req(input, 0.2, 0.6, dir / "crop.mp4", ShortsFraming::Fill, c.x);
        auto written = zelvane::app::shorts(request, sink);
        ASSERT_TRUE(written) << written.error().message();
        auto y = first_luma(*written, 1080, 1920);
        double mean = mean_rows(y, 0, 1920);
        EXPECT_GE(mean, c.low) << c.x;
        EXPECT_LE(mean, c.high) << c.x;
        fs::remove(*written);
    }
}

// The caption is drawn from a text file with the shipped font, whatever the text holds, in
// the top third; the font's path may need escaping.
TEST(Shorts, CaptionInTheTopThird) {
    auto input = numbered_video({"landscape_16x9", 320, 180, true});
    auto dir = scratch("caption");
    // The font directory's name carries a quote, brackets, a comma, a colon and a semicolon, so
    // the font path only works if filter_escape handles each of them.
    auto odd_fonts = dir / "font's [dir], a:b;c";
    fs::create_directories(odd_fonts);
    ASSERT_FALSE(zelvane::app::caption_font().empty()) << "the build puts the font beside the programs";
    fs::copy_file(zelvane::app::caption_font(), odd_fonts / "f.ttf");
    for (auto framing : {ShortsFraming::Fill, ShortsFraming::Fit}) {
        RecordingSink sink;
        // The caption mixes an expansion-like %{...}, a quote, brackets, a semicolon and a
        // backslash; it must still render, since it is drawn from a text file.
        auto request = req(input, 1.6, 2.2, dir / "captioned.mp4", framing, 0.5, "%{pts:hms} it's [x], y; z\\ DOUBLE KILL");
        // The extra arguments are no progress callback, no cancel, the ffmpeg executable and the
        // font path to use.
        auto written = zelvane::app::shorts(request, sink, {}, nullptr, zelvane::app::get_ffmpeg_exe(),
                                            (odd_fonts / "f.ttf").string());
        ASSERT_TRUE(written) << written.error().message();
        auto y = first_luma(*written, 1080, 1920);
        // White letters in the top third only; the picture itself is a flat grey there.
        EXPECT_GE(max_rows(y, 0, 640), 220) << zelvane::app::to_string(framing);
        EXPECT_LE(max_rows(y, 640, 1920), luma_of_frame(40) + 12) << zelvane::app::to_string(framing);
        fs::remove(*written);
    }
    // No caption font at all: refused before anything is written.
    RecordingSink sink;
    auto refused = zelvane::app::shorts(req(input, 1, 2, dir / "none.mp4", ShortsFraming::Fit, 0.5, "KILL"),
                                        sink, {}, nullptr, zelvane::app::get_ffmpeg_exe(), "");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("caption font"), std::string::npos) << refused.error().message();
    // Only the font directory may remain: neither captioned output (each removed) nor anything
    // from the refused export.
    EXPECT_EQ(files_in(dir), (std::set<std::string>{"font's [dir], a:b;c"}));
}

// A taken name is never replaced; a cancelled export leaves nothing behind.
TEST(Shorts, PublishingAndCancelling) {
    auto input = numbered_video({"landscape_16x9", 320, 180, true});
    auto dir = scratch("publish");
    // Trailing numbering is expected to turn the taken "match-short-1" into "match-short-2" rather
    // than adding a suffix.
    const auto wanted = dir / "match-short-1.mp4";
    // Four bytes, so file_size later proves the taken file was not overwritten.
    std::ofstream(wanted) << "kept";
    RecordingSink sink({"main", "terminal"});
    auto written = zelvane::app::shorts(
        req(input, 0, 0.5, wanted, ShortsFraming::Fill, 0.5, "", zelvane::app::Numbering::Trailing), sink);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(*written, (dir / "match-short-2.mp4").string());
    EXPECT_EQ(fs::file_size(wanted), 4u);
    auto lines = sink.terminal_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "[shorts] input_path: " + input.string());
    EXPECT_EQ(lines.back(), "[ui] Short saved to " + *written + " \xF0\x9F\x91\x8D");

    // Cancelled while FFmpeg runs: killed, the staged file removed, no saved line.
    zelvane::app::ExportCancel cancel;
    // The promise is fulfilled at the first progress call; once stops a second set_value, which
    // would throw.
    std::promise<void> started;
    std::atomic<bool> once{false};
    RecordingSink quiet({"main", "terminal"});
    auto running = std::async(std::launch::async, [&] {
        return zelvane::app::shorts(req(input, 0, 5.9, dir / "cancelled.mp4", ShortsFraming::Fit), quiet,
                                    [&](double) {
                                        if (!once.exchange(true)) started.set_value();
                                    },
                                    &cancel);
    });
    // Waiting for progress means FFmpeg is already running when cancel is called.
    started.get_future().wait();
    cancel.cancel();
    auto result = running.get();
    ASSERT_FALSE(result);
    // The message names the requested path, not a staging name.
    EXPECT_EQ(result.error().message(), "Export cancelled: " + (dir / "cancelled.mp4").string() + " was not written");
    // Neither cancelled.mp4 nor any staging file remains; the two earlier files are untouched.
    EXPECT_EQ(files_in(dir), (std::set<std::string>{"match-short-1.mp4", "match-short-2.mp4"}));
    for (const auto& line : quiet.terminal_lines()) EXPECT_FALSE(line.starts_with("[ui] Short saved")) << line;

    // Cancelled before it starts: nothing runs.
    auto again = zelvane::app::shorts(req(input, 0, 1, dir / "later.mp4"), quiet, {}, &cancel);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().message().starts_with("Export cancelled")) << again.error().message();
}

TEST(Shorts, FailuresNameTheFile) {
    // The 6 s ultrawide clip without audio is the input of the cases below.
    auto input = numbered_video({"ultrawide_21x9", 420, 180, false});
    auto dir = scratch("failures");
    struct Case {
        std::string input;
        double start, end;
        fs::path output;
        std::string error;
    };
    // A range past the end, an empty range, a missing input, a relative path, a missing folder,
    // and the input itself as output, each with its exact message.
    const Case cases[] = {
        {input.string(), 8, 9, dir / "a.mp4",
         "Could not write " + (dir / "a.mp4").string() + ": the range 8s to 9s lies past the end of " + input.string() + " (6s)"},
        {input.string(), 2, 2, dir / "b.mp4", "Could not write " + (dir / "b.mp4").string() + ": the range 2s to 2s is empty"},
        {(dir / "gone.mp4").string(), 0, 1, dir / "c.mp4", "The input " + (dir / "gone.mp4").string() + " does not exist"},
        {"relative.mp4", 0, 1, dir / "d.mp4", "Not an absolute file path: relative.mp4"},
        {input.string(), 0, 1, dir / "missing" / "e.mp4", "The folder " + (dir / "missing").string() + " does not exist"},
        {input.string(), 0, 1, input, "Could not write " + input.string() + ": it is the input " + input.string() +
                                          " itself; choose another name or folder"},
    };
    for (const auto& c : cases) {
        RecordingSink sink({"main", "terminal"});
        auto r = zelvane::app::shorts(req(c.input, c.start, c.end, c.output), sink);
        ASSERT_FALSE(r) << c.output;
        EXPECT_EQ(r.error().message(), c.error);
        auto lines = sink.terminal_lines();
        ASSERT_FALSE(lines.empty());
        // The error is also the last terminal line, prefixed with "[shorts] ".
        EXPECT_EQ(lines.back(), "[shorts] " + c.error);
    }
    // No failing case may leave any file in the directory.
    EXPECT_TRUE(files_in(dir).empty());
}
