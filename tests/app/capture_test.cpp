// The screen capture: the replay window's bookkeeping and the pins of clips being joined
// (tables of cases), and the real thing on a virtual X display of its own with a client
// of ours painting changing content: the ring stays bounded, "clip last n s" gives
// n − 1 … n s starting with a key frame, a recording survives, a killed FFmpeg is
// reported and clips stay intact, a segment that cannot be opened is skipped, and a
// recording that cannot be written holds up neither the status nor the recording calls.
#include "app/capture/capture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/process/child.hpp"
#include "tests/support/webdriver.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelvane::app::capture {
namespace {

using zelvane::testing::TempDir;

namespace fs = std::filesystem;

SegmentRing ring_of(int count, double length = 1) {
    SegmentRing ring;
    for (int i = 0; i < count; ++i) ring.push({"seg" + std::to_string(i) + ".ts", i * length, (i + 1) * length});
    return ring;
}

TEST(CaptureRing, ParsesSegmentLines) {
    struct Case {
        std::string line;
        bool ok;
        double start, end;
    } cases[] = {
        {"seg000003.ts,3.000000,4.000000", true, 3, 4},
        {"seg000004.ts,4.000000,4.900000\r", true, 4, 4.9},
        {"a,b.ts,1,2", true, 1, 2},  // a comma in the name: the times are the last two fields
        {"seg.ts,1", false, 0, 0},
        {"seg.ts,x,2", false, 0, 0},
        {"../seg.ts,1,2", false, 0, 0},  // never a path outside the folder
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        auto s = parse_segment_line(c.line);
        EXPECT_EQ(s.has_value(), c.ok) << c.line;
        if (s && c.ok) {
            EXPECT_DOUBLE_EQ(s->start, c.start) << c.line;
            EXPECT_DOUBLE_EQ(s->end, c.end) << c.line;
        }
    }
}

TEST(CaptureRing, TrimKeepsTheWindowAndNoMore) {
    struct Case {
        int segments;
        double window;
        std::optional<double> pinned;
        size_t kept;
        double oldest;
    } cases[] = {
        {60, 15, {}, 15, 45},    // exactly the window
        {10, 15, {}, 10, 0},     // shorter than the window: everything
        {60, 14.5, {}, 15, 45},  // the window is never shorter than asked
        {60, 15, 30.5, 30, 30},  // a clip being joined from 30 s holds its segments
        {1, 0.1, {}, 1, 0},      // the newest segment always stays
    };
    for (const auto& c : cases) {
        auto ring = ring_of(c.segments);
        auto dropped = ring.trim(c.window, c.pinned);
        EXPECT_EQ(ring.size(), c.kept) << c.segments << " " << c.window;
        EXPECT_EQ(dropped.size() + ring.size(), static_cast<size_t>(c.segments));
        EXPECT_DOUBLE_EQ(ring.oldest_start(), c.oldest);
        if (!dropped.empty()) {
            EXPECT_EQ(dropped.front(), "seg0.ts");
        }
    }
}

TEST(CaptureRing, LastAndRangeSelectWholeSegments) {
    auto ring = ring_of(60);
    ring.trim(15);
    struct Case {
        double seconds;
        double start, end;
    } last_cases[] = {{15, 45, 60}, {14.5, 46, 60}, {5, 55, 60}, {100, 45, 60}, {1, 59, 60}};
    for (const auto& c : last_cases) {
        auto s = ring.last(c.seconds);
        EXPECT_DOUBLE_EQ(s.start, c.start) << c.seconds;
        EXPECT_DOUBLE_EQ(s.end, c.end) << c.seconds;
        EXPECT_LE(s.duration(), c.seconds + 1e-9);
        EXPECT_GT(s.duration(), std::min(c.seconds, 15.0) - 1);
    }
    EXPECT_TRUE(ring.last(0.5).segments.empty());
    EXPECT_TRUE(SegmentRing{}.last(15).segments.empty());

    struct Range {
        double from, to;
        double start, end;
        size_t count;
    } ranges[] = {
        {50.2, 53.7, 50, 54, 4},
        {40, 47, 45, 47, 2},
        {59.5, 70, 59, 60, 1},
        {10, 20, 0, 0, 0},
        {50, 53, 50, 53, 3},                // edges on segment edges: the segments before and after stay out
        {50 - 1e-9, 53 + 1e-9, 50, 53, 3},  // so do they when the edges are off by a rounding error
        {49.999, 53.001, 49, 54, 5},        // a millisecond of a segment is part of the range
        {60, 61, 0, 0, 0},                  // starts where the newest segment ends
    };
    for (const auto& r : ranges) {
        auto s = ring.range(r.from, r.to);
        EXPECT_EQ(s.segments.size(), r.count) << r.from;
        if (r.count) {
            EXPECT_DOUBLE_EQ(s.start, r.start);
            EXPECT_DOUBLE_EQ(s.end, r.end);
        }
    }
}

TEST(CapturePins, BelongToTheCaptureTheyWereTakenOn) {
    // Steps: "p<t>" a clip pins its segments from t, "u<i>" the i-th pin is let go (the
    // clip was joined), "r" the capture stops or restarts. `kept` is what a 5-second
    // window of 60 one-second segments keeps under the pins left.
    struct Case {
        std::vector<std::string> steps;
        std::optional<double> oldest;
        size_t kept;
    } cases[] = {
        {{}, {}, 5},
        {{"p3", "p5", "u0"}, 5, 55},
        {{"p3", "p3", "u0"}, 3, 57},  // two clips from one segment
        {{"p3", "u0"}, {}, 5},
        {{"p3", "r"}, {}, 5},                   // a stop lets every pin go
        {{"p3", "r", "u0"}, {}, 5},             // the clip joined after the stop pins nothing
        {{"p3", "r", "u0", "p7"}, 7, 53},       // ... nor in the next capture
        {{"p3", "r", "p3", "u0"}, 3, 57},       // and does not free the next capture's pin
        {{"p3", "r", "p3", "u1", "u0"}, {}, 5},
    };
    for (const auto& c : cases) {
        PinSet pins;
        std::vector<PinSet::Pin> taken;
        std::string name;
        for (const auto& step : c.steps) {
            name += step + " ";
            if (step[0] == 'p') taken.push_back(pins.pin(std::stod(step.substr(1))));
            if (step[0] == 'u') pins.unpin(taken.at(std::stoul(step.substr(1))));
            if (step[0] == 'r') pins.reset();
        }
        EXPECT_EQ(pins.oldest(), c.oldest) << name;
        auto ring = ring_of(60);
        ring.trim(5, pins.oldest());
        EXPECT_EQ(ring.size(), c.kept) << name;
    }
    PinSet pins;
    auto before = pins.pin(1);
    pins.reset();
    EXPECT_FALSE(pins.current(before));
    EXPECT_TRUE(pins.current(pins.pin(1)));
}

TEST(CaptureRing, LivePlaylistNamesTheNewestSegments) {
    auto ring = ring_of(10);
    std::string text = ring.live_playlist(4, 1'700'000'000'000);
    EXPECT_NE(text.find("#EXT-X-MEDIA-SEQUENCE:6\n"), std::string::npos) << text;
    EXPECT_NE(text.find("#EXT-X-PROGRAM-DATE-TIME:2023-11-14T22:13:26.000Z\n#EXTINF:1.000,\nseg6.ts\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("seg9.ts\n"), std::string::npos);
    EXPECT_EQ(text.find("seg5.ts"), std::string::npos);
    EXPECT_EQ(text.find("#EXT-X-ENDLIST"), std::string::npos);  // live: it goes on
}

TEST(CaptureSource, ChoosesFromWhatTheSessionOffers) {
    struct Case {
        SourcePreference preference;
        std::string display;
        const char* wayland;
        bool portal;
        std::optional<SourceKind> kind;  // empty: fails
        std::string message;             // a part of the failure's message
    };
    const auto A = SourcePreference::Auto, P = SourcePreference::Portal;
    const Case cases[] = {
        {A, ":0", nullptr, false, SourceKind::X11, ""},
        {A, ":0", nullptr, true, SourceKind::X11, ""},           // X11 unless asked for the portal
        {P, ":0", nullptr, true, SourceKind::Portal, ""},        // asked for
        {P, ":0", nullptr, false, SourceKind::X11, ""},          // asked for, but none offers it
        {A, "", "wayland-0", true, SourceKind::Portal, ""},      // Wayland alone
        {A, ":1", "wayland-0", true, SourceKind::Portal, ""},    // XWayland shows X11 programs only
        {A, ":1", "wayland-0", false, SourceKind::X11, ""},      // XWayland when nothing else
        {A, "", "wayland-0", false, std::nullopt, "xdg-desktop-portal"},
        {A, "", "", false, std::nullopt, "DISPLAY is not set"},  // an empty WAYLAND_DISPLAY is none
        {P, "", nullptr, false, std::nullopt, "DISPLAY is not set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display + " / " + (c.wayland ? c.wayland : "-") + (c.portal ? " / portal" : ""));
        auto kind = choose_source(c.preference, c.display, c.wayland, c.portal);
        if (c.kind) {
            ASSERT_TRUE(kind) << kind.error().message();
            EXPECT_EQ(*kind, *c.kind);
        } else {
            ASSERT_FALSE(kind);
            EXPECT_NE(kind.error().message().find(c.message), std::string::npos) << kind.error().message();
        }
    }
    X11FrameSource x11(":5");
    auto input = x11.open(25);
    ASSERT_TRUE(input);
    EXPECT_EQ(input->ffmpeg_args,
              (std::vector<std::string>{"-f", "x11grab", "-framerate", "25", "-draw_mouse", "1", "-i", ":5"}));
    EXPECT_TRUE(input->fds.empty());
}

// ---- the real capture ----

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

double probe_duration(const std::string& path) {
    auto out = run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "'");
    return out.empty() ? -1 : std::stod(out);
}

// "1,0.000000" for a key frame at 0: the first video frame's key flag and time.
std::string first_frame(const std::string& path) {
    auto out = run("ffprobe -v error -select_streams v -read_intervals %+#1 -show_entries frame=key_frame,pts_time "
                   "-of csv=p=0 '" +
                   path + "'");
    while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
    return out;
}

struct Events {
    std::mutex m;
    std::vector<std::pair<std::string, nlohmann::json>> list;
};

// Waits up to `seconds` for `done()`; answers its last value.
template <class F>
bool eventually(F done, double seconds = 10) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A private folder for one test's files, removed at its end.
CaptureOptions options_on(const testing::VirtualDisplay& display) {
    CaptureOptions options;
    options.fps = 30;
    options.display = display.name();
    options.ffmpeg_exe = ZELVANE_BIN_DIR "/ffmpeg";
    return options;
}

TEST(CaptureX11, RingClipRecordingAndAKilledFfmpeg) {
    testing::VirtualDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "Xvfb could not start";
    ::setenv("DISPLAY", display.name().c_str(), 1);
    auto drawer = platform::process::ChildProcess::spawn(ZELVANE_CAPTURE_DRAWER, {"30"});
    ASSERT_TRUE(drawer);

    Events events;
    ScreenCapture capture([&](const std::string& e, const nlohmann::json& p) {
        std::lock_guard lock(events.m);
        events.list.emplace_back(e, p);
    });
    CaptureOptions options;
    options.fps = 30;
    options.window_seconds = 15;
    options.display = display.name();
    options.ffmpeg_exe = ZELVANE_BIN_DIR "/ffmpeg";
    auto started = capture.start(options);
    ASSERT_TRUE(started) << started.error().message();
    const fs::path dir = started->dir;
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

    // A recording of about four seconds, from the third second on.
    const fs::path recording = dir.parent_path() / (dir.filename().string() + "-recording.ts");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(capture.start_recording(recording.string()));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    auto stopped = capture.stop_recording();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, recording.string());
    EXPECT_FALSE(capture.stop_recording());

    // The ring stays bounded while the capture runs on.
    size_t most_files = 0;
    for (int i = 0; i < 16; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        size_t files = 0;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".ts") ++files;
        most_files = std::max(most_files, files);
    }
    auto status = capture.status();
    EXPECT_TRUE(status.running);
    EXPECT_GE(status.captured_until, 19);
    EXPECT_LE(status.segments, 17u);
    EXPECT_LE(most_files, 18u);  // the window, the playlist's margin and the one being written
    EXPECT_GE(status.buffered, 15);
    EXPECT_LE(status.buffered, 17);
    EXPECT_GT(status.frames, 400);

    auto clip = capture.clip_last(15);
    ASSERT_TRUE(clip) << clip.error().message();
    double d = probe_duration(clip->path);
    EXPECT_GE(d, 13.9) << clip->path;
    EXPECT_LE(d, 15.2) << clip->path;
    EXPECT_EQ(first_frame(clip->path).substr(0, 2), "1,") << first_frame(clip->path);

    // A window of the capture clock, waiting for the footage to exist.
    const double now = capture.status().captured_until;
    auto later = capture.clip_range(now - 3, now + 2, 10);
    ASSERT_TRUE(later) << later.error().message();
    EXPECT_GE(later->end, now + 2);
    EXPECT_NEAR(probe_duration(later->path), later->duration, 0.3);
    EXPECT_FALSE(capture.clip_range(0, 2, 0)) << "the first seconds have left the window";

    // The recording holds the whole segments finished in its four seconds: three or four.
    double r = probe_duration(recording.string());
    EXPECT_GE(r, 2.9);
    EXPECT_LE(r, 5.5);
    EXPECT_EQ(first_frame(recording.string()).substr(0, 2), "1,");

    // A recording onto a full disk stops with a message; the capture goes on.
    ASSERT_TRUE(capture.start_recording("/dev/full"));
    for (int i = 0; i < 60 && capture.status().recording; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(capture.status().recording);
    EXPECT_TRUE(capture.status().running);
    // An event follows the status that announces it: it is sent once the capture's lock
    // is let go.
    const auto await_event = [&events] {
        for (int i = 0; i < 60; ++i) {
            {
                std::lock_guard lock(events.m);
                if (!events.list.empty()) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    };
    await_event();
    {
        std::lock_guard lock(events.m);
        ASSERT_EQ(events.list.size(), 1u);
        EXPECT_EQ(events.list[0].first, "capture-recording-failed");
        EXPECT_NE(events.list[0].second["message"].get<std::string>().find("the disk is full"), std::string::npos)
            << events.list[0].second;
        events.list.clear();
    }

    // FFmpeg dying is reported once, with what it said; the clip already made stays.
    const fs::path kept = dir.parent_path() / (dir.filename().string() + "-kept.mp4");
    fs::rename(clip->path, kept);
    ASSERT_GT(status.pid, 0);
    ::kill(status.pid, SIGKILL);
    for (int i = 0; i < 100 && capture.status().running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(capture.status().running);
    await_event();
    {
        std::lock_guard lock(events.m);
        ASSERT_EQ(events.list.size(), 1u);
        EXPECT_EQ(events.list[0].first, "capture-ended");
        EXPECT_NE(events.list[0].second["message"].get<std::string>().find("killed by signal 9"), std::string::npos);
    }
    EXPECT_NE(capture.status().error.find("Clips already saved are kept"), std::string::npos);
    EXPECT_FALSE(capture.clip_last(5));
    capture.stop();
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_GE(probe_duration(kept.string()), 13.9);

    fs::remove(kept);
    fs::remove(recording);
    (void)(*drawer)->kill();
    (*drawer)->wait();
}

TEST(CaptureX11, TwoStartsAtOnceMakeOneCapture) {
    testing::VirtualDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "Xvfb could not start";
    ScreenCapture capture;
    CaptureOptions options;
    options.display = display.name();
    options.ffmpeg_exe = ZELVANE_BIN_DIR "/ffmpeg";
    Result<CaptureStatus> a, b;
    std::thread other([&] { b = capture.start(options); });
    a = capture.start(options);
    other.join();
    ASSERT_TRUE(a && b) << (a ? b.error().message() : a.error().message());
    EXPECT_EQ(a->dir, b->dir);
    EXPECT_EQ(a->pid, b->pid);
    capture.stop();
    EXPECT_FALSE(fs::exists(a->dir));
}

TEST(CaptureX11, ADisplayThatCannotBeOpenedIsAClearError) {
    ScreenCapture capture;
    CaptureOptions options;
    options.display = ":987";
    options.ffmpeg_exe = ZELVANE_BIN_DIR "/ffmpeg";
    auto started = capture.start(options);
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().message().find("The screen capture ended: FFmpeg exited"), std::string::npos)
        << started.error().message();
    EXPECT_NE(started.error().message().find(":987"), std::string::npos) << started.error().message();
    EXPECT_FALSE(capture.status().running);
    EXPECT_TRUE(capture.status().dir.empty());
}

TEST(CaptureX11, ASegmentThatCannotBeOpenedIsSkippedAndStopsTheRecording) {
    testing::VirtualDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "Xvfb could not start";
    TempDir temp;
    // FFmpeg, except that its third segment is gone by the time it is listed.
    const fs::path wrapper = temp.path / "ffmpeg";
    {
        std::ofstream out(wrapper);
        out << "#!/bin/bash\n"
               "for a; do [[ $a == */seg%06d.ts ]] && dir=$(dirname \"$a\"); done\n"
               "exec '" ZELVANE_BIN_DIR "/ffmpeg' \"$@\" > >(while IFS= read -r line; do\n"
               "  [[ $line == seg000002.ts,* ]] && rm -f \"$dir/seg000002.ts\"\n"
               "  printf '%s\\n' \"$line\"\n"
               "done)\n";
    }
    fs::permissions(wrapper, fs::perms::owner_all);

    Events events;
    ScreenCapture capture([&](const std::string& e, const nlohmann::json& p) {
        std::lock_guard lock(events.m);
        events.list.emplace_back(e, p);
    });
    auto options = options_on(display);
    options.ffmpeg_exe = wrapper.string();
    auto started = capture.start(options);
    ASSERT_TRUE(started) << started.error().message();
    const fs::path recording = temp.path / "recording.ts";
    ASSERT_TRUE(capture.start_recording(recording.string()));

    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(events.m);
        return !events.list.empty();
    }));
    {
        std::lock_guard lock(events.m);
        ASSERT_EQ(events.list.size(), 1u);
        EXPECT_EQ(events.list[0].first, "capture-recording-failed");
        EXPECT_NE(events.list[0].second["message"].get<std::string>().find(
                      "the capture's segment seg000002.ts could not be read (No such file or directory)"),
                  std::string::npos)
            << events.list[0].second;
    }
    EXPECT_FALSE(capture.status().recording);
    EXPECT_GE(probe_duration(recording.string()), 0.9) << "what was recorded before stays playable";

    // The capture goes on without the segment: the live picture and clips never name it.
    ASSERT_TRUE(eventually([&] { return capture.status().captured_until >= 6; }));
    EXPECT_TRUE(capture.status().running);
    const std::string playlist = read_text(started->playlist);
    EXPECT_EQ(playlist.find("seg000002.ts"), std::string::npos) << playlist;
    EXPECT_NE(playlist.find("seg000003.ts"), std::string::npos) << playlist;
    auto clip = capture.clip_range(1, 4, 0);
    ASSERT_TRUE(clip) << clip.error().message();
    EXPECT_GT(probe_duration(clip->path), 1.5);
    capture.stop();
    EXPECT_FALSE(fs::exists(started->dir));
}

TEST(CaptureX11, AStalledRecordingHoldsUpNeitherTheStatusNorTheRecordingCalls) {
    testing::VirtualDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "Xvfb could not start";
    ::signal(SIGPIPE, SIG_IGN);  // as the program does: a reader gone is EPIPE
    auto drawer = platform::process::ChildProcess::spawn(ZELVANE_CAPTURE_DRAWER, {"30"});
    ASSERT_TRUE(drawer);
    TempDir temp;
    // The recording goes into a pipe of one page that nobody reads: the capture's write
    // of the next segment waits, as it does on a disk that has stopped answering.
    const fs::path fifo = temp.path / "recording.ts";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int pipe_size = ::fcntl(reader, F_SETPIPE_SZ, 4096);
    ASSERT_GT(pipe_size, 0);

    ScreenCapture capture;
    auto started = capture.start(options_on(display));
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(capture.start_recording(fifo.string()));
    const auto buffered = [&] {
        int n = 0;
        ::ioctl(reader, FIONREAD, &n);
        return n;
    };
    EXPECT_TRUE(eventually([&] { return buffered() >= pipe_size; }, 15));
    // One more segment, whose write now waits. From here on the capture is asked on
    // other threads only, so that a call that waits fails the test instead of hanging it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    auto status = std::async(std::launch::async, [&] { return capture.status(); });
    const bool answered = status.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "status() waited for the recording's write";
    auto stopped = std::async(std::launch::async, [&] { return capture.stop_recording(); });
    const bool stop_answered = stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(stop_answered) << "stop_recording() waited for the recording's write";
    ::close(reader);  // the write fails (EPIPE) and the capture goes on
    const double until = status.get().captured_until;
    auto path = stopped.get();
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, fifo.string());
    EXPECT_TRUE(eventually([&] { return capture.status().captured_until >= until + 2; }));
    EXPECT_TRUE(capture.status().running);
    EXPECT_FALSE(capture.status().recording);
    capture.stop();
    (void)(*drawer)->kill();
    (*drawer)->wait();
}

// A frame source that refuses (a portal dialog cancelled) leaves nothing behind: no folder,
// no FFmpeg, its message as the capture's, and the source closed.
class RefusingSource : public FrameSource {
public:
    explicit RefusingSource(int* closes) : closes_(closes) {}
    std::string describe() const override { return "refusing"; }
    Result<FrameInput> open(int) override { return fail("You cancelled the screen sharing"); }
    std::string ended() override { return {}; }
    void close() override { ++*closes_; }

private:
    int* closes_;
};

TEST(CaptureSource, ARefusedSourceStartsNothing) {
    TempDir temp;
    int closes = 0;
    ScreenCapture capture;
    CaptureOptions options;
    options.ffmpeg_exe = ZELVANE_BIN_DIR "/ffmpeg";
    options.temp_root = temp.path;
    auto started = capture.start(options, std::make_unique<RefusingSource>(&closes));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "You cancelled the screen sharing");
    EXPECT_GE(closes, 1);
    EXPECT_FALSE(capture.status().running);
    EXPECT_TRUE(fs::is_empty(temp.path));
}

// The pipe source that the PipeWire path uses, with FFmpeg's test picture as the helper
// instead of GStreamer: frames reach the ring and a clip, and when the helper ends (as a
// stream does when the user stops sharing) the capture ends with the source's message,
// its last segment written, and no process left.
TEST(CaptureSource, APipeSourceFeedsTheCaptureAndItsEndEndsIt) {
    TempDir temp;
    Events events;
    ScreenCapture capture([&](const std::string& event, const nlohmann::json& payload) {
        std::lock_guard lock(events.m);
        events.list.emplace_back(event, payload);
    });
    CaptureOptions options;
    options.fps = 25;
    options.ffmpeg_exe = ZELVANE_BIN_DIR "/ffmpeg";
    options.temp_root = temp.path;
    auto source = std::make_unique<PipeFrameSource>(
        "test picture", ZELVANE_BIN_DIR "/ffmpeg",
        std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                 "testsrc2=size=320x240:rate=25", "-t", "4", "-pix_fmt", "yuv420p", "-f",
                                 "yuv4mpegpipe", "pipe:1"},
        std::vector<platform::UniqueFd>{}, "the test picture ended");
    auto* raw = source.get();
    auto started = capture.start(options, std::move(source));
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(started->source, "test picture");
    const pid_t helper = raw->helper_pid();
    ASSERT_GT(helper, 0);

    ASSERT_TRUE(eventually([&] { return capture.status().captured_until >= 2; }));
    auto clip = capture.clip_last(2);
    ASSERT_TRUE(clip) << clip.error().message();
    EXPECT_NEAR(probe_duration(clip->path), 2, 0.6);
    EXPECT_EQ(first_frame(clip->path).substr(0, 2), "1,");
    ASSERT_TRUE(capture.release_clip(clip->path));

    ASSERT_TRUE(eventually([&] { return !capture.status().running; }, 20));
    auto status = capture.status();
    EXPECT_EQ(status.error, "The screen capture ended: the test picture ended. Clips already saved are kept.");
    EXPECT_NEAR(status.captured_until, 4, 0.6);  // the last second too
    {
        std::lock_guard lock(events.m);
        ASSERT_EQ(events.list.size(), 1u);
        EXPECT_EQ(events.list[0].first, "capture-ended");
        EXPECT_EQ(events.list[0].second["message"], status.error);
    }
    EXPECT_NE(::kill(helper, 0), 0);  // collected, not a zombie
    capture.stop();
    EXPECT_TRUE(fs::is_empty(temp.path));
}

}  // namespace
}  // namespace zelvane::app::capture
