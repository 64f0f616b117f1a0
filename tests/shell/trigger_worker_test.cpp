// The in-page trigger worker in the real window under Xvfb, driven through WebKitWebDriver:
// the generated highlight video plays with the Apex Legends configuration selected, the
// page feeds the player's frames to the worker, whose bundled tesseract.js reads the kill
// banner held paused, first with the kill trigger selected in the editor (preview mode: the
// graph's canvases handed to the worker), then with none selected (background mode). Each
// time a "clip" notification with the banner's text arrives, and the page logs
// "CLIP IT BABY 🚀". Screenshots: build/screenshots/trigger-worker-preview.png and
// trigger-worker-banner.png.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "tests/support/fixtures.hpp"
#include "tests/support/window.hpp"

namespace zelvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kHelpers = page_prelude(100, "JSON.stringify(worker())") + R"JS(
  const worker = () => window.zelvaneTriggerWorker?.state();
  const player = () => window.zelvanePlayer;
  const video = () => document.querySelector(".player video");
)JS";

class TriggerWorkerTest : public WindowTest {
protected:
    TriggerWorkerTest()
        : WindowTest({.name = "trigger-worker", .helpers = kHelpers, .laptop_size = true, .scripts_succeed = true}) {}
};

TEST_F(TriggerWorkerTest, ReadsTheKillBannerOfThePausedVideoInPreviewAndBackground) {
    fs::path video = highlight_video();
    WebDriverSession s = start({"-c", "apex-legends", "-i", video.string()});

    // The kill trigger is chosen first, as in the editor: its graph hands its preview
    // canvases to the worker and puts the trigger in preview mode. Then the video is
    // selected and held on the kill banner (8.0 s to 9.5 s).
    json r = run(s, R"JS(
        const [path] = arguments;
        await waitFor(() => player()?.state().selected, "a selection");
        await waitFor(() => { window.zelvaneTriggerWorker.selectTrigger("apex-kill");
                              return JSON.parse(localStorage.getItem("selectedTriggerId")) === "apex-kill"; }, "the trigger selection");
        await waitFor(() => { player().select(path); return player().state().selected?.path === path; }, "selecting the video");
        await waitFor(() => video().readyState >= 2, "the video's data");
        video().pause();
        video().currentTime = 8.6;
        await waitFor(() => Math.abs(video().currentTime - 8.6) < 0.01 && video().readyState >= 2, "the seek");
        // Generous limits: on a busy machine (other windows under test beside this one)
        // the recognisers start and read several times slower than on an idle one.
        await waitFor(() => worker()?.readiness === "ready", "the recognisers", 120000);
        await waitFor(() => worker().clips.length > 0 && /ELIMINATED/i.test(worker().latest?.text ?? ""), "the preview's reading and a clip", 120000);
        return { state: worker(), selectedTrigger: JSON.parse(localStorage.getItem("selectedTriggerId")),
                 origin: player().state().frameOrigin };
    )JS", json::array({video.string()}));
    ASSERT_TRUE(r.contains("state")) << r << "\n" << driver_->log();
    EXPECT_EQ(r["selectedTrigger"], "apex-kill");
    EXPECT_EQ(r["origin"], "element") << "the web view has no track processor: frames are drawn from the element";
    const json& latest = r["state"]["latest"];
    EXPECT_EQ(latest["triggerId"], "apex-kill") << r;
    EXPECT_NE(latest["text"].get<std::string>().find("ELIMINATED"), std::string::npos) << r;
    EXPECT_GT(latest["page"]["confidence"].get<double>(), 50) << r;
    const json& clip = r["state"]["clips"][0];
    EXPECT_EQ(clip["triggerId"], "apex-kill") << r;
    EXPECT_NE(clip["text"].get<std::string>().find("ELIMINATED"), std::string::npos) << r;
    EXPECT_NEAR(clip["frameTime"].get<double>(), 8.6, 0.05) << r;
    std::cout << "preview reading: " << latest["text"] << " confidence " << latest["page"]["confidence"] << ", "
              << latest["time"] << " ms; clip: " << clip.dump() << "\n";

    // The preview is a screenshot's worth: the crop and filter canvases drawn by the worker.
    screenshot(s, "preview");

    // With no trigger selected every trigger runs in the background, as during a capture:
    // the same paused picture is read again in the new mode and clips again.
    r = run(s, R"JS(
        const before = worker().clips.length;
        window.zelvaneTriggerWorker.selectTrigger(undefined);
        await waitFor(() => !document.querySelector(".node-graph"), "the graph to close");
        await waitFor(() => worker().clips.length > before, "a clip in the background", 120000);
        return { state: worker(), before };
    )JS");
    ASSERT_TRUE(r.contains("state")) << r << "\n" << driver_->log();
    const json& again = r["state"]["clips"][r["before"].get<size_t>()];
    EXPECT_EQ(again["triggerId"], "apex-kill") << r;
    EXPECT_NE(again["text"].get<std::string>().find("ELIMINATED"), std::string::npos) << r;
    EXPECT_NEAR(again["frameTime"].get<double>(), 8.6, 0.05) << r;
    std::cout << "background clip: " << again.dump() << "\n";

    // The page's and the worker's console lines (the window copies them to its output).
    std::string log = driver_->log();
    for (size_t at = log.find("[trigger worker] "); at != std::string::npos; at = log.find("[trigger worker] ", at + 1))
        std::cout << log.substr(at, log.find('\n', at) - at) << "\n";
    EXPECT_NE(log.find("CLIP IT BABY 🚀"), std::string::npos) << log;
    EXPECT_NE(log.find("I N I T I A L I Z E D"), std::string::npos) << log;
    EXPECT_NE(log.find("set mode preview (apex-kill)"), std::string::npos) << log;

    screenshot(s, "banner");
}

}  // namespace
}  // namespace zelvane::testing
