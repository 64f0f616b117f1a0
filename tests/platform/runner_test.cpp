// The FFmpeg runner against the real FFmpeg: frames, chunks, metadata, stopping, killing
// and leaving nothing behind (no zombie, no descriptor).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/ffmpeg/runner.hpp"
#include "tests/support/fixtures.hpp"

namespace zelvane::ffmpeg {
namespace {

// The application ignores SIGPIPE; so do these tests, so that a write to a finished
// FFmpeg is an EPIPE error and not the end of the test program.
const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// Three seconds at 25 fps, short enough to run to its end.
const std::string kTestSrc = "testsrc=size=320x240:rate=25:duration=3";
// Six hundred seconds, so the run lasts until the test stops it.
const std::string kLongSrc = "testsrc=size=320x240:rate=25:duration=600";

// Reads until next() returns nothing, which is the end of the stream.
std::vector<Event> drain(EventStream& stream) {
    std::vector<Event> events;
    while (auto e = stream.next()) events.push_back(std::move(*e));
    return events;
}

// The pointers point into events and are valid only while that vector is not changed.
template <class T>
std::vector<const T*> all_of(const std::vector<Event>& events) {
    std::vector<const T*> out;
    for (const auto& e : events)
        if (auto* p = std::get_if<T>(&e)) out.push_back(p);
    return out;
}

// Gives -1 when no event of that kind exists.
template <class T>
ptrdiff_t first_index(const std::vector<Event>& events) {
    for (size_t i = 0; i < events.size(); ++i)
        if (std::holds_alternative<T>(events[i])) return static_cast<ptrdiff_t>(i);
    return -1;
}

// "i-- > 0" tests before decrementing, so the loop visits size-1 down to 0 without unsigned
// wraparound, and an empty vector gives -1.
template <class T>
ptrdiff_t last_index(const std::vector<Event>& events) {
    for (size_t i = events.size(); i-- > 0;)
        if (std::holds_alternative<T>(events[i])) return static_cast<ptrdiff_t>(i);
    return -1;
}

// Names of the descriptors open in this process, listed from the Linux /proc file system, so two
// snapshots can be compared for leaks.
std::set<std::string> open_fds() {
    std::set<std::string> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) fds.insert(e.path().filename());
    return fds;
}

// waitpid with WNOHANG returns 0 for a running child and the pid for an unreaped one. Only a pid
// that is no longer a child of this process gives -1 with ECHILD. errno is cleared first so that
// an older ECHILD cannot satisfy the check.
void expect_reaped(pid_t pid) {
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// Reads the whole file as bytes, and a file that cannot be opened gives an empty vector.
std::vector<uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs FFmpeg once more with the same arguments but into a file, for comparison.
std::vector<uint8_t> reference_output(const std::vector<std::string>& args, const std::string& name) {
    // The arguments are the ones the test gave the runner, with "-" replaced by a file path. "-y"
    // lets a repeated run overwrite the earlier file.
    auto path = testing::fixture_dir() / name;
    std::vector<std::string> argv{testing::ffmpeg_exe(), "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(path.string());
    // The reference is only meaningful if that second run reports 0.
    EXPECT_EQ(testing::run_process(argv), 0);
    return read_file(path);
}

// Joins the chunk payloads in the order the events arrived.
std::vector<uint8_t> concat_chunks(const std::vector<Event>& events) {
    std::vector<uint8_t> bytes;
    for (auto* c : all_of<OutputChunk>(events)) bytes.insert(bytes.end(), c->data.begin(), c->data.end());
    return bytes;
}

// Keeps the child and its event stream together, so a test can use both.
struct Started {
    Child child;
    EventStream stream;
};

// gtest ASSERT macros need a function returning void, so a failure here is reported with EXPECT
// and then aborts. The ternary calls error() only when spawning failed.
Started start(Command cmd) {
    auto child = cmd.spawn();
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message());
    if (!child) std::abort();
    auto stream = child->events();
    EXPECT_TRUE(stream.has_value());
    if (!stream) std::abort();
    return {std::move(*child), std::move(*stream)};
}

// "-loglevel level+info" comes before everything the caller adds, and the rest keeps the call
// order. An argument with a space stays a single element, and the executable is kept apart from
// the arguments.
TEST(Runner, CommandPutsLogLevelFirstAndAddsOptionsInOrder) {
    Command cmd("ffmpeg");
    cmd.hide_banner().args({"-i", "in put.mp4"}).overwrite().arg("out.mp4");
    const std::vector<std::string> expected = {"-loglevel", "level+info", "-hide_banner", "-i",
                                               "in put.mp4", "-y",        "out.mp4"};
    EXPECT_EQ(cmd.arguments(), expected);
    EXPECT_EQ(cmd.exe(), "ffmpeg");
}

// fps=2 over the 3 s source gives 6 frames, numbered 0 to 5 and stamped k/2 = 0, 0.5, … 2.5 s. An
// rgb24 frame is 320 × 240 × 3 = 230400 bytes.
TEST(Runner, RawVideoIsCutIntoNumberedTimedFrames) {
    struct Case {
        const char* pix_fmt;
        size_t bytes_per_pixel;
    };
    for (const Case c : {Case{"rgb24", 3}, Case{"rgba", 4}, Case{"gray", 1}}) {
        SCOPED_TRACE(c.pix_fmt);
        const std::vector<std::string> args = {"-f", "lavfi", "-i", kTestSrc, "-filter:v", "fps=2",
                                               "-f", "rawvideo", "-pix_fmt", c.pix_fmt};
        Command cmd(testing::ffmpeg_exe());
        for (const auto& a : args) cmd.arg(a);
        cmd.arg("-");
        auto run = start(std::move(cmd));
        auto events = drain(run.stream);

        auto frames = all_of<OutputFrame>(events);
        ASSERT_EQ(frames.size(), 6u);
        std::vector<uint8_t> joined;
        for (uint32_t k = 0; k < frames.size(); ++k) {
            const auto& f = *frames[k];
            EXPECT_EQ(f.frame_num, k);
            // Exact float equality holds because halves of small integers are exactly
            // representable.
            EXPECT_EQ(f.timestamp, static_cast<float>(k) / 2.0f);
            EXPECT_EQ(f.width, 320u);
            EXPECT_EQ(f.height, 240u);
            EXPECT_EQ(f.output_index, 0u);
            EXPECT_EQ(f.pix_fmt, c.pix_fmt);
            EXPECT_EQ(f.data.size(), 320u * 240u * c.bytes_per_pixel);
            joined.insert(joined.end(), f.data.begin(), f.data.end());
        }
        // Framing keeps every byte in place.
        EXPECT_EQ(joined, reference_output(args, std::string("frames.") + c.pix_fmt + ".raw"));

        // Raw video arrives only as frames, never as chunks, and the run ends with one Done and
        // one EndOfLog.
        EXPECT_EQ(all_of<Done>(events).size(), 1u);
        EXPECT_EQ(all_of<EndOfLog>(events).size(), 1u);
        EXPECT_TRUE(all_of<OutputChunk>(events).empty());
        EXPECT_TRUE(all_of<ErrorEvent>(events).empty());
        // The output stream report must arrive before any frame, and Done after the last frame.
        EXPECT_LT(first_index<ParsedOutputStream>(events), first_index<OutputFrame>(events));
        EXPECT_GT(first_index<Done>(events), last_index<OutputFrame>(events));
        // Once drained, the stream keeps returning nothing.
        EXPECT_FALSE(run.stream.next().has_value());
    }
}

// The banner video is 6 s of 25 fps h264, so fps=2 gives 12 frames. "-vsync" is there to produce
// the deprecation warning checked below.
TEST(Runner, DetectionRunReportsMetadataWithRawLines) {
    auto video = testing::banner_video().string();
    Command cmd(testing::ffmpeg_exe());
    cmd.args({"-hwaccel", "auto", "-i", video, "-filter:v", "fps=2", "-vsync", "drop", "-an", "-y", "-f",
              "rawvideo", "-pix_fmt", "rgb24", "-"});
    auto run = start(std::move(cmd));
    auto events = drain(run.stream);

    auto versions = all_of<ParsedVersion>(events);
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_FALSE(versions[0]->version.empty());
    // raw keeps FFmpeg's whole line, level tag included, around the parsed version.
    EXPECT_TRUE(versions[0]->raw.starts_with("[info] ffmpeg version " + versions[0]->version + " ")) << versions[0]->raw;

    auto configs = all_of<ParsedConfiguration>(events);
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_TRUE(configs[0]->raw.starts_with("[info]   configuration: --")) << configs[0]->raw;

    auto inputs = all_of<ParsedInput>(events);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0]->format, "mov,mp4,m4a,3gp,3g2,mj2");
    EXPECT_EQ(inputs[0]->url, video);
    EXPECT_EQ(inputs[0]->raw, "[info] Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '" + video + "':");

    auto durations = all_of<ParsedDuration>(events);
    ASSERT_EQ(durations.size(), 1u);
    EXPECT_DOUBLE_EQ(durations[0]->duration, 6.0);
    EXPECT_TRUE(durations[0]->raw.starts_with("[info]   Duration: 00:00:06.00, ")) << durations[0]->raw;

    auto in_streams = all_of<ParsedInputStream>(events);
    ASSERT_EQ(in_streams.size(), 1u);
    EXPECT_EQ(in_streams[0]->stream.format, "h264");
    EXPECT_EQ(in_streams[0]->stream.pix_fmt, "yuv420p");
    EXPECT_EQ(in_streams[0]->stream.width, 320u);
    EXPECT_DOUBLE_EQ(in_streams[0]->stream.fps, 25);
    EXPECT_TRUE(in_streams[0]->raw.starts_with("[info]   Stream #0:0")) << in_streams[0]->raw;

    auto mappings = all_of<ParsedStreamMapping>(events);
    // Both the "Stream mapping:" header and the line under it become mapping events.
    ASSERT_EQ(mappings.size(), 2u);
    EXPECT_EQ(mappings[0]->raw, "[info] Stream mapping:");
    EXPECT_EQ(mappings[0]->text, "Stream mapping:");
    EXPECT_EQ(mappings[1]->text, "Stream #0:0 -> #0:0 (h264 (native) -> rawvideo (native))");

    auto outputs = all_of<ParsedOutput>(events);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0]->format, "rawvideo");
    EXPECT_EQ(outputs[0]->url, "pipe:");

    auto out_streams = all_of<ParsedOutputStream>(events);
    ASSERT_EQ(out_streams.size(), 1u);
    EXPECT_EQ(out_streams[0]->stream.format, "rawvideo");
    EXPECT_EQ(out_streams[0]->stream.pix_fmt, "rgb24");
    EXPECT_DOUBLE_EQ(out_streams[0]->stream.fps, 2);

    // Non-decreasing first positions mean the report kinds arrive in FFmpeg's order, with all
    // frames between the output stream and Done.
    std::vector<ptrdiff_t> order = {first_index<ParsedVersion>(events),      first_index<ParsedConfiguration>(events),
                                    first_index<ParsedInput>(events),        first_index<ParsedDuration>(events),
                                    first_index<ParsedInputStream>(events),  first_index<ParsedStreamMapping>(events),
                                    first_index<ParsedOutput>(events),       first_index<ParsedOutputStream>(events),
                                    first_index<OutputFrame>(events),        last_index<OutputFrame>(events),
                                    first_index<Done>(events)};
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(all_of<OutputFrame>(events).size(), 12u);

    // The level tag is gone from every text; FFmpeg's context prefix stays.
    bool vsync_warning = false, context_warning = false;
    for (auto* l : all_of<LogLine>(events)) {
        // No text may still contain a level tag.
        EXPECT_EQ(l->text.find("[info]"), std::string::npos) << l->text;
        EXPECT_EQ(l->text.find("[warning]"), std::string::npos) << l->text;
        vsync_warning |= l->level == LogLevel::Warning && l->text == "-vsync is deprecated. Use -fps_mode";
        // The rawvideo context prefix stays at the front of the warning text, and its address
        // varies between runs.
        context_warning |= l->level == LogLevel::Warning && l->text.starts_with("[rawvideo @ 0x") &&
                           l->text.ends_with("] Encoder did not produce proper pts, making some up.");
    }
    EXPECT_TRUE(vsync_warning);
    EXPECT_TRUE(context_warning);

    auto progress = all_of<Progress>(events);
    ASSERT_FALSE(progress.empty());
    // The last statistics line reports the full 6 s.
    EXPECT_DOUBLE_EQ(progress.back()->time, 6.0);
    EXPECT_GT(progress.back()->speed, 0.0f);
    EXPECT_TRUE(progress.back()->raw.starts_with("[info] frame=")) << progress.back()->raw;
}

// A run that fails before announcing any output ends with EndOfLog alone, without Done. The error
// is a LogLine whose text is the path followed by the system message.
TEST(Runner, MissingInputIsAnErrorLineAndNoDone) {
    const std::string missing = (testing::fixture_dir() / "no-such-input.mp4").string();
    Command cmd(testing::ffmpeg_exe());
    cmd.args({"-i", missing, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    auto run = start(std::move(cmd));
    auto events = drain(run.stream);

    bool error_line = false;
    for (auto* l : all_of<LogLine>(events))
        error_line |= l->level == LogLevel::Error && l->text == missing + ": No such file or directory";
    EXPECT_TRUE(error_line);
    EXPECT_TRUE(all_of<Done>(events).empty());
    EXPECT_TRUE(all_of<OutputFrame>(events).empty());
    EXPECT_EQ(all_of<EndOfLog>(events).size(), 1u);
}

// An encoded format written to the pipe arrives as OutputChunk events, never as frames.
TEST(Runner, EncodedOutputArrivesAsChunks) {
    const std::vector<std::string> args = {"-f", "lavfi", "-i", kTestSrc, "-c:v", "libx264", "-preset",
                                           "ultrafast", "-threads", "1", "-f", "mpegts"};
    Command cmd(testing::ffmpeg_exe());
    cmd.hide_banner();
    for (const auto& a : args) cmd.arg(a);
    cmd.arg("-");
    auto run = start(std::move(cmd));
    auto events = drain(run.stream);

    // "-hide_banner" suppresses the version line, so no ParsedVersion event appears.
    EXPECT_TRUE(all_of<ParsedVersion>(events).empty());  // -hide_banner
    EXPECT_TRUE(all_of<OutputFrame>(events).empty());
    auto bytes = concat_chunks(events);
    ASSERT_FALSE(bytes.empty());
    // MPEG transport stream packets are 188 bytes each, so whole packets give a multiple of 188.
    EXPECT_EQ(bytes.size() % 188, 0u);  // whole transport-stream packets
    EXPECT_EQ(bytes, reference_output(args, "chunks.ts"));
    EXPECT_EQ(all_of<Done>(events).size(), 1u);
    EXPECT_GT(first_index<Done>(events), last_index<OutputChunk>(events));
}

TEST(Runner, CollectMetadataKeepsTheOutputForLaterReads) {
    auto video = testing::banner_video().string();
    // Without statistics lines the report only ends with FFmpeg's closing summary, after
    // all output was written: then the whole output passes by while metadata is collected.
    for (bool stats : {true, false}) {
        SCOPED_TRACE(stats ? "with statistics" : "-nostats");
        std::vector<std::string> args = {"-copyts", "-ss",     "0",         "-i",       video, "-c:v",
                                         "libx264", "-preset", "ultrafast", "-threads", "1",   "-f",
                                         "mpegts"};
        if (!stats) args.insert(args.begin(), "-nostats");
        Command cmd(testing::ffmpeg_exe());
        cmd.hide_banner();
        for (const auto& a : args) cmd.arg(a);
        cmd.arg("-");
        auto run = start(std::move(cmd));

        // collect_metadata reads ahead until the inputs, durations, streams and outputs are known.
        // The test's later checks show that whatever it read stays queued for next().
        auto md = run.stream.collect_metadata();
        ASSERT_TRUE(md.has_value()) << md.error();
        ASSERT_EQ(md->inputs.size(), 1u);
        EXPECT_EQ(md->inputs[0].url, video);
        ASSERT_EQ(md->input_durations.size(), 1u);
        ASSERT_TRUE(md->input_durations[0].has_value());
        EXPECT_DOUBLE_EQ(*md->input_durations[0], 6.0);
        ASSERT_EQ(md->input_streams.size(), 1u);
        ASSERT_EQ(md->outputs.size(), 1u);
        EXPECT_EQ(md->outputs[0].format, "mpegts");
        ASSERT_EQ(md->output_streams.size(), 1u);
        EXPECT_EQ(md->output_streams[0].format, "h264");

        // A second call must return the same metadata without reading further.
        auto again = run.stream.collect_metadata();
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->inputs[0].raw, md->inputs[0].raw);
        EXPECT_EQ(again->output_streams[0].format, "h264");

        // Nothing FFmpeg wrote is lost to the collection.
        auto events = drain(run.stream);
        // The chunks read during the collection must reach next() in order, so the bytes still
        // equal the reference file.
        EXPECT_EQ(concat_chunks(events), reference_output(args, "metadata.ts"));
        EXPECT_EQ(all_of<Done>(events).size(), 1u);
    }
}

// When the stream ends before the metadata is complete, the error text carries FFmpeg's message. A
// repeated call gives the same error, and the stream stays ended.
TEST(Runner, CollectMetadataFailsWhenTheStreamEndsFirst) {
    const std::string missing = (testing::fixture_dir() / "no-such-input.mp4").string();
    Command cmd(testing::ffmpeg_exe());
    cmd.hide_banner().args({"-i", missing, "-f", "mpegts", "-"});
    auto run = start(std::move(cmd));

    auto md = run.stream.collect_metadata();
    ASSERT_FALSE(md.has_value());
    EXPECT_NE(md.error().find("No such file or directory"), std::string::npos) << md.error();
    auto again = run.stream.collect_metadata();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), md.error());
    EXPECT_FALSE(run.stream.next().has_value());
}

// "-re" reads the 600 s source at its own pace, so without the quit command the run would take
// minutes.
TEST(Runner, QuitCommandEndsALongJobWithDone) {
    Command cmd(testing::ffmpeg_exe());
    cmd.args({"-re", "-f", "lavfi", "-i", kLongSrc, "-filter:v", "fps=2", "-f", "rawvideo", "-pix_fmt", "rgb24",
              "-"});
    auto run = start(std::move(cmd));
    auto stdin_pipe = run.child.take_stdin();
    ASSERT_TRUE(stdin_pipe.has_value());
    // take_stdin hands the pipe out once, and a second call gets nothing.
    EXPECT_FALSE(run.child.take_stdin().has_value());  // handed out once

    std::vector<Event> events;
    while (auto e = run.stream.next()) {
        // This is computed before the push, so it is true only for the first frame.
        bool first_frame = std::holds_alternative<OutputFrame>(*e) && all_of<OutputFrame>(events).empty();
        events.push_back(std::move(*e));
        if (first_frame) {
            // "q" on standard input asks FFmpeg to stop and write its closing output, which still
            // leads to Done.
            ASSERT_TRUE(stdin_pipe->write_all("q\n").has_value());
        }
    }
    EXPECT_EQ(all_of<Done>(events).size(), 1u);
    // Fewer than 600 s × 2 fps = 1200 frames shows that the run ended early.
    EXPECT_LT(all_of<OutputFrame>(events).size(), 1200u);
    expect_reaped(run.stream.pid());

    // FFmpeg is gone: writing fails with EPIPE instead of ending the program.
    auto write = stdin_pipe->write_all("q\n");
    // SIGPIPE is ignored by the initializer at namespace scope, so writing to the finished process
    // returns EPIPE instead of ending the test program.
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error(), std::error_code(EPIPE, std::system_category()));
}

// Done carries the exit status. The test covers a normal end, the quit command, kill through the
// stream, and a SIGTERM sent from outside.
TEST(Runner, DoneTellsHowFfmpegEnded) {
    enum class End { Finished, Quit, Killed, Terminated };
    for (End end : {End::Finished, End::Quit, End::Killed, End::Terminated}) {
        SCOPED_TRACE(static_cast<int>(end));
        Command cmd(testing::ffmpeg_exe());
        cmd.args({"-f", "lavfi", "-i", end == End::Finished ? kTestSrc : kLongSrc, "-f", "rawvideo", "-pix_fmt",
                  "rgb24", "-"});
        auto run = start(std::move(cmd));
        auto stdin_pipe = run.child.take_stdin();
        std::vector<Event> events;
        bool asked = false;
        while (auto e = run.stream.next()) {
            bool frame = std::holds_alternative<OutputFrame>(*e);
            events.push_back(std::move(*e));
            // Only the first frame of a stopping case triggers the action, and a finishing run is
            // left alone.
            if (!frame || asked || end == End::Finished) continue;
            asked = true;
            if (end == End::Quit) {
                ASSERT_TRUE(stdin_pipe->write_all("q\n").has_value());
            } else if (end == End::Killed) {
                ASSERT_TRUE(run.stream.kill().has_value());
            } else {
                // SIGTERM is sent straight to the pid, outside the runner's own kill.
                ASSERT_EQ(::kill(run.stream.pid(), SIGTERM), 0);
            }
        }
        auto done = all_of<Done>(events);
        ASSERT_EQ(done.size(), 1u);
        const auto& status = done[0]->status;
        switch (end) {
            case End::Finished:
            case End::Quit:
                EXPECT_TRUE(status.success()) << status.describe();
                EXPECT_EQ(status.describe(), "exited with status 0");
                break;
            case End::Killed:
                EXPECT_FALSE(status.success());
                EXPECT_EQ(status.signal, SIGKILL);
                EXPECT_EQ(status.describe(), "was killed by signal 9 (Killed)");
                break;
            case End::Terminated:  // FFmpeg catches SIGTERM and exits with 255
                EXPECT_FALSE(status.success());
                EXPECT_EQ(status.describe(), "exited with status 255");
                break;
        }
        // Every way of ending must leave the process reaped.
        expect_reaped(run.stream.pid());
    }
}

// The named pipe's name contains this process's id so that parallel runs do not share it. A
// leftover pipe from an earlier run is removed first, because mkfifo fails on an existing name.
TEST(Runner, NextWithALimitTimesOutWhileFfmpegIsSilent) {
    // FFmpeg opening a named pipe that nobody writes reports nothing after its banner.
    auto fifo = testing::fixture_dir() / ("silent-" + std::to_string(::getpid()) + ".fifo");
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Command cmd(testing::ffmpeg_exe());
    cmd.args({"-i", fifo.string(), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    auto run = start(std::move(cmd));
    bool timed_out = false;
    size_t before = 0;
    while (!timed_out) {
        // With a limit, next() sets timed_out and returns nothing when no event arrives within 500
        // ms. A real end of stream instead returns nothing with timed_out false, which the ASSERT
        // rejects.
        auto e = run.stream.next(std::chrono::milliseconds(500), timed_out);
        if (timed_out) {
            EXPECT_FALSE(e.has_value());
        } else {
            ASSERT_TRUE(e.has_value()) << "the stream ended although FFmpeg still waits";
            ++before;
        }
    }
    EXPECT_GT(before, 0u) << "the banner came first";
    // Still open: killing FFmpeg ends it, without Done (no output was ever announced).
    ASSERT_TRUE(run.stream.kill().has_value());
    auto rest = drain(run.stream);
    EXPECT_TRUE(all_of<Done>(rest).empty());
    EXPECT_EQ(all_of<EndOfLog>(rest).size(), 1u);
    expect_reaped(run.stream.pid());
    // Removes the pipe file so later runs start clean.
    std::filesystem::remove(fifo);
}

// Killing must work through the child before or after the stream is opened, through the stream, or
// through kill_all_children. After that the stream drains to its end, the process is reaped, and a
// further kill fails.
TEST(Runner, KillEndsTheStreamBeforeOrAfterItOpened) {
    enum class Way { ChildBeforeEvents, ChildAfterEvents, Stream, AllChildren };
    for (Way way : {Way::ChildBeforeEvents, Way::ChildAfterEvents, Way::Stream, Way::AllChildren}) {
        SCOPED_TRACE(static_cast<int>(way));
        Command cmd(testing::ffmpeg_exe());
        cmd.args({"-re", "-f", "lavfi", "-i", kLongSrc, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
        auto child = cmd.spawn();
        ASSERT_TRUE(child.has_value());
        if (way == Way::ChildBeforeEvents) {
            ASSERT_TRUE(child->kill().has_value());
        }
        auto stream = child->events();
        ASSERT_TRUE(stream.has_value());
        // events() opens the stream once, even when the child was already killed.
        EXPECT_FALSE(child->events().has_value());  // opened once only
        if (way != Way::ChildBeforeEvents) {
            // Let it run until the output is under way.
            while (auto e = stream->next())
                if (std::holds_alternative<OutputFrame>(*e)) break;
            if (way == Way::ChildAfterEvents) {
                ASSERT_TRUE(child->kill().has_value());
            }
            if (way == Way::Stream) {
                ASSERT_TRUE(stream->kill().has_value());
            }
            if (way == Way::AllChildren) platform::process::kill_all_children();
        }
        drain(*stream);
        expect_reaped(child->pid());
        // A reaped child cannot be killed, so this kill reports failure.
        EXPECT_FALSE(child->kill().has_value());  // nothing left to kill
    }
}

// No descriptor and no zombie may remain after a drained run, a stream destroyed mid-run, or a
// child destroyed without opening its stream.
TEST(Runner, NothingIsLeftBehindHoweverTheRunEnds) {
    enum class End { Drained, StreamDestroyedEarly, ChildDroppedUnopened };
    for (End end : {End::Drained, End::StreamDestroyedEarly, End::ChildDroppedUnopened}) {
        SCOPED_TRACE(static_cast<int>(end));
        // Snapshot of the descriptors before the run, compared after the objects are destroyed.
        auto before = open_fds();
        pid_t pid = -1;
        {
            Command cmd(testing::ffmpeg_exe());
            if (end == End::Drained)
                cmd.args({"-f", "lavfi", "-i", kTestSrc, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
            else
                cmd.args({"-re", "-f", "lavfi", "-i", kLongSrc, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
            auto child = cmd.spawn();
            ASSERT_TRUE(child.has_value());
            pid = child->pid();
            // In the two early cases, leaving this block destroys the stream and the child while
            // the long job is still running.
            if (end != End::ChildDroppedUnopened) {
                auto stream = child->events();
                ASSERT_TRUE(stream.has_value());
                if (end == End::Drained) {
                    drain(*stream);
                    expect_reaped(pid);
                    EXPECT_EQ(open_fds(), before);
                } else {
                    while (auto e = stream->next())
                        if (std::holds_alternative<OutputFrame>(*e)) break;
                }
            }
        }
        // Only the destructors ran here, so they are what reaped the process and closed its
        // descriptors.
        expect_reaped(pid);
        EXPECT_EQ(open_fds(), before);
    }
}

// Whether a path or a bare name is missing, spawn must return ENOENT as a system error and leave
// no descriptor open.
TEST(Runner, MissingExecutableIsTheSystemError) {
    auto before = open_fds();
    for (const char* exe : {"/nonexistent/dir/ffmpeg", "zelvane-no-such-program"}) {
        auto child = Command(exe).spawn();
        ASSERT_FALSE(child.has_value()) << exe;
        EXPECT_EQ(child.error(), std::error_code(ENOENT, std::system_category())) << exe;
        // The message is the system's text for ENOENT.
        EXPECT_EQ(child.error().message(), "No such file or directory");
    }
    EXPECT_EQ(open_fds(), before);
}

}  // namespace
}  // namespace zelvane::ffmpeg
