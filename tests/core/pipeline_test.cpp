/*
 * Drives DetectionPipeline in two ways. It feeds hand-made ffmpeg::Event values straight into
 * handle_triggers, which checks the FFmpeg command line, trigger order and sharing, frame-size
 * checks, trigger failures and console routing. It also runs the real FFmpeg through run_async,
 * which checks decoding, the fast scan, stopping, stall detection and start-up failures. The tests
 * record what happened in a mutex-guarded Log through triggers and callbacks that hold it by
 * reference. Every run therefore joins its worker thread before reading the Log or letting it go
 * out of scope.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <csignal>
#include <functional>
#include <latch>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <memory>
#include <thread>
#include <vector>

#include "core/pipeline.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/fn_trigger.hpp"

namespace zelvane {
namespace {

using testing::FnTrigger;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Writing to an FFmpeg that has gone must fail with an error, as in the application.
const bool kSigpipeIgnored = [] {
    // Ignoring SIGPIPE for the whole process means a write to an FFmpeg that has exited returns
    // EPIPE instead of killing the test binary. The last test depends on this. The lambda runs
    // once, during static initialisation, before any test.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

// Thread-safe list of what happened, in order.
class Log {
public:
    // The worker thread and the test thread can both add entries, so each push happens under the
    // lock.
    void add(std::string entry) {
        std::lock_guard lock(mu_);
        entries_.push_back(std::move(entry));
    }
    // Returns a copy taken under the lock, so callers can compare or iterate it without holding
    // the mutex.
    std::vector<std::string> entries() const {
        std::lock_guard lock(mu_);
        return entries_;
    }

private:
    // Declared mutable so that the const entries() can still lock it.
    mutable std::mutex mu_;
    std::vector<std::string> entries_;
};

// Records "<name> <frame number>" and fails on the frames in `failing`.
TriggerHandle recording(Log& log, std::string name, std::vector<uint64_t> failing = {}) {
    // The log is captured by reference, so it must outlive every run that uses this trigger. The
    // name and the failing list are copied. The entry is added before the failure check, so a
    // failing frame still shows up in the log.
    return std::make_shared<FnTrigger>([&log, name, failing](const Frame& f) -> Result<void> {
        log.add(name + " " + std::to_string(f.frame_num));
        for (uint64_t n : failing)
            if (n == f.frame_num) return fail(name + " failed");
        return {};
    });
}

// Every byte is 0x5a and the byte count is independent of width and height, which lets tests build
// short or oversized buffers. The timestamp is num / 2, matching two frames a second; for example,
// num 3 gives 1.5.
ffmpeg::OutputFrame output_frame(uint32_t num, uint32_t width, uint32_t height, size_t bytes) {
    ffmpeg::OutputFrame f;
    f.width = width;
    f.height = height;
    f.pix_fmt = "rgb24";
    f.data.assign(bytes, 0x5a);
    f.frame_num = num;
    f.timestamp = static_cast<float>(num) / 2.0f;
    return f;
}

std::vector<std::string> args_of(const DetectionPipeline& z) { return z.ffmpeg_command().arguments(); }

// With nothing configured, the input argument is an empty string and the filter is fps=2. Index 7
// of the default list is the fps filter value, which the loop at the end relies on.
TEST(Pipeline, CommandArguments) {
    DetectionPipeline fresh;
    EXPECT_EQ(fresh.ffmpeg_command().exe(), "ffmpeg");
    EXPECT_EQ(args_of(fresh),
              (std::vector<std::string>{"-loglevel", "level+info", "-hwaccel", "auto", "-i", "", "-filter:v", "fps=2",
                                        "-vsync", "drop", "-an", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}));

    DetectionPipeline configured;
    // The setters return the pipeline for chaining, while input_format and fps are plain public
    // fields. An input name containing a space stays a single argument, with no quoting.
    configured.set_ffmpeg_exe("/opt/ff/ffmpeg").set_input("in put.mp4");
    configured.input_format = "x";
    configured.fps = 25;
    EXPECT_EQ(configured.ffmpeg_command().exe(), "/opt/ff/ffmpeg");
    EXPECT_EQ(args_of(configured),
              (std::vector<std::string>{"-loglevel", "level+info", "-hwaccel", "auto", "-f", "x", "-i", "in put.mp4",
                                        "-filter:v", "fps=25", "-vsync", "drop", "-an", "-y", "-f", "rawvideo",
                                        "-pix_fmt", "rgb24", "-"}));

    // The fast scan's decoder options stand before the input they apply to (and before
    // its format); nothing else changes.
    DetectionPipeline fast;
    fast.set_input("in.mp4").set_fast_scan(true);
    EXPECT_EQ(args_of(fast), (std::vector<std::string>{"-loglevel", "level+info", "-hwaccel", "auto", "-skip_frame",
                                                       "bidir", "-skip_loop_filter", "nokey", "-i", "in.mp4",
                                                       "-filter:v", "fps=2", "-vsync", "drop", "-an", "-y", "-f",
                                                       "rawvideo", "-pix_fmt", "rgb24", "-"}));
    // Turning on the fast scan after the input format is set still puts the decoder options first,
    // ahead of "-f x".
    configured.set_fast_scan(true);
    EXPECT_EQ(args_of(configured),
              (std::vector<std::string>{"-loglevel", "level+info", "-hwaccel", "auto", "-skip_frame", "bidir",
                                        "-skip_loop_filter", "nokey", "-f", "x", "-i", "in put.mp4", "-filter:v",
                                        "fps=25", "-vsync", "drop", "-an", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24",
                                        "-"}));
    // Turning the fast scan off removes those options again, so index 4 goes back from
    // "-skip_frame" to the input format's "-f".
    EXPECT_EQ(args_of(configured.set_fast_scan(false))[4], "-f");

    // A fractional rate is written in full: one frame every two seconds, or two and a half a second.
    for (auto [rate, filter] : {std::pair{0.5, "fps=0.5"}, {2.5, "fps=2.5"}, {4.0, "fps=4"}})
        EXPECT_EQ(args_of(DetectionPipeline().set_fps(rate))[7], filter);
}

TEST(Pipeline, AddTriggersAppendsSharesInOrder) {
    Log log;
    TriggerHandle a = recording(log, "a"), b = recording(log, "b"), c = recording(log, "c");
    DetectionPipeline z;
    // Each call returns the same pipeline, and an empty list adds nothing. The use count of 2
    // shows that the pipeline holds a second share of the caller's trigger, not a copy of it.
    DetectionPipeline& same = z.add_triggers({a, b}).add_triggers({}).add_triggers({c});
    EXPECT_EQ(&same, &z);
    EXPECT_EQ(z.triggers, (std::vector<TriggerHandle>{a, b, c}));
    EXPECT_EQ(a.use_count(), 2);

    // One RGB24 pixel is 3 bytes, so a 1x1 frame with 3 bytes is exactly full. The triggers run in
    // the order they were added.
    ASSERT_TRUE(z.handle_triggers(output_frame(0, 1, 1, 3)).has_value());
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"a 0", "b 0", "c 0"}));
}

struct FrameSizeCase {
    std::string name;
    uint32_t width;
    uint32_t height;
    size_t bytes;
    bool accepted;
};

// Lets gtest name each case in its output instead of dumping the struct's bytes.
void PrintTo(const FrameSizeCase& c, std::ostream* os) { *os << c.name; }

class FrameSize : public ::testing::TestWithParam<FrameSizeCase> {};

TEST_P(FrameSize, ShortFramesAreRejectedBeforeAnyTrigger) {
    const FrameSizeCase& c = GetParam();
    std::vector<const uint8_t*> seen;
    // The probe records the address of the pixel data so the test can tell whether the frame's
    // buffer was moved or copied.
    auto probe = std::make_shared<FnTrigger>([&](const Frame& f) -> Result<void> {
        seen.push_back(f.image.pixels->data());
        EXPECT_EQ(f.image.pixels->size(), c.bytes);
        EXPECT_EQ(f.image.width, c.width);
        EXPECT_EQ(f.image.height, c.height);
        EXPECT_EQ(f.frame_num, 3u);
        EXPECT_EQ(f.timestamp, 1.5);
        return {};
    });
    DetectionPipeline z;
    z.add_triggers({probe});
    ffmpeg::Event event = output_frame(3, c.width, c.height, c.bytes);
    // The address is taken before the move. Moving the vector keeps its buffer, so an equal
    // pointer afterwards means no copy was made.
    const uint8_t* received = std::get<ffmpeg::OutputFrame>(event).data.data();

    Result<void> r = z.handle_triggers(std::move(event));
    if (c.accepted) {
        ASSERT_TRUE(r.has_value()) << r.error().message();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], received) << "the frame's bytes should be taken over, not copied";
    } else {
        ASSERT_FALSE(r.has_value());
        // A rejected frame gets a fixed message with no source error, and no trigger sees it.
        EXPECT_EQ(r.error().message(), "Failed to get image from frame");
        EXPECT_FALSE(r.error().source());
        EXPECT_TRUE(seen.empty());
    }
}

// A 2x2 RGB24 frame needs 12 bytes, so 11 is rejected while 12 and 13 pass. In the overflow case,
// a product computed with wraparound would make 26 bytes look exactly big enough, yet the case
// expects a rejection.
INSTANTIATE_TEST_SUITE_P(Cases, FrameSize,
                         ::testing::Values(FrameSizeCase{"OneByteShort", 2, 2, 11, false},
                                           FrameSizeCase{"Exact", 2, 2, 12, true},
                                           FrameSizeCase{"OneByteOver", 2, 2, 13, true},
                                           // 2154230017 * 3 * 2854344542 wraps around 2^64 to 26.
                                           FrameSizeCase{"SizeOverflows", 2154230017u, 2854344542u, 26, false}),
                         [](const auto& param_info) { return param_info.param.name; });

// Frame 7 fails at the second trigger, so the third never runs for it. The error names the frame
// but carries no source. Frame 8 runs all three again, so one failure does not disable any
// trigger.
TEST(Pipeline, FirstFailingTriggerEndsTheFrameOnly) {
    Log log;
    DetectionPipeline z;
    z.add_triggers({recording(log, "first"), recording(log, "second", {7}), recording(log, "third")});

    Result<void> r = z.handle_triggers(output_frame(7, 1, 1, 3));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "One or more triggers failed to run on frame 7");
    EXPECT_FALSE(r.error().source());
    EXPECT_TRUE(z.handle_triggers(output_frame(8, 1, 1, 3)).has_value());

    EXPECT_EQ(log.entries(), (std::vector<std::string>{"first 7", "second 7", "first 8", "second 8", "third 8"}));
}

// The event callback sees every event except OutputFrame, which goes to the triggers, and
// OutputChunk. With debug off, nothing reaches standard output.
TEST(Pipeline, EventCallbackSeesAllButPixelsAndRunsBeforeCompletion) {
    Log log;
    DetectionPipeline z;
    z.add_triggers({recording(log, "trigger")})
        .on_ffmpeg_event([&](const ffmpeg::Event& e) { log.add("event " + std::to_string(e.index())); })
        .on_complete([&] { log.add("complete"); });

    std::vector<ffmpeg::Event> events{ffmpeg::ParsedDuration{"  Duration: 00:00:06.00", 0, 6.0},
                                      ffmpeg::LogLine{ffmpeg::LogLevel::Info, "hello"},
                                      ffmpeg::Progress{"frame=1", 1, 2.0f, 0.5, 2.5f},
                                      output_frame(0, 1, 1, 3),
                                      ffmpeg::OutputChunk{{1, 2, 3}},
                                      ffmpeg::EndOfLog{},
                                      ffmpeg::Done{}};
    std::vector<std::string> expected;
    // The expected entries use the variant index of each event, so the test follows
    // ffmpeg::Event's alternative order without naming it.
    for (const auto& e : events) {
        if (std::holds_alternative<ffmpeg::OutputFrame>(e)) expected.push_back("trigger 0");
        else if (!std::holds_alternative<ffmpeg::OutputChunk>(e)) expected.push_back("event " + std::to_string(e.index()));
    }
    // The completion comes after the callback has seen Done, which is the last event fed in.
    expected.push_back("complete");

    CaptureStdout();
    for (auto& e : events) EXPECT_TRUE(z.handle_triggers(std::move(e)).has_value());
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(log.entries(), expected);
}

struct ConsoleCase {
    std::string name;
    ffmpeg::Event event;
    bool debug;
    bool to_stderr;  // "[ffmpeg] <text>" on standard error
    bool to_stdout;  // "[ffmpeg] <debug rendering>" on standard output
};

void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.name; }

class ConsoleOutput : public ::testing::TestWithParam<ConsoleCase> {};

// The event is rendered before output capture starts, so any output from debug_string itself is
// not mistaken for the pipeline's.
TEST_P(ConsoleOutput, ErrorsGoToStderrAndTheRestOnlyInDebugMode) {
    const ConsoleCase& c = GetParam();
    DetectionPipeline z;
    z.debug = c.debug;
    std::string rendering = ffmpeg::debug_string(c.event);

    CaptureStdout();
    CaptureStderr();
    Result<void> r = z.handle_triggers(c.event);
    std::string err = GetCapturedStderr();
    std::string out = GetCapturedStdout();

    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(err, c.to_stderr ? "[ffmpeg] it broke\n" : "");
    EXPECT_EQ(out, c.to_stdout ? "[ffmpeg] " + rendering + "\n" : "");
}

// Warnings print only in debug mode, and then as the debug rendering on standard output. Error,
// Fatal and ErrorEvent print their text on standard error, even in debug mode, and never on
// standard output. Progress and chunks appear only in debug mode.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleOutput,
    ::testing::Values(
        ConsoleCase{"Warning", ffmpeg::LogLine{ffmpeg::LogLevel::Warning, "it broke"}, false, false, false},
        ConsoleCase{"WarningInDebug", ffmpeg::LogLine{ffmpeg::LogLevel::Warning, "it broke"}, true, false, true},
        ConsoleCase{"Error", ffmpeg::LogLine{ffmpeg::LogLevel::Error, "it broke"}, false, true, false},
        ConsoleCase{"Fatal", ffmpeg::LogLine{ffmpeg::LogLevel::Fatal, "it broke"}, false, true, false},
        ConsoleCase{"FatalInDebug", ffmpeg::LogLine{ffmpeg::LogLevel::Fatal, "it broke"}, true, true, false},
        ConsoleCase{"ErrorEvent", ffmpeg::ErrorEvent{"it broke"}, false, true, false},
        ConsoleCase{"ProgressInDebug", ffmpeg::Progress{"frame=3", 3, 2.0f, 1.5, 1.0f}, true, false, true},
        ConsoleCase{"ChunkInDebug", ffmpeg::OutputChunk{{1, 2}}, true, false, true}),
    [](const auto& param_info) { return param_info.param.name; });

// With the real FFmpeg.

TEST(PipelineRun, DecodesTwoFramesPerSecondAndCompletesOnce) {
    auto video = testing::banner_video();
    Log log;
    auto probe = std::make_shared<FnTrigger>([&](const Frame& f) -> Result<void> {
        bool full = f.image.width == 320 && f.image.height == 240 && f.image.pixels->size() >= 320u * 240 * 3;
        log.add(std::to_string(f.frame_num) + "@" + std::to_string(f.timestamp) + (full ? "" : " short"));
        return {};
    });
    std::weak_ptr<Trigger> probe_watch = probe;

    // create() yields a temporary that is moved into run_async. run_async returns the worker
    // thread and FFmpeg's stdin handle as a pair.
    auto started = std::move(DetectionPipeline::create()
                                 .set_ffmpeg_exe(testing::ffmpeg_exe())
                                 .set_input(video.string())
                                 .add_triggers({probe})
                                 .on_complete([&] { log.add("complete"); }))
                       .run_async();
    // Dropping the test's share leaves the pipeline holding the only one, so expiry after the join
    // shows that the worker released it.
    probe.reset();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    started->first.join();

    std::vector<std::string> expected;
    // Twelve sampled frames are expected, numbered from 0, with timestamps k / 2.0 formatted as
    // std::to_string formats a double.
    for (int k = 0; k < 12; ++k) expected.push_back(std::to_string(k) + "@" + std::to_string(k / 2.0));
    expected.push_back("complete");
    EXPECT_EQ(log.entries(), expected);
    // The worker released its share of the trigger when it ended.
    EXPECT_TRUE(probe_watch.expired());
}

// The sampled pictures of one whole run, in order.
std::vector<std::vector<uint8_t>> sampled_pictures(const std::filesystem::path& video, bool fast_scan) {
    // The pictures live behind a shared_ptr, so they stay valid however long the trigger lives.
    auto pictures = std::make_shared<std::vector<std::vector<uint8_t>>>();
    auto keep = std::make_shared<FnTrigger>([pictures](const Frame& f) -> Result<void> {
        pictures->push_back(*f.image.pixels);  // the worker is the only caller
        return {};
    });
    auto started = std::move(DetectionPipeline::create()
                                 .set_ffmpeg_exe(testing::ffmpeg_exe())
                                 .set_input(video.string())
                                 .set_fast_scan(fast_scan)
                                 .add_triggers({keep}))
                       .run_async();
    // ADD_FAILURE is used instead of ASSERT because gtest's ASSERT macros only work in functions
    // returning void.
    if (!started) ADD_FAILURE() << started.error().message();
    else started->first.join();
    return *pictures;
}

// Where the fast scan cannot speed decoding up (no B-frames to skip, no loop filter it
// turns off) it changes nothing: intra-only H.264, VP9 and AV1 give the very pictures of a
// normal scan. The H.264 recording with B-frames shows that the comparison sees a change.
TEST(PipelineRun, FastScanChangesOnlyWhatItSpeedsUp) {
    struct Case {
        const char* name;
        std::vector<std::string> encoder;
        bool same;
    };
    const std::vector<Case> cases = {
        {"fast_intra.mp4", {"-c:v", "libx264", "-g", "1", "-crf", "40"}, true},
        {"fast_vp9.webm", {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "200k"}, true},
        {"fast_av1.mkv", {"-c:v", "libsvtav1", "-preset", "12"}, true},
        {"fast_bframes.mp4", {"-c:v", "libx264", "-bf", "3", "-crf", "36"}, false},
    };
    for (const auto& c : cases) {
        // Two seconds of a 320x240 lavfi test source sampled at 2 fps give the four pictures
        // asserted below.
        std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2",
                                         "-pix_fmt", "yuv420p"};
        args.insert(args.end(), c.encoder.begin(), c.encoder.end());
        auto video = testing::make_fixture(c.name, args);
        auto normal = sampled_pictures(video, false);
        auto fast = sampled_pictures(video, true);
        ASSERT_EQ(normal.size(), 4u) << c.name;
        ASSERT_EQ(fast.size(), normal.size()) << c.name;
        // The whole run's pictures are compared byte for byte. Only the B-frame encoding is
        // expected to differ.
        EXPECT_EQ(fast == normal, c.same) << c.name;
    }
}

TEST(PipelineRun, StopEndsALongRunWithOneCompletion) {
    std::latch first_frame(1);
    std::once_flag once;
    auto probe = std::make_shared<FnTrigger>([&](const Frame&) -> Result<void> {
        // call_once makes sure the latch, whose count is 1, is counted down only once however many
        // frames arrive.
        std::call_once(once, [&] { first_frame.count_down(); });
        return {};
    });
    std::mutex mu;
    int completions = 0;

    DetectionPipeline z;
    // The input is a lavfi source lasting 36000 seconds, so the run can only end through the stop
    // request.
    z.set_ffmpeg_exe(testing::ffmpeg_exe()).set_input("testsrc=size=64x48:rate=25:duration=36000");
    z.input_format = "lavfi";
    z.add_triggers({probe}).on_complete([&] {
        std::lock_guard lock(mu);
        ++completions;
    });
    auto started = std::move(z).run_async();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    auto& [worker, stdin_handle] = *started;

    first_frame.wait();
    // The stop is sent through the stdin handle that run_async returned, after the first frame has
    // proved that FFmpeg is producing output.
    ASSERT_TRUE(stop_ffmpeg(stdin_handle).has_value());
    worker.join();
    std::lock_guard lock(mu);
    // A stopped run still completes, and it does so exactly once.
    EXPECT_EQ(completions, 1);
}

TEST(PipelineRun, SlowTriggersAreNoStallButASilentFfmpegIs) {
    // A trigger that holds every frame longer than the stall limit: FFmpeg waits on us,
    // not on its input, so the run completes with every frame.
    Log log;
    auto slow = std::make_shared<FnTrigger>([&](const Frame& f) -> Result<void> {
        // Frames 0 and 1 each take 2.5 s, longer than the 2 s limit. All 12 frames plus the Done
        // entry make 13 entries, so any stall error would break the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(f.frame_num < 2 ? 2500 : 0));
        log.add("frame " + std::to_string(f.frame_num));
        return {};
    });
    std::vector<std::string> seen;
    DetectionPipeline z;
    z.set_ffmpeg_exe(testing::ffmpeg_exe())
        .set_input(testing::banner_video().string())
        .set_stall_limit(std::chrono::milliseconds(2000))
        .add_triggers({slow})
        .on_ffmpeg_event([&](const ffmpeg::Event& e) {
            if (auto* err = std::get_if<ffmpeg::ErrorEvent>(&e)) log.add("error " + err->text);
            if (auto* done = std::get_if<ffmpeg::Done>(&e)) log.add("done " + done->status.describe());
        });
    CaptureStderr();
    auto started = std::move(z).run_async();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    started->first.join();
    GetCapturedStderr();
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 13u) << ::testing::PrintToString(entries);
    EXPECT_EQ(entries.back(), "done exited with status 0");

    // FFmpeg reading a named pipe that nobody writes says nothing at all: after the limit
    // the worker reports the stall, kills FFmpeg and ends (no output, so no completion).
    auto fifo = testing::fixture_dir() / ("pipeline-stall-" + std::to_string(::getpid()) + ".fifo");
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Log stalled;
    DetectionPipeline w;
    w.set_ffmpeg_exe(testing::ffmpeg_exe())
        .set_input(fifo.string())
        .set_stall_limit(std::chrono::milliseconds(500))
        .on_ffmpeg_event([&](const ffmpeg::Event& e) {
            if (auto* err = std::get_if<ffmpeg::ErrorEvent>(&e))
                stalled.add(err->text + (err->cause == ffmpeg::ErrorCause::Stalled ? " (cause: stalled)" : ""));
        })
        .on_complete([&] { stalled.add("complete"); });
    CaptureStderr();
    auto run = std::move(w).run_async();
    ASSERT_TRUE(run.has_value()) << run.error().message();
    run->first.join();
    std::string err = GetCapturedStderr();
    std::filesystem::remove(fifo);
    // The limit is written in seconds, so 500 ms appears as "0.5 s".
    const std::string message = DetectionPipeline::stall_message(fifo.string(), std::chrono::milliseconds(500));
    EXPECT_EQ(message, "No progress reading " + fifo.string() + " for 0.5 s: the input stalled and FFmpeg was stopped");
    // Exactly one entry means a single error with the Stalled cause and no "complete".
    EXPECT_EQ(stalled.entries(), std::vector<std::string>{message + " (cause: stalled)"});
    EXPECT_NE(err.find("[ffmpeg] " + message), std::string::npos) << err;
}

TEST(PipelineRun, MissingExecutableGivesTheOperatingSystemText) {
    // The expected text is the operating system's ENOENT message. It is checked for both an
    // absolute path and a bare name that is looked up.
    const std::string missing = std::error_code(ENOENT, std::generic_category()).message();
    for (std::string exe : {"/nonexistent/dir/ffmpeg", "zelvane-no-such-ffmpeg"}) {
        Log log;
        TriggerHandle t = recording(log, "t");
        std::weak_ptr<Trigger> watch = t;
        DetectionPipeline z;
        z.set_ffmpeg_exe(exe).set_input("x.mp4").add_triggers({t}).on_complete([&] { log.add("complete"); });
        // The test's share is dropped, so expiry afterwards shows that the failed pipeline did not
        // keep the trigger.
        t.reset();
        auto started = std::move(z).run_async();
        // run_async fails at once, so no worker exists and neither the trigger nor on_complete
        // ever runs.
        ASSERT_FALSE(started.has_value()) << exe;
        EXPECT_EQ(started.error().message(), missing) << exe;
        EXPECT_TRUE(watch.expired()) << "the failed pipeline should release its triggers";
        EXPECT_TRUE(log.entries().empty());
    }
}

TEST(PipelineRun, UnreadableInputReportsFfmpegErrorsAndNeverCompletes) {
    Log log;
    std::string input = (testing::fixture_dir() / "no-such-input.mp4").string();
    DetectionPipeline z;
    z.set_ffmpeg_exe(testing::ffmpeg_exe())
        .set_input(input)
        .add_triggers({recording(log, "t")})
        .on_complete([&] { log.add("complete"); });

    CaptureStderr();
    auto started = std::move(z).run_async();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    auto& [worker, stdin_handle] = *started;
    worker.join();
    std::string err = GetCapturedStderr();

    EXPECT_TRUE(log.entries().empty());
    ASSERT_FALSE(err.empty());
    std::istringstream lines(err);
    // Every line FFmpeg writes to standard error is forwarded with the "[ffmpeg] " prefix.
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind("[ffmpeg] ", 0), 0u) << line;
    EXPECT_NE(err.find(input + ": No such file or directory"), std::string::npos) << err;
    // FFmpeg is gone by now: asking it to stop fails instead of ending the process.
    Result<void> stopped = stop_ffmpeg(stdin_handle);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().message(), std::error_code(EPIPE, std::generic_category()).message());
}

}  // namespace
}  // namespace zelvane
