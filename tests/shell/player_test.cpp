// The video player in the real window under Xvfb, driven through WebKitWebDriver: files
// played through the local server's file route (names that need escaping too, and one
// whose pictures lie beyond its first 32 MiB), the
// missing-file and transcoding-required panels, playback through the live transcoder
// after "Start" in the transcoding dialog, and the welcome panel. Screenshots of each state go to build/screenshots/player-*.png.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/fixtures.hpp"
#include "tests/support/window.hpp"

namespace zelvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every page script gets `done`, `player` (the page's player handle), `sleep`,
// `waitFor(fn, what, ms)` (polls until fn answers something truthy) and `overlay()`.
const std::string kHelpers = page_prelude(100, "JSON.stringify(window.zelvanePlayer?.state())") + R"JS(
  const player = () => window.zelvanePlayer;
  const overlay = () => document.querySelector(".player")?.dataset.overlay;
  const video = () => document.querySelector(".player video");
  const text = (sel) => document.querySelector(sel)?.innerText.trim() ?? null;
  // Selects the file and plays it until its time has moved on by a second.
  const playFile = async (path) => {
    await waitFor(() => player(), "the player");
    await waitFor(() => { player().select(path); return player().state().selected?.path === path; }, "selecting " + path);
    await waitFor(() => video().readyState >= 2, "loaded data of " + path);
    await video().play();
    const start = video().currentTime;
    await waitFor(() => player().state().currentTime > start + 1, "time moving on in " + path);
    return player().state();
  };
)JS";

class PlayerTest : public WindowTest {
protected:
    PlayerTest() : WindowTest({.name = "player", .helpers = kHelpers, .laptop_size = true, .scripts_succeed = true}) {}
};

TEST_F(PlayerTest, WelcomePanelWithoutInputs) {
    WebDriverSession s = start({});
    json r = run(s, R"JS(
        await waitFor(() => overlay() === "welcome", "the welcome panel");
        const before = location.href;
        const link = [...document.querySelectorAll(".player a")].find((a) => a.innerText === "Ask on Discord");
        link.click();
        await sleep(300);
        return {
          text: text(".player-panel.welcome").trim(),
          hidden: video().classList.contains("hidden"),
          stayed: location.href === before,
          transcodingControl: document.querySelector(".top-bar [title='Realtime Transcoding']") !== null,
          nativeHls: video().canPlayType("application/vnd.apple.mpegurl"),
          mediaSource: typeof MediaSource === "function",
        };
    )JS");
    EXPECT_EQ(r["text"], "Import gameplay videos\nChoose game config\nDetect clips automatically\nSave and export\nNeed "
                         "help? Ask on Discord.")
        << r;
    EXPECT_EQ(r["hidden"], true);
    EXPECT_EQ(r["stayed"], true) << "the link must not navigate the window";
    EXPECT_EQ(r["transcodingControl"], false) << "the control shows only while a file is selected";
    // HLS goes through hls.js and the media-source interface, not the web view's own HLS.
    EXPECT_EQ(r["nativeHls"], "");
    EXPECT_EQ(r["mediaSource"], true);
    screenshot(s, "welcome");
}

TEST_F(PlayerTest, PlaysFilesShowsPanelsAndTranscodes) {
    const fs::path plain = player_h264_video();
    const fs::path odd = player_h264_copy("a#1 what?%41 100%25.mp4");
    const fs::path wmv = player_wmv_video();
    const fs::path padded = player_padded_video();
    const fs::path missing = home_ / "gone.mp4";
    WebDriverSession s =
        start({"-i", plain.string(), odd.string(), missing.string(), wmv.string(), padded.string()});

    // A plain H.264 file and one whose name needs escaping play through the file route,
    // and the element's frames can be read.
    json r = run(s, R"JS(
        const [plain, odd] = arguments;
        await waitFor(() => player()?.state().selected, "a selection");
        const a = await playFile(plain);
        const frame = await player().readFrame();
        const b = await playFile(odd);
        return { a, b, frame };
    )JS", {plain.string(), odd.string()});
    EXPECT_TRUE(r["a"]["src"].get<std::string>().starts_with("http://127.0.0.1:")) << r;
    EXPECT_NE(r["a"]["src"].get<std::string>().find("/file//"), std::string::npos) << r;
    EXPECT_NEAR(r["a"]["aspectRatio"].get<double>(), 16.0 / 9.0, 1e-6);
    EXPECT_EQ(r["a"]["sourceState"]["duration"], 10) << r;
    EXPECT_EQ(r["a"]["hidden"], false);
    EXPECT_EQ(r["frame"]["width"], 320) << r;
    EXPECT_EQ(r["frame"]["height"], 180) << r;
    EXPECT_EQ(r["b"]["selected"]["path"], odd.string());
    EXPECT_EQ(r["b"]["sourceState"].value("error", json()), json()) << r;
    screenshot(s, "playing");

    // A file whose pictures lie beyond its first 32 MiB plays: the file route sends a range
    // that runs to the end whole (the web view takes the end of a shorter answer for the
    // end of the file and jumps straight to its end).
    r = run(s, R"JS(
        const [padded] = arguments;
        player().select(padded);
        let seen = 0;
        await waitFor(() => {
          if (!video().ended) seen = Math.max(seen, video().currentTime);
          if (video().paused && video().readyState >= 2 && !video().ended) video().play().catch(() => {});
          return video().ended || seen > 2;
        }, "the padded file playing", 60000);
        return { seen, ended: video().ended, duration: video().duration };
    )JS", {padded.string()});
    EXPECT_GT(r["seen"].get<double>(), 2.0) << r;
    EXPECT_NEAR(r["duration"].get<double>(), 4.0, 0.05) << r;

    // A file that is gone shows its panel; one the web view cannot decode shows the other.
    r = run(s, R"JS(
        const [missing] = arguments;
        player().select(missing);
        await waitFor(() => overlay() === "missing", "the missing-file panel");
        return { text: text(".player-panel"), hidden: video().classList.contains("hidden") };
    )JS", {missing.string()});
    EXPECT_EQ(r["text"], "File not found 😭\n" + missing.string() +
                             "\nDid you delete, move, or rename the file on disk?\nRemove Video")
        << r;
    EXPECT_EQ(r["hidden"], true);
    screenshot(s, "missing");
    r = run(s, R"JS(
        const [wmv] = arguments;
        player().select(wmv);
        await waitFor(() => overlay() === "incompatible", "the transcoding-required panel");
        return { text: text(".player-panel"), state: player().state() };
    )JS", {wmv.string()});
    EXPECT_EQ(r["text"], "Transcoding required\n" + wmv.string() +
                             "\nPlayback is not supported natively for this video format.\nTurn on Realtime "
                             "Transcoding to attempt to fix this.\nRealtime Transcoding")
        << r;
    screenshot(s, "transcoding-required");

    // "Realtime Transcoding" opens the dialog; "Start" plays the file through the transcoder.
    r = run(s, R"JS(
        [...document.querySelectorAll(".player-panel button")].find((b) => b.innerText === "Realtime Transcoding").click();
        const dialog = await waitFor(() => document.querySelector("dialog[open] .transcoding-dialog"), "the dialog");
        await sleep(300);
        return { text: dialog.innerText };
    )JS");
    EXPECT_NE(r["text"].get<std::string>().find("Realtime Transcoding"), std::string::npos) << r;
    EXPECT_NE(r["text"].get<std::string>().find("Uncommon encoding formats like H265 or VP9"), std::string::npos) << r;
    screenshot(s, "transcoding-dialog");
    r = run(s, R"JS(
        const [wmv] = arguments;
        [...document.querySelectorAll("dialog[open] button")].find((b) => b.innerText === "Start").click();
        await waitFor(() => text(".top-bar .transcoding-on") === "Realtime Transcoding On", "the control turned on");
        await waitFor(() => overlay() === "crops", "the error cleared by loaded data", 90000);
        await video().play();
        const start = video().currentTime;
        await waitFor(() => player().state().currentTime > start + 1, "transcoded time moving on", 60000);
        return { state: player().state(), dialogOpen: document.querySelector("dialog[open]") !== null };
    )JS", {wmv.string()});
    EXPECT_EQ(r["state"]["selected"]["transcode"], true) << r;
    // hls.js plays the transcoder's stream through a media source.
    EXPECT_TRUE(r["state"]["src"].get<std::string>().starts_with("blob:")) << r;
    EXPECT_EQ(r["state"]["sourceState"].value("error", json()), json()) << r;
    EXPECT_EQ(r["dialogOpen"], false);
    screenshot(s, "transcoded");

    // "Remove Video" removes the missing file from the list.
    r = run(s, R"JS(
        const [missing] = arguments;
        player().select(missing);
        await waitFor(() => overlay() === "missing", "the missing-file panel");
        [...document.querySelectorAll(".player-panel button")].find((b) => b.innerText === "Remove Video").click();
        await waitFor(() => player().state().selected?.path !== missing, "the selection moving on");
        player().select(missing);
        await sleep(200);
        return { selectedAfter: player().state().selected?.path ?? null };
    )JS", {missing.string()});
    EXPECT_NE(r["selectedAfter"], missing.string()) << r;

    // hls.js fetches a stream through the relay the way it fetches remote streams: every
    // playlist and segment request goes to /proxy/ with the token in its header.
    r = run(s, R"JS(
        const [plain] = arguments;
        player().select(plain);
        await waitFor(() => player().state().selected?.path === plain && video().readyState >= 2, "the plain file");
        const how = await player().playThroughRelay(plain);
        await waitFor(() => video().currentSrc.startsWith("blob:") && video().readyState >= 2, "relayed data", 60000);
        await video().play();
        const start = video().currentTime;
        await waitFor(() => player().state().currentTime > start + 1, "relayed time moving on", 60000);
        return { how };
    )JS", {plain.string()});
    EXPECT_EQ(r["how"], "engine");
    const std::string log = driver_->log();
    EXPECT_NE(log.find("[proxy] received request"), std::string::npos);
    EXPECT_EQ(log.find("[proxy] Blocked"), std::string::npos) << log;
}

}  // namespace
}  // namespace zelvane::testing
