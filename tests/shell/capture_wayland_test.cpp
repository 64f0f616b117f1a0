// The screen capture on a Wayland desktop, end to end: the program runs as a Wayland client
// of a headless sway, "Screen Capture" asks the desktop portal (xdg-desktop-portal with
// the wlr back end, set to share the output without a dialog) for a screen cast, and the
// PipeWire stream feeds the live picture, a 10 s recording and a replay clip. The output's
// background turns from red to green at a known time (the "banner"); the recording and
// the clip show the change where it happened. Then the portal's side goes (its back end
// ends, and with it the stream): the capture ends with a clear message and leaves no
// process and no folder.
//
// The desktop (compositor, PipeWire, WirePlumber, the portal, a D-Bus session) is built
// and taken down by scripts/test-wayland.sh, which runs this program with
// ZELVANE_WAYLAND_TEST=1; without it every case is skipped.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "app/capture/capture.hpp"
#include "app/capture/portal_source.hpp"
#include "platform/process/child.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/window.hpp"

namespace zelvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kHelpers = page_prelude(50) + kMainPageHelpers + R"JS(
  const button = (css) => document.querySelector(css);
  const video = () => document.querySelector(".player video");
  const replayClips = async () => (await allRecords("clips")).filter((c) => c.type === "replay-buffer").map((c) => ({
    id: c.id, duration: c.duration, mimeType: c.mimeType, size: c.data.byteLength }));
)JS";

std::string env_or(const char* name, const std::string& fallback = {}) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Runs a command of the desktop (swaymsg, grim); its exit code.
int desktop_command(const std::vector<std::string>& argv, const fs::path& log) { return run_process(argv, log.string()); }

struct Probe {
    int width = 0, height = 0;
    double duration = 0;
    double fps = 0;
};

Probe probe(const fs::path& file) {
    const std::string out = file.string() + ".probe.json";
    int rc = run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "format=duration:stream=width,height,avg_frame_rate,r_frame_rate", "-of", "json", file.string()},
                         out);
    EXPECT_EQ(rc, 0) << "ffprobe " << file;
    std::ifstream in(out);
    json doc = json::parse(in, nullptr, false);
    Probe p;
    if (doc.is_discarded() || doc["streams"].empty()) {
        ADD_FAILURE() << "ffprobe could not read " << file;
        return p;
    }
    p.width = doc["streams"][0].value("width", 0);
    p.height = doc["streams"][0].value("height", 0);
    p.duration = std::stod(doc["format"].value("duration", "0"));
    auto rate = doc["streams"][0].value("r_frame_rate", "0/1");
    auto slash = rate.find('/');
    p.fps = std::stod(rate.substr(0, slash)) / std::max(1.0, std::stod(rate.substr(slash + 1)));
    return p;
}

// Each frame's colour in a patch of the background (right of and below the program's
// window): 'r' red, 'g' green, '?' anything else.
std::string background_colours(const fs::path& file) {
    const fs::path raw = file.string() + ".rgb";
    int rc = run_process({"ffmpeg", "-v", "error", "-y", "-i", file.string(), "-vf",
                          "crop=120:80:1100:580,scale=1:1:flags=area", "-f", "rawvideo", "-pix_fmt", "rgb24",
                          raw.string()},
                         file.string() + ".ffmpeg.log");
    EXPECT_EQ(rc, 0) << "ffmpeg could not decode " << file;
    std::ifstream in(raw, std::ios::binary);
    std::string colours;
    unsigned char px[3];
    while (in.read(reinterpret_cast<char*>(px), 3)) {
        if (px[0] > 150 && px[1] < 60 && px[2] < 60)
            colours += 'r';
        else if (px[1] > 150 && px[0] < 60 && px[2] < 60)
            colours += 'g';
        else
            colours += '?';
    }
    return colours;
}

// Processes whose command line holds `needle` (GStreamer's pipewiresrc child, FFmpeg).
std::vector<pid_t> processes_with(const std::string& needle) {
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "cmdline", std::ios::binary);
        std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (char& c : cmd)
            if (c == '\0') c = ' ';
        if (cmd.find(needle) != std::string::npos && std::stoi(name) != ::getpid()) found.push_back(std::stoi(name));
    }
    return found;
}

class CaptureWaylandTest : public WindowTest {
protected:
    CaptureWaylandTest() : WindowTest({.name = "capture-wayland", .helpers = kHelpers}) {}

    void SetUp() override {
        if (env_or("ZELVANE_WAYLAND_TEST") != "1")
            GTEST_SKIP() << "needs the desktop of scripts/test-wayland.sh (ZELVANE_WAYLAND_TEST=1)";
        WindowTest::SetUp();
        if (HasFatalFailure()) return;
        // A Wayland client only: no X11 display at all.
        env_["DISPLAY"] = "";
        env_["GDK_BACKEND"] = "wayland";
        env_["TMPDIR"] = home_.string();
        env_["XDG_STATE_HOME"] = (home_ / "state").string();
    }

    size_t capture_folders() const {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(home_))
            if (e.path().filename().string().starts_with("zelvane-capture-")) ++n;
        return n;
    }

    // Sets the output's background (the compositor draws it with swaybg).
    void background(const std::string& colour) {
        ASSERT_EQ(desktop_command({"swaymsg", "output", "*", "bg", colour, "solid_color"}, home_ / "swaymsg.log"), 0)
            << read_file(home_ / "swaymsg.log");
    }
};

// A connection to the desktop's PipeWire (what the portal hands over, unrestricted here).
platform::UniqueFd pipewire_connection() {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = env_or("XDG_RUNTIME_DIR") + "/pipewire-0";
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

// The id of the PipeWire node named `name`; 0 when there is none yet.
uint32_t pipewire_node(const std::string& name, const fs::path& scratch) {
    const fs::path dump = scratch / "pw-dump.json";
    if (run_process({"pw-dump"}, dump.string()) != 0) return 0;
    std::ifstream in(dump);
    json doc = json::parse(in, nullptr, false);
    if (!doc.is_array()) return 0;
    for (const auto& o : doc)
        if (o.value("type", "") == "PipeWire:Interface:Node" && o.contains("info") &&
            o["info"]["props"].value("node.name", "") == name)
            return o.value("id", 0u);
    return 0;
}

// The PipeWire path of the capture without the portal's screen copy: a GStreamer
// producer offers a 640 x 360 stream on the desktop's PipeWire; the capture reads it
// through the same pipewiresrc pipeline the portal's stream gets, fills the ring and a
// recording, and when the producer goes (as a stream does when the user stops sharing)
// ends with "the screen sharing stopped", its last segment written and no process left.
TEST(CapturePipeWire, AStreamFeedsTheCaptureAndItsEndEndsIt) {
    if (env_or("ZELVANE_WAYLAND_TEST") != "1")
        GTEST_SKIP() << "needs the desktop of scripts/test-wayland.sh (ZELVANE_WAYLAND_TEST=1)";
    const fs::path scratch = fs::temp_directory_path() / ("zelvane-pipewire-test-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    auto producer = platform::process::ChildProcess::spawn(
        "gst-launch-1.0", {"-q", "videotestsrc", "is-live=true", "pattern=ball", "!",
                           "video/x-raw,format=BGRx,width=640,height=360,framerate=30/1", "!", "pipewiresink",
                           "mode=provide", "client-name=zelvane-test-stream"});
    ASSERT_TRUE(producer);
    uint32_t node = 0;
    ASSERT_TRUE(eventually([&] { return (node = pipewire_node("zelvane-test-stream", scratch)) != 0; },
                           std::chrono::seconds(20)));

    std::mutex m;
    std::vector<std::string> ended;
    app::capture::ScreenCapture capture([&](const std::string& event, const json& payload) {
        std::lock_guard lock(m);
        ended.push_back(event + ": " + payload.value("message", ""));
    });
    app::capture::CaptureOptions options;
    options.ffmpeg_exe = ZELVANE_BIN_DIR "/ffmpeg";
    options.temp_root = scratch;
    auto remote = pipewire_connection();
    ASSERT_TRUE(remote);
    auto started = capture.start(options, app::capture::make_pipewire_source(std::move(remote), node, 30, "test stream"));
    ASSERT_TRUE(started) << started.error().message();
    const fs::path recording = scratch / "recording.ts";
    ASSERT_TRUE(capture.start_recording(recording.string()));
    ASSERT_TRUE(eventually([&] { return capture.status().captured_until >= 5; }, std::chrono::seconds(30)));
    auto clip = capture.clip_last(3);
    ASSERT_TRUE(clip) << clip.error().message();
    Probe c = probe(clip->path);
    EXPECT_EQ(c.width, 640);
    EXPECT_EQ(c.height, 360);
    EXPECT_NEAR(c.duration, 3, 0.6);
    const auto status = capture.status();
    std::cout << fmt::format("captured {:.1f} s, {} frames, {} dropped\n", status.captured_until, status.frames,
                             status.dropped);

    // The producer goes.
    (void)(*producer)->kill();
    (*producer)->wait();
    ASSERT_TRUE(eventually([&] { return !capture.status().running; }, std::chrono::seconds(20)))
        << "the capture goes on after its stream ended";
    EXPECT_EQ(capture.status().error,
              "The screen capture ended: the screen sharing stopped. Clips already saved are kept. The recording " +
                  recording.string() + " is playable up to here.");
    {
        std::lock_guard lock(m);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_TRUE(ended[0].starts_with("capture-ended: The screen capture ended: the screen sharing stopped")) << ended[0];
    }
    EXPECT_TRUE(processes_with("pipewiresrc").empty());
    EXPECT_GE(probe(recording).duration, 3.5);  // from the segment being written when it began
    capture.stop();
    EXPECT_TRUE(processes_with(scratch.string()).empty());
    fs::remove_all(scratch);
}

// The portal source alone: the portal shares the output, and GStreamer's raw frames come
// out of the pipe FFmpeg would read (a YUV4MPEG2 stream of the output's size).
TEST_F(CaptureWaylandTest, PortalSourceGivesFrames) {
    auto source = app::capture::make_portal_source({});
    auto input = source->open(30);
    ASSERT_TRUE(input) << input.error().message();
    std::cout << "source: " << source->describe() << "\n";
    ASSERT_EQ(input->fds.size(), 1u);
    std::string head;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (head.size() < 200000 && std::chrono::steady_clock::now() < deadline) {
        ssize_t n = ::read(input->fds[0].get(), buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
    }
    source->close();
    ASSERT_TRUE(head.starts_with("YUV4MPEG2 ")) << head.substr(0, 80) << "\n" << source->ended();
    EXPECT_NE(head.find(" W1280 H720 "), std::string::npos) << head.substr(0, 80);
    EXPECT_NE(head.find("FRAME"), std::string::npos);
}

TEST_F(CaptureWaylandTest, PortalStreamFeedsLivePictureRecordingAndClipsAndItsEndIsClean) {
    background("#d00000");
    WebDriverSession s = start({"-c", "apex-legends"});
    ASSERT_FALSE(HasFatalFailure());

    click(s, "button.screen-capture");
    json live = run(s, R"JS(
        const ok = await until(() => rows()["Screen capture"]?.status === "Capturing, no audio" && button(".capture-replay")
          && video() && video().readyState >= 2 && video().currentTime > 0, 90000);
        const t0 = video()?.currentTime ?? 0;
        const advancing = await until(() => (video()?.currentTime ?? 0) > t0 + 0.5, 20000);
        const notices = [...document.querySelectorAll("[role=status]")].map((n) => n.textContent);
        return { ok, advancing, rows: rows(), notices, status: await window.zelvaneCapture.status(),
                 size: [video()?.videoWidth, video()?.videoHeight] };
    )JS");
    // The desktop as it is now, and the window (also when the capture did not start).
    const fs::path shots = screenshot_dir();
    EXPECT_EQ(desktop_command({"grim", (shots / "capture-wayland-desktop.png").string()}, home_ / "grim.log"), 0)
        << read_file(home_ / "grim.log");
    save_screenshot(s, shots / "capture-wayland-window.png");
    ASSERT_EQ(live["ok"], true) << live << driver_->log();
    EXPECT_EQ(live["advancing"], true) << live;
    const json status = live["status"];
    EXPECT_NE(status["source"].get<std::string>().find("PipeWire stream"), std::string::npos) << status;
    EXPECT_EQ(live["size"], json::array({1280, 720})) << live;
    EXPECT_EQ(capture_folders(), 1u);
    EXPECT_EQ(processes_with("pipewiresrc").size(), 1u);
    // The portal's restore token, kept for the next capture where the portal gives one.
    const fs::path token = home_ / "state" / "zelvane" / "screencast-restore-token";
    std::cout << "restore token " << (fs::exists(token) ? "kept: " + read_file(token) : "not given by the portal") << "\n";


    // Replay buffer on; a 10 s recording; the background turns green 4 s into it.
    click(s, ".capture-replay");
    const fs::path recording = home_ / "recording.ts";
    json rec = run(s, "const [p] = arguments; await window.zelvaneCapture.recordTo(p); return true;",
                   json::array({recording.string()}));
    ASSERT_EQ(rec, true) << rec;
    const int64_t record_ms = now_ms();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    background("#00d000");
    const int64_t switch_ms = now_ms();
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::milliseconds(record_ms + 10000)));
    json stopped = run(s, "return await window.zelvaneCapture.recordStop();");
    EXPECT_EQ(stopped, recording.string());

    // "Clip last 15s": the capture has run for more than 15 s by now.
    ASSERT_TRUE(eventually([&] { return run(s, "return !!button('.capture-clip-last');") == true; },
                           std::chrono::seconds(5)));
    const int64_t clip_ms = now_ms();
    click(s, ".capture-clip-last");
    json saved = run(s, R"JS(
        await until(async () => (await replayClips()).length === 1, 30000);
        return { clips: await replayClips(), status: await window.zelvaneCapture.status() };
    )JS");
    ASSERT_EQ(saved["clips"].size(), 1u) << saved << driver_->log();

    // The recording: 10 s of 1280 x 720, red until the switch, green after it.
    Probe r = probe(recording);
    std::cout << fmt::format("recording: {}x{}, {:.2f} s at {:.0f} fps\n", r.width, r.height, r.duration, r.fps);
    EXPECT_EQ(r.width, 1280);
    EXPECT_EQ(r.height, 720);
    // Whole one-second segments: the one being written when the recording was asked for
    // is its first.
    EXPECT_GE(r.duration, 9.5);
    EXPECT_LE(r.duration, 12);
    const std::string colours = background_colours(recording);
    const auto first_green = colours.find('g');
    ASSERT_NE(first_green, std::string::npos) << colours;
    EXPECT_EQ(colours.find_first_not_of('r'), first_green) << "red up to the switch: " << colours;
    EXPECT_EQ(colours.find_first_not_of('g', first_green), std::string::npos) << "green after it: " << colours;
    // The recording begins with the segment being written at the call (it started up to a
    // second before, more while the encoder trails), and a frame reaches the capture a
    // moment after the compositor drew it: the switch comes no earlier, and not much later.
    const double switch_in_recording = static_cast<double>(first_green) / r.fps;
    const double expected = static_cast<double>(switch_ms - record_ms) / 1000.0;
    std::cout << fmt::format("switch at {:.2f} s of the recording, {:.2f} s after the recording was asked for\n",
                             switch_in_recording, expected);
    EXPECT_GE(switch_in_recording, expected - 0.5);
    EXPECT_LE(switch_in_recording, expected + 2.5);

    // The replay clip: 14-15 s ending when it was asked for, less what the capture had not
    // written yet; the switch as far from its end as it was before the click, less that.
    fs::path clip = home_ / "clip.mp4";
    write_clip(s, saved["clips"][0]["id"], clip);
    Probe c = probe(clip);
    std::cout << fmt::format("clip: {}x{}, {:.2f} s\n", c.width, c.height, c.duration);
    EXPECT_EQ(c.width, 1280);
    EXPECT_NEAR(c.duration, 14.5, 1.0);
    const std::string clip_colours = background_colours(clip);
    const auto clip_green = clip_colours.find('g');
    ASSERT_NE(clip_green, std::string::npos) << clip_colours;
    EXPECT_EQ(clip_colours.find_first_not_of('r'), clip_green) << clip_colours;
    const double from_end = static_cast<double>(clip_colours.size() - clip_green) / c.fps;
    const double expected_from_end = static_cast<double>(clip_ms - switch_ms) / 1000.0;
    std::cout << fmt::format("clip: switch {:.2f} s before its end, {:.2f} s before the click\n", from_end,
                             expected_from_end);
    EXPECT_LE(from_end, expected_from_end + 0.5);
    EXPECT_GE(from_end, expected_from_end - 3.0);

    // The portal's side goes: its back end ends, and with it the stream.
    const pid_t backend = std::atoi(env_or("ZELVANE_WAYLAND_PORTAL_PID", "0").c_str());
    ASSERT_GT(backend, 0) << "the script names the portal back end's process";
    ASSERT_EQ(::kill(backend, SIGTERM), 0);
    json ended = run(s, R"JS(
        const notice = () => [...document.querySelectorAll("[role=status]")].map((n) => n.textContent).find((t) => /capture ended/.test(t));
        const ok = await until(() => notice() && rows()["Screen capture"]?.status === "Expired" && !button(".capture-controls"), 30000);
        await until(async () => !(await window.zelvaneCapture.status()).dir, 10000);
        return { ok, notice: notice() ?? null, rows: rows(), status: await window.zelvaneCapture.status(),
                 clips: (await replayClips()).length };
    )JS");
    EXPECT_EQ(ended["ok"], true) << ended << driver_->log();
    EXPECT_NE(ended["notice"].get<std::string>().find("the screen sharing stopped"), std::string::npos) << ended;
    EXPECT_EQ(ended["status"]["running"], false);
    EXPECT_EQ(ended["clips"], 1);
    EXPECT_EQ(capture_folders(), 0u);
    EXPECT_TRUE(eventually([] { return processes_with("pipewiresrc").empty(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(eventually([&] { return processes_with(home_.string() + "/zelvane-capture-").empty(); },
                           std::chrono::seconds(5)));
    // The recording stays as it was.
    EXPECT_NEAR(probe(recording).duration, r.duration, 0.01);
    save_screenshot(s, shots / "capture-wayland-ended.png");
}

}  // namespace
}  // namespace zelvane::testing
