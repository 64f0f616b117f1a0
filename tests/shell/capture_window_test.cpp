// The screen capture in the real window under Xvfb: the "Screen Capture" button starts
// the program's own capture of the virtual screen (painted by a small X client of ours),
// the player shows the live picture, the replay buffer and "Clip last <n>s" store a
// replay-buffer clip the clips panel plays, Autoclip saves a match's window, and removing
// the capture's row ends the capture.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <fmt/core.h>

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
    id: c.id, duration: c.duration, mimeType: c.mimeType, size: c.data.byteLength,
    brand: String.fromCharCode(...c.data.slice(4, 8)) }));
)JS";

class CaptureWindowTest : public WindowTest {
protected:
    CaptureWindowTest() : WindowTest({.name = "capture-window", .helpers = kHelpers}) {}

    void SetUp() override {
        WindowTest::SetUp();
        if (HasFatalFailure()) return;
        env_["TMPDIR"] = home_.string();
        ::setenv("DISPLAY", display_->name().c_str(), 1);
        auto drawer = platform::process::ChildProcess::spawn(ZELVANE_CAPTURE_DRAWER, {"30"});
        ASSERT_TRUE(drawer);
        drawer_ = *drawer;
    }
    void TearDown() override {
        end_programs();
        if (drawer_) {
            (void)drawer_->kill();
            drawer_->wait();
        }
        WindowTest::TearDown();
    }

    // The capture's temporary folders under this test's TMPDIR.
    size_t capture_folders() const {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(home_))
            if (e.path().filename().string().starts_with("zelvane-capture-")) ++n;
        return n;
    }

    std::shared_ptr<platform::process::ChildProcess> drawer_;
};

TEST_F(CaptureWindowTest, LivePictureReplayClipAutoclipAndRemoval) {
    WebDriverSession s = start({"-c", "apex-legends"});

    // 60 frames per second, chosen in the Settings panel as a user does.
    json rate = run(s, R"JS(
        document.querySelector("button[title='Settings']").click();
        await until(() => document.querySelector(".settings-panel"), 5000);
        const select = [...document.querySelectorAll(".settings-panel label.field")]
          .find((l) => l.textContent.includes("Screen capture frame rate"))?.querySelector("select");
        if (!select) return { failed: "no frame rate field" };
        select.value = "60";
        select.dispatchEvent(new Event("change", { bubbles: true }));
        const options = [...select.options].map((o) => o.textContent);
        document.querySelector("button[title='Close Settings']").click();
        await until(() => !document.querySelector(".settings-panel, dialog[open]"), 5000);
        return { options, stored: JSON.parse(localStorage.getItem("captureFrameRate")) };
    )JS");
    EXPECT_EQ(rate["stored"], 60) << rate;
    EXPECT_EQ(rate["options"], json::array({"30 frames per second", "60 frames per second (smoother clips, more CPU)"}));

    click(s, "button.screen-capture");
    json live = run(s, R"JS(
        const ok = await until(() => rows()["Screen capture"]?.status === "Capturing, no audio" && button(".capture-replay")
          && video() && video().readyState >= 2 && video().currentTime > 0, 60000);
        const fps = (await window.zelvaneCapture.status()).fps;
        const t0 = video()?.currentTime ?? 0;
        const advancing = await until(() => (video()?.currentTime ?? 0) > t0 + 0.5, 20000);
        return { ok, rows: rows(), advancing, fps, t0, t1: video()?.currentTime, size: [video()?.videoWidth, video()?.videoHeight],
                 labels: [...document.querySelectorAll(".capture-controls button")].map((b) => [b.textContent, b.title]) };
    )JS");
    ASSERT_EQ(live["ok"], true) << live << driver_->log();
    EXPECT_EQ(live["advancing"], true) << live;
    EXPECT_EQ(live["fps"], 60) << live;
    EXPECT_EQ(live["rows"]["Screen capture"]["error"], false);
    EXPECT_EQ(live["labels"], json::parse(R"([["Record", "Start recording a video to disk."],
        ["Start Replay Buffer", "Record a rolling 15 second window."],
        ["Autoclip", "Automatically detect clips in realtime."]])"));
    EXPECT_EQ(capture_folders(), 1u);

    // Replay buffer on, then "Clip last 15s" about eight seconds later: a clip of what is
    // there (the capture began a few seconds earlier still).
    click(s, ".capture-replay");
    json on = run(s, R"JS(
        await until(() => button(".capture-clip-last"), 5000);
        return { replay: button(".capture-replay").textContent, clipLast: button(".capture-clip-last")?.textContent,
                 title: button(".capture-clip-last")?.title };
    )JS");
    EXPECT_EQ(on["replay"], "Replay Buffer On");
    EXPECT_EQ(on["clipLast"], "Clip last 15s");
    EXPECT_EQ(on["title"], "Save the last 15 seconds from the Replay Buffer.");
    ::sleep(8);
    click(s, ".capture-clip-last");
    json saved = run(s, R"JS(
        await until(async () => (await replayClips()).length === 1, 30000);
        const status = await window.zelvaneCapture.status();
        return { clips: await replayClips(), status };
    )JS");
    ASSERT_EQ(saved["clips"].size(), 1u) << saved << driver_->log();
    const json clip = saved["clips"][0];
    EXPECT_EQ(clip["mimeType"], "video/mp4");
    EXPECT_EQ(clip["brand"], "ftyp");
    EXPECT_GT(clip["size"].get<int>(), 10000);
    const double until_now = saved["status"]["capturedUntil"].get<double>();
    EXPECT_GE(clip["duration"].get<int>(), std::min(14.0, until_now) - 2) << saved;
    EXPECT_LE(clip["duration"].get<int>(), 15) << saved;
    // The clip file was taken over: only segments and the playlist stay in the folder.
    for (const auto& e : fs::recursive_directory_iterator(home_))
        EXPECT_NE(e.path().extension(), ".mp4") << e.path();

    // The clips panel plays it.
    click(s, ".clip-row .play");
    json played = run(s, R"JS(
        const ok = await until(() => window.zelvanePlayer.state().selected?.type === "clip" && video().readyState >= 2 && video().currentTime > 0.5, 20000);
        return { ok, state: window.zelvanePlayer.state() };
    )JS");
    EXPECT_EQ(played["ok"], true) << played;
    save_screenshot(s, screenshot_dir() / "capture-clip.png");

    // Back to the live picture; Autoclip with a match reported now.
    run(s, R"JS( [...document.querySelectorAll(".input-row")].find((r) => r.textContent.includes("Screen capture")).click();
        await until(() => button(".capture-autoclip") && video().readyState >= 2, 20000); )JS");
    click(s, ".capture-autoclip");
    json autoclip = run(s, R"JS(
        await until(() => button(".capture-autoclip")?.textContent === "Autoclip Active", 5000);
        // Wait for the clock of the live picture, then report a match of the frame shown now.
        await sleep(2000);
        const trigger = window.zelvaneCapture.triggers().find((t) => t.secondsBefore + t.secondsAfter > 0);
        if (!trigger) return { failed: "no trigger with a window", triggers: window.zelvaneCapture.triggers() };
        const before = await window.zelvaneCapture.status();
        window.zelvaneCapture.clipNotification({ type: "clip", triggerId: trigger.id, text: "KILL", frameTime: video().currentTime });
        const ok = await until(async () => (await replayClips()).length === 2, 60000);
        return { ok, state: window.zelvaneCapture.state(), clips: await replayClips(), label: button(".capture-autoclip").textContent,
                 trigger, capturedBefore: before.capturedUntil };
    )JS");
    EXPECT_EQ(autoclip["ok"], true) << autoclip << driver_->log();
    EXPECT_EQ(autoclip["label"], "Autoclip Active");
    ASSERT_EQ(autoclip["state"]["autoclipSaves"].size(), 1u) << autoclip;
    // The window around the frame shown when the match came (the live picture trails the
    // capture by a few seconds), widened to whole seconds.
    const json w = autoclip["state"]["autoclipSaves"][0];
    const double before = autoclip["trigger"]["secondsBefore"], after_ = autoclip["trigger"]["secondsAfter"];
    const double length = w["end"].get<double>() - w["start"].get<double>();
    EXPECT_GE(length, std::min(before, 15.0) + after_ - 1) << autoclip;
    EXPECT_LE(length, before + after_ + 2) << autoclip;
    EXPECT_LE(w["end"].get<double>(), autoclip["capturedBefore"].get<double>() + after_ + 2) << autoclip;
    save_screenshot(s, screenshot_dir() / "capture.png");

    // FFmpeg dying: a notice, the row reads "Expired", the controls go, the folder goes,
    // the clips stay; clicking the row starts the capture again.
    json status = run(s, "return await window.zelvaneCapture.status();");
    ASSERT_GT(status["pid"].get<int>(), 0) << status;
    ::kill(status["pid"].get<int>(), SIGKILL);
    json ended = run(s, R"JS(
        const notice = () => [...document.querySelectorAll("[role=status]")].map((n) => n.textContent).find((t) => /capture ended/.test(t));
        const ok = await until(() => notice() && rows()["Screen capture"]?.status === "Expired" && !button(".capture-controls"), 15000);
        await until(async () => !(await window.zelvaneCapture.status()).dir, 10000);
        return { ok, notice: notice() ?? null, rows: rows(), clips: (await replayClips()).length };
    )JS");
    EXPECT_EQ(ended["ok"], true) << ended;
    EXPECT_NE(ended["notice"].get<std::string>().find("killed by signal 9"), std::string::npos) << ended;
    EXPECT_EQ(ended["rows"]["Screen capture"]["error"], true);
    EXPECT_EQ(ended["clips"], 2);
    EXPECT_EQ(capture_folders(), 0u);
    json renewed = run(s, R"JS(
        [...document.querySelectorAll(".input-row")].find((r) => r.textContent.includes("Screen capture")).click();
        const ok = await until(() => rows()["Screen capture"]?.status === "Capturing, no audio" && button(".capture-controls"), 30000);
        return { ok, rows: rows() };
    )JS");
    EXPECT_EQ(renewed["ok"], true) << renewed;
    EXPECT_EQ(capture_folders(), 1u);

    // Removing the row ends the capture and its folder.
    run(s, R"JS( [...document.querySelectorAll(".input-row")].find((r) => r.textContent.includes("Screen capture")).querySelector(".remove").click();
        await until(async () => !(await window.zelvaneCapture.status()).dir, 10000); )JS");
    json after = run(s, "return await window.zelvaneCapture.status();");
    EXPECT_EQ(after["running"], false) << after;
    EXPECT_EQ(capture_folders(), 0u);
}

struct Probe {
    double duration = 0;
    bool first_key = false;
    std::string first_type;
};

// ffprobe's reading of a clip: the container's duration and whether its first video frame
// is a key frame.
Probe probe(const fs::path& file) {
    const std::string out = file.string() + ".probe.json";
    int rc = run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1", "-show_entries",
                          "format=duration:frame=key_frame,pict_type", "-of", "json", file.string()},
                         out);
    EXPECT_EQ(rc, 0) << "ffprobe " << file;
    std::ifstream in(out);
    json doc = json::parse(in, nullptr, false);
    Probe p;
    if (doc.is_discarded() || !doc.contains("format") || doc["frames"].empty()) {
        ADD_FAILURE() << "ffprobe could not read " << file;
        return p;
    }
    p.duration = std::stod(doc["format"]["duration"].get<std::string>());
    p.first_key = doc["frames"][0].value("key_frame", 0) == 1;
    p.first_type = doc["frames"][0].value("pict_type", "");
    return p;
}

// The frames of a clip (as decoded by FFmpeg, at the capture's frame rate) that show the
// drawer's banner: a strip of its dark red box left of the text, 1280 x 800 screen.
std::vector<int> banner_frames(const fs::path& file) {
    const fs::path raw = file.string() + ".rgb";
    int rc = run_process({"ffmpeg", "-v", "error", "-y", "-i", file.string(), "-vf", "crop=4:18:515:565,scale=1:1:flags=area",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()},
                         file.string() + ".ffmpeg.log");
    EXPECT_EQ(rc, 0) << "ffmpeg could not decode " << file;
    std::ifstream in(raw, std::ios::binary);
    std::vector<int> frames;
    unsigned char px[3];
    for (int i = 0; in.read(reinterpret_cast<char*>(px), 3); ++i)
        if (std::abs(px[0] - 0x5a) < 24 && std::abs(px[1] - 0x1a) < 24 && std::abs(px[2] - 0x1a) < 24) frames.push_back(i);
    return frames;
}

// Autoclip end to end: the drawer shows the ELIMINATED banner at known times on the
// virtual screen; the native live detection reads it in the capture's own sampled frames
// with the Apex Legends kill trigger (5 s before, 3 s after) and Autoclip saves the footage around
// each banner: [first match − 5 s, last match + 3 s] widened to whole one-second segments,
// so the banner begins about five seconds into its clip and the clip ends about three
// seconds after it. The banner is read on two or three frames, and a second banner whose
// window overlaps the first one's joins it: one clip each time, no footage twice. Then
// "Clip last 15s" after more than a minute of capture stores 14-15 s from a key frame.
TEST_F(CaptureWindowTest, AutoclipSavesTheFootageAroundDrawnBanners) {
    WebDriverSession s = start({"-c", "apex-legends"});
    // The window stays above the kill region (y 70-74 % of the 1280 x 800 screen), as a
    // game would be beside or below it.
    auto moved = s.post("/window/rect", {{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 540}});
    ASSERT_TRUE(moved) << moved.error();
    click(s, "button.screen-capture");
    json live = run(s, R"JS(
        const ok = await until(() => rows()["Screen capture"]?.status === "Capturing, no audio" && button(".capture-autoclip")
          && video() && video().readyState >= 2 && video().currentTime > 0, 60000);
        return { ok, rows: rows() };
    )JS");
    ASSERT_EQ(live["ok"], true) << live << driver_->log();
    click(s, ".capture-autoclip");
    json armed = run(s, R"JS(
        const ok = await until(async () => button(".capture-autoclip")?.textContent === "Autoclip Active"
          && (await window.zelvaneCapture.status()).detecting, 90000);
        await sleep(2000);
        return { ok, state: window.zelvaneCapture.state(), worker: window.zelvaneTriggerWorker?.state(),
                 status: await window.zelvaneCapture.status() };
    )JS");
    ASSERT_EQ(armed["ok"], true) << armed << driver_->log();
    EXPECT_EQ(armed["state"]["replayBufferOn"], true);

    // The banners: the first two far apart, the third 7 s after the second, so that its
    // window overlaps the second's: two clips.
    const std::vector<double> banners{3, 17, 24};
    const fs::path banner_log = home_ / "banners.log";
    (void)drawer_->kill();
    drawer_->wait();
    auto drawer = platform::process::ChildProcess::spawn(ZELVANE_CAPTURE_DRAWER, {"30", banner_log.string(), "3,17,24"});
    ASSERT_TRUE(drawer);
    drawer_ = *drawer;
    const auto started = std::chrono::steady_clock::now();
    auto banner_lines = [&] {
        std::vector<std::pair<std::string, long long>> lines;
        std::ifstream in(banner_log);
        std::string what;
        long long ms;
        while (in >> what >> ms) lines.emplace_back(what, ms);
        return lines;
    };
    // A screenshot while the second banner is in the live picture (it trails by ~3 s).
    std::this_thread::sleep_until(started + std::chrono::milliseconds(17000 + 3800));
    save_screenshot(s, screenshot_dir() / "capture-autoclip-banner.png");
    // A window is saved once the live picture is past its end by the longest pre-roll of
    // the configuration (20 s, the win trigger's) and 2 s: no later match can join it then.
    std::this_thread::sleep_until(started + std::chrono::seconds(40));
    json result = run(s, R"JS(
        await until(() => window.zelvaneCapture.state().autoclipSaves.length >= 2, 40000);
        await sleep(3000);
        return { saves: window.zelvaneCapture.state().autoclipSaves, clips: await replayClips(),
                 worker: window.zelvaneTriggerWorker.state(), status: await window.zelvaneCapture.status() };
    )JS");
    const auto lines = banner_lines();
    ASSERT_EQ(lines.size(), 2 * banners.size()) << banner_log;
    const double epoch = result["status"]["epochMs"].get<double>();
    std::cout << "banners on the capture clock (from the drawer's wall clock):";
    for (size_t i = 0; i < lines.size(); i += 2)
        std::cout << fmt::format(" [{:.2f}, {:.2f}]", (lines[i].second - epoch) / 1000, (lines[i + 1].second - epoch) / 1000);
    std::cout << "\nsaves: " << result["saves"].dump() << "\n";
    std::string log = driver_->log();
    for (size_t at = log.find("[capture]"); at != std::string::npos; at = log.find("[capture]", at + 1))
        std::cout << log.substr(at, log.find('\n', at) - at) << "\n";

    const json& saves = result["saves"];
    const double fps = result["status"]["fps"];
    ASSERT_EQ(saves.size(), 2u) << result.dump().substr(0, 2000);
    double saved_until = -1;
    for (size_t i = 0; i < saves.size(); ++i) {
        SCOPED_TRACE("clip " + std::to_string(i + 1));
        const json& w = saves[i];
        const double start = w["start"], end = w["end"];
        EXPECT_EQ(w["triggerIds"], json::array({"apex-kill"}));
        // No second is saved twice.
        EXPECT_GE(start, saved_until - 0.01) << saves;
        fs::path file = home_ / fmt::format("autoclip-{}.mp4", i + 1);
        write_clip(s, w["id"], file);
        Probe p = probe(file);
        EXPECT_NEAR(p.duration, end - start, 0.2) << file;
        EXPECT_TRUE(p.first_key) << p.first_type;
        // Where the banner is in the footage, on the capture clock.
        std::vector<int> frames = banner_frames(file);
        ASSERT_FALSE(frames.empty()) << "no banner in " << file;
        // The drawer shows it for 2 s.
        EXPECT_GE(frames.back() - frames.front() + 1, 1.8 * fps) << "the banner is whole";
        const double on = start + frames.front() / fps, off = start + (frames.back() + 1) / fps;
        std::cout << fmt::format("clip {}: [{:.2f}, {:.2f}] ({:.2f} s by ffprobe), banner [{:.2f}, {:.2f}]: starts {:.2f} s "
                                 "before it, ends {:.2f} s after it\n",
                                 i + 1, start, end, p.duration, on, off, on - start, end - off);
        // [first match − 5, last match + 3], widened to whole segments. A match's time is
        // that of the frame it read: the worker reads the newest frame once a second and
        // frames arrive twice a second, so the first match's frame is up to 1.5 s after
        // the banner appears, and the last one up to as much before it goes.
        EXPECT_NEAR(start, std::max(on - 5, saved_until), 1.6) << saves;
        EXPECT_NEAR(end, off + 3, 1.6) << saves;
        saved_until = end;
    }

    // "Clip last 15s" after more than a minute of capture: 14-15 s from a key frame.
    std::this_thread::sleep_until(started + std::chrono::seconds(62));
    // By now the live picture has played for a minute, and what it has shown is let go:
    // the element holds a few seconds behind the playhead, not the whole capture.
    json held = run(s, R"JS(
        const v = video(), b = v.buffered;
        return { behind: b.length ? v.currentTime - b.start(0) : -1, playing: v.currentTime };
    )JS");
    std::cout << "live picture: " << held.dump() << "\n";
    EXPECT_GT(held["playing"].get<double>(), 40) << held;
    EXPECT_LT(held["behind"].get<double>(), 25) << held;
    click(s, ".capture-clip-last");
    json last = run(s, R"JS(
        const [known] = arguments;
        await until(async () => (await replayClips()).length > known, 30000);
        const ids = new Set(window.zelvaneCapture.state().autoclipSaves.map((w) => w.id));
        return { clip: (await replayClips()).find((c) => !ids.has(c.id)) ?? null };
    )JS", json::array({saves.size()}));
    ASSERT_TRUE(last["clip"].is_object()) << last;
    fs::path file = home_ / "clip-last-15s.mp4";
    write_clip(s, last["clip"]["id"], file);
    Probe p = probe(file);
    std::cout << fmt::format("clip last 15s: {:.2f} s, first frame {}\n", p.duration, p.first_type);
    EXPECT_GE(p.duration, 13.9);
    EXPECT_LE(p.duration, 15.1);
    EXPECT_TRUE(p.first_key) << p.first_type;
}

}  // namespace
}  // namespace zelvane::testing
