// A detection run in the real window under Xvfb, driven through WebKitWebDriver: inputs
// added through the page's addFile, the built-in configuration chosen on the command line
// of a fresh profile, the real "Find Clips" button, clips checked in the page's database.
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

// Helpers every page script starts with: waiting, reading the rows, the status line and
// the page's database.
const std::string kHelpers = page_prelude(25) + kMainPageHelpers + R"JS(
  const statusLine = () => document.querySelector(".status-line .status-text")?.textContent;
  const findButton = () => document.querySelector(".find-clips-button");
  const storedClips = async () => (await allRecords("clips"))
    .map((c) => ({ trigger: c.triggerId, start: c.start, end: c.end, input: c.input.path }))
    .sort((a, b) => a.start - b.start);
)JS";

class RunTest : public WindowTest {
protected:
    RunTest() : WindowTest({.name = "run", .helpers = kHelpers}) {}
    void SetUp() override {
        WindowTest::SetUp();
        env_["ZELVANE_TESSDATA_DIR"] = "/usr/share/tesseract-ocr/5/tessdata";
    }
};

TEST_F(RunTest, FindClipsOnAFreshProfileThenStopARunInTheMiddle) {
    fs::path video = highlight_video();
    fs::path text = home_ / "notes.mp4";
    std::ofstream(text) << "not a video\n";
    fs::path folder = home_ / "a folder";
    fs::create_directories(folder);
    fs::path missing = home_ / "missing.mp4";

    // A fresh profile: the configuration is chosen before the built-ins are copied in.
    WebDriverSession s = start({"-c", "apex-legends"});

    json added = run(s, R"JS(
        const paths = arguments[0];
        for (const p of paths) await window.addFile(p);
        await window.addFile(paths[0]);  // a second time: refused
        const ready = await until(() => findButton() && !findButton().disabled && Object.keys(rows()).length === 4);
        // Select the video's row, so the status line speaks of it.
        [...document.querySelectorAll(".input-row")].find((r) => r.textContent.includes("highlights.mp4"))?.click();
        return { ready, rows: rows(), status: statusLine(), selected: JSON.parse(localStorage.getItem("selectedConfigId")) };
    )JS", json::array({json::array({video.string(), text.string(), folder.string(), missing.string()})}));
    ASSERT_EQ(added["ready"], true) << added << driver_->log();
    EXPECT_EQ(added["selected"], "apex-legends");
    EXPECT_EQ(added["rows"]["highlights.mp4"]["status"], "Pending");
    EXPECT_EQ(added["status"], "Pending. ");

    click(s, ".find-clips-button");
    json first = run(s, R"JS(
        // Finished once the row's clip count has caught up with the database: the live
        // clip list follows the stored clips a moment after the run's end.
        const finished = await until(async () => {
          const status = rows()["highlights.mp4"]?.status ?? "";
          if (findButton().disabled || !/^(Done|Error)/.test(status)) return false;
          return Number(/(\d+) clips?/.exec(status)?.[1] ?? 0) === (await storedClips()).length;
        });
        return { finished, rows: rows(), status: statusLine(), clips: await storedClips(),
                 notices: [...document.querySelectorAll("[role=status]")].map((n) => n.textContent) };
    )JS");
    ASSERT_EQ(first["finished"], true) << first << driver_->log();
    // Each banner grows one clip: ELIMINATED read at 8, 8.5 and 9 s (5 s before, 3 s
    // after); CHAMPION, at the bottom edge, at 25 to 26.5 s (20 s before, 5 s after, cut
    // at the input's end).
    ASSERT_EQ(first["clips"].size(), 2u) << first;
    EXPECT_EQ(first["clips"][0], json({{"trigger", "apex-kill"}, {"start", 3}, {"end", 12}, {"input", video.string()}})) << driver_->log();
    EXPECT_EQ(first["clips"][1], json({{"trigger", "apex-win"}, {"start", 5}, {"end", 30}, {"input", video.string()}}));
    EXPECT_EQ(first["rows"]["highlights.mp4"], json({{"status", "Done, 2 clips"}, {"error", false}}));
    for (const char* bad : {"notes.mp4", "a folder", "missing.mp4"})
        EXPECT_EQ(first["rows"][bad], json({{"status", "Error"}, {"error", true}})) << bad << ": " << first;
    EXPECT_EQ(first["status"], "Done, 2 clips found.");

    // Without a window manager the window keeps its first size: give it the screen's.
    (void)s.post("/window/rect", json{{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 800}});
    run(s, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); await sleep(300); return null;");
    ASSERT_NO_FATAL_FAILURE(save_screenshot(s, screenshot_dir() / "run.png"));

    // Again: the old clips are cleared after confirmation; the run is stopped as soon as
    // the video is being read.
    click(s, ".find-clips-button");
    click(s, "dialog button.success");
    json second = run(s, R"JS(
        const reading = await until(() => /^Processing/.test(rows()["highlights.mp4"]?.status ?? ""), 30000);
        document.querySelector(".stop-processing")?.click();
        const atStop = rows()["highlights.mp4"].status;
        await sleep(1500);
        return { reading, atStop, rows: rows(), status: statusLine(), enabled: !findButton().disabled, clips: await storedClips() };
    )JS");
    ASSERT_EQ(second["reading"], true) << second << driver_->log();
    std::string row = second["rows"]["highlights.mp4"]["status"];
    EXPECT_TRUE(row.starts_with("Stopped ")) << second;
    EXPECT_TRUE(second["status"].get<std::string>().starts_with("Stopped, ")) << second;
    EXPECT_EQ(second["enabled"], true);
    // Only what was found before the stop (nothing from the first run).
    for (const auto& c : second["clips"]) EXPECT_LE(c["start"].get<double>(), 12) << second;

    // No desktop portal on this display: the program captures the X screen itself, and a
    // capture is never an input of a run.
    click(s, "button.screen-capture");
    json capture = run(s, R"JS(
        await until(() => rows()["Screen capture"]?.status === "Capturing, no audio", 30000);
        const found = rows();
        [...document.querySelectorAll(".input-row")].find((r) => r.textContent.includes("Screen capture"))?.querySelector(".remove")?.click();
        await until(() => Object.keys(rows()).length === 4, 10000);
        return { found, rows: Object.keys(rows()).length };
    )JS");
    EXPECT_EQ(capture["found"]["Screen capture"]["status"], "Capturing, no audio") << capture << driver_->log();
    EXPECT_EQ(capture["rows"], 4);
}

}  // namespace
}  // namespace zelvane::testing
