// The trigger editor in the real window under Xvfb, driven through WebKitWebDriver with
// real pointer input (WebDriver actions): the timeline under the player, selecting a
// trigger by its row, dragging and resizing its crop rectangle on the video (the stored
// trigger follows after the write-back delay), the colour picker reading the current
// frame, and the row's second click bringing the timeline back. Screenshots go to
// build/screenshots/editor-*.png.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <httplib.h>

#include "tests/support/fixtures.hpp"
#include "tests/support/window.hpp"

namespace zelvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every page script gets `done`, `sleep`, `waitFor(fn, what, ms)`, `$(selector)`,
// `rectOf(selector)` (the element's box in viewport pixels), `storedTrigger(id)` (the
// record in the browser database), `video()` and `light(selector)`.
const std::string kHelpers = page_prelude(50) + R"JS(
  const $ = (sel) => document.querySelector(sel);
  const rectOf = (sel) => {
    const r = $(sel)?.getBoundingClientRect();
    return r ? { left: r.left, top: r.top, width: r.width, height: r.height } : null;
  };
  const video = () => $(".player video");
  // What a (placeholder) canvas shows now: the share of its pixels that are light.
  const light = (sel) => {
    const c = $(sel);
    if (!c) return null;
    const copy = document.createElement("canvas");
    copy.width = c.clientWidth;
    copy.height = c.clientHeight;
    const ctx = copy.getContext("2d");
    try { ctx.drawImage(c, 0, 0, copy.width, copy.height); } catch (e) { return String(e); }
    const d = ctx.getImageData(0, 0, copy.width, copy.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] > 600) n++;
    return { share: n / (d.length / 4), width: copy.width, height: copy.height };
  };
  const openDb = () => new Promise((resolve, reject) => {
    const open = indexedDB.open("zelvane-db");
    open.onerror = () => reject(open.error);
    open.onsuccess = () => resolve(open.result);
  });
  const storedTrigger = async (id) => {
    const db = await openDb();
    return new Promise((resolve, reject) => {
      const get = db.transaction("triggers").objectStore("triggers").get(id);
      get.onsuccess = () => (db.close(), resolve(get.result ?? null));
      get.onerror = () => (db.close(), reject(get.error));
    });
  };
)JS";

class EditorTest : public WindowTest {
protected:
    EditorTest() : WindowTest({.name = "editor", .helpers = kHelpers, .laptop_size = true, .scripts_succeed = true}) {}

    // Real pointer input: the mouse moves to (x, y) of the viewport, presses, moves by
    // (dx, dy) in `steps` moves, and lets go; without a travel it is a click.
    void drag(WebDriverSession& s, double x, double y, double dx = 0, double dy = 0, int steps = 6) {
        json moves = json::array();
        moves.push_back({{"type", "pointerMove"}, {"duration", 0}, {"origin", "viewport"}, {"x", std::lround(x)}, {"y", std::lround(y)}});
        moves.push_back({{"type", "pointerDown"}, {"button", 0}});
        if (dx != 0 || dy != 0) {
            for (int i = 1; i <= steps; ++i)
                moves.push_back({{"type", "pointerMove"},
                                 {"duration", 30},
                                 {"origin", "viewport"},
                                 {"x", std::lround(x + dx * i / steps)},
                                 {"y", std::lround(y + dy * i / steps)}});
        }
        moves.push_back({{"type", "pointerUp"}, {"button", 0}});
        json body = {{"actions",
                      json::array({{{"type", "pointer"},
                                    {"id", "mouse"},
                                    {"parameters", {{"pointerType", "mouse"}}},
                                    {"actions", moves}}})}};
        auto done = s.post("/actions", body);
        ASSERT_TRUE(done) << done.error();
    }

    void click_centre(WebDriverSession& s, const json& rect) {
        ASSERT_TRUE(rect.is_object()) << rect;
        drag(s, rect["left"].get<double>() + rect["width"].get<double>() / 2, rect["top"].get<double>() + rect["height"].get<double>() / 2);
    }
};

// A configuration of our own around the banner video's word (white "KILL" in its top-left
// quarter), written into the page's database; the page then reloads to load it.
const char* kInstallConfig = R"JS(
  const db = await openDb();
  const crop = (x, y, width, height) => ({ x, y, width, height, xUnit: "%", yUnit: "%", widthUnit: "%", heightUnit: "%", xAnchor: "left", yAnchor: "top" });
  const trigger = (id, title, enabled, c) => ({
    id, title, enabled, configId: "banner", debug: false, cropFunction: c,
    filters: [{ type: "threshold", r: 255, g: 255, b: 255, threshold: 42 }],
    ai: { type: "ocr" }, parser: { type: "regex", regex: "KILL" }, secondsBefore: 2, secondsAfter: 1,
  });
  await new Promise((resolve, reject) => {
    const tx = db.transaction(["configs", "triggers"], "readwrite");
    tx.objectStore("configs").put({ id: "banner", title: "Banner", custom: true, triggerIds: ["kill", "spare", "tf"] });
    tx.objectStore("triggers").put(trigger("kill", "Kill banner", true, crop(4, 6, 45, 27)));
    tx.objectStore("triggers").put(trigger("spare", "Spare", false, crop(60, 60, 10, 10)));
    tx.objectStore("triggers").put({ ...trigger("tf", "Classifier", false, crop(70, 10, 20, 20)), ai: { type: "tensorflow", modelDir: "models/x" } });
    tx.oncomplete = resolve;
    tx.onerror = () => reject(tx.error);
  });
  db.close();
  localStorage.setItem("selectedConfigId", JSON.stringify("banner"));
  window.__beforeReload = true;
  setTimeout(() => location.reload(), 50);
  return true;
)JS";

TEST_F(EditorTest, TimelineSelectDragResizePickColourAndBack) {
    const fs::path banner = banner_video();
    WebDriverSession s = start({"-i", banner.string()});

    run(s, "await waitFor(() => window.zelvanePlayer?.state().selected, 'the file selected'); return true;");
    run(s, kInstallConfig);
    bool reloaded = false;
    for (int i = 0; i < 200 && !reloaded; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto v = s.run_async("arguments[0](!window.__beforeReload && typeof window.__ZELVANE__ === 'object' && document.readyState === 'complete')");
        reloaded = v && *v == true;
    }
    ASSERT_TRUE(reloaded) << driver_->log();
    // After the reload: the configuration loaded, the file selected and paused where the
    // word shows.
    json r = run(s, R"JS(
        await waitFor(() => $(".timeline-row[data-trigger-id='kill']"), "the trigger's row", 60000);
        await waitFor(() => window.zelvanePlayer?.state().selected && video()?.readyState >= 2, "the video");
        video().pause();
        video().currentTime = 3.6;
        await waitFor(() => Math.abs(video().currentTime - 3.6) < 0.05 && !video().seeking && video().readyState >= 2, "the seek");
        await sleep(300);
        return {
          rows: [...document.querySelectorAll(".timeline > .timeline-row .row-title")].map((e) => e.textContent),
          summary: $(".disabled-triggers summary")?.textContent ?? null,
          newTrigger: $(".timeline .new-trigger")?.textContent ?? null,
          rects: [...document.querySelectorAll(".crop-rect")].map((e) => e.dataset.triggerId),
          label: $(".crop-rect .crop-label")?.textContent ?? null,
          rect: rectOf(".crop-rect[data-trigger-id='kill']"),
          layer: rectOf(".crop-overlay"),
        };
    )JS");
    EXPECT_EQ(r["rows"], json::array({"Kill banner"})) << r;
    EXPECT_EQ(r["summary"], "2 disabled triggers") << r;
    EXPECT_EQ(r["newTrigger"], "New trigger") << r;
    // With no trigger selected, every enabled trigger's rectangle is on the video.
    EXPECT_EQ(r["rects"], json::array({"kill"})) << r;
    EXPECT_EQ(r["label"], "kill");
    ASSERT_TRUE(r["layer"].is_object()) << r;
    const double layer_w = r["layer"]["width"].get<double>();
    const double layer_h = r["layer"]["height"].get<double>();
    EXPECT_NEAR(r["rect"]["width"].get<double>(), layer_w * 0.45, 1.5) << r;
    screenshot(s, "timeline");

    // A click on the row's header selects the trigger: the graph replaces the timeline.
    click_centre(s, run(s, "return rectOf(\".timeline-row[data-trigger-id='kill'] .row-title\");"));
    r = run(s, R"JS(
        await waitFor(() => $(".node-graph[data-trigger-id='kill']"), "the node graph");
        await sleep(500);
        return {
          selected: JSON.parse(localStorage.getItem("selectedTriggerId")),
          nodes: [...document.querySelectorAll(".graph-node h3")].map((e) => e.textContent),
          timeline: $(".timeline") !== null,
          close: [...document.querySelectorAll(".top-bar button")].some((b) => b.textContent === "Close Trigger Panel"),
          bands: [...document.querySelectorAll(".band-overlay path")].filter((p) => p.getAttribute("visibility") !== "hidden").map((p) => p.dataset.band).sort(),
          match: $(".clip-node .match")?.textContent ?? null,
          regex: $(".clip-node textarea")?.value ?? null,
        };
    )JS");
    EXPECT_EQ(r["selected"], "kill") << r;
    EXPECT_EQ(r["nodes"], json::array({"Crop", "Filter", "Text Recognition", "Clip"})) << r;
    EXPECT_EQ(r["timeline"], false) << r;
    EXPECT_EQ(r["close"], true) << r;
    EXPECT_EQ(r["bands"], json::array({"kill-crop-crop", "kill-crop-filter", "kill-filter-parse", "kill-parse-clip"})) << r;
    EXPECT_EQ(r["regex"], "KILL") << r;

    // The trigger worker fills the previews and reads the word; the Clip node says it
    // would make a clip.
    r = run(s, R"JS(
        const text = await waitFor(() => {
          const t = $(".recognition-node .recognised")?.textContent ?? "";
          return /KILL/i.test(t) ? t : null;
        }, "the recognised text", 120000);
        await waitFor(() => $(".recognition-stats"), "the recognition's time and confidence", 30000);
        await waitFor(() => $(".clip-node .match")?.textContent === "TRUE", "the match indicator", 10000);
        return {
          text,
          svg: $(".recognition-node svg")?.getAttribute("viewBox") ?? null,
          stats: $(".recognition-stats").textContent,
          match: $(".clip-node .match").textContent,
          crop: light(".crop-preview"),
          filter: light(".filter-preview"),
        };
    )JS");
    EXPECT_EQ(r["match"], "TRUE") << r;
    EXPECT_NE(r["stats"].get<std::string>().find("ms"), std::string::npos) << r;
    // White letters on black in the crop, black letters on white after the filter; an empty
    // placeholder has no light pixels at all.
    ASSERT_TRUE(r["crop"].is_object()) << r;
    EXPECT_GT(r["crop"]["share"].get<double>(), 0.05) << r;
    EXPECT_LT(r["crop"]["share"].get<double>(), 0.5) << r;
    EXPECT_GT(r["filter"]["share"].get<double>(), 0.5) << r;
    // The crop of the 320 × 240 video: 45 % × 27 % is 144 × 64.8 pixels.
    EXPECT_EQ(r["svg"], "0 0 144 64.8") << r;
    std::printf("[ figures ] recognised %s; light share of the crop preview %s, of the filter preview %s\n",
                r["text"].dump().c_str(), r["crop"].dump().c_str(), r["filter"].dump().c_str());
    screenshot(s, "graph");

    // Dragging the rectangle moves the crop at once in the page; the stored trigger
    // follows once the edits have paused for the write-back delay.
    run(s, R"JS(
        window.__trace = { lastEdit: 0 };
        new MutationObserver(() => (window.__trace.lastEdit = performance.now()))
          .observe($(".crop-rect[data-trigger-id='kill']"), { attributes: true, attributeFilter: ["style"] });
        return true;
    )JS");
    json rect = run(s, "return rectOf(\".crop-rect[data-trigger-id='kill']\");");
    const double dx = 48, dy = 24;
    drag(s, rect["left"].get<double>() + rect["width"].get<double>() / 2, rect["top"].get<double>() + rect["height"].get<double>() / 2, dx, dy);
    r = run(s, R"JS(
        const released = performance.now();
        const before = (await storedTrigger("kill")).cropFunction;
        const moved = await waitFor(async () => {
          const c = (await storedTrigger("kill")).cropFunction;
          return c.x !== 4 ? { c, at: performance.now() } : null;
        }, "the stored trigger to change", 5000);
        return { before, after: moved.c, sinceLastEdit: moved.at - window.__trace.lastEdit, sinceRelease: moved.at - released,
                 rectNow: rectOf(".crop-rect[data-trigger-id='kill']"), fieldX: $(".crop-node input[type=number]")?.value };
    )JS");
    // Right after the release the store still holds the old crop.
    EXPECT_EQ(r["before"]["x"], 4) << r;
    const double want_x = 4 + dx / layer_w * 100, want_y = 6 + dy / layer_h * 100;
    EXPECT_NEAR(r["after"]["x"].get<double>(), want_x, 0.8) << r;
    EXPECT_NEAR(r["after"]["y"].get<double>(), want_y, 0.8) << r;
    EXPECT_EQ(r["after"]["width"], 45) << r;
    // The write waits for the edits to pause.
    EXPECT_GE(r["sinceLastEdit"].get<double>(), 450) << r;
    std::printf("[ figures ] stored %.0f ms after the last edit, %.0f ms after the release\n", r["sinceLastEdit"].get<double>(),
                r["sinceRelease"].get<double>());

    // Dragging the right edge (inside the 5 px margin) widens the crop; the left edge stays.
    rect = r["rectNow"];
    const json stored_before = r["after"];
    drag(s, rect["left"].get<double>() + rect["width"].get<double>() - 2, rect["top"].get<double>() + rect["height"].get<double>() / 2, 30, 0);
    r = run(s, R"JS(
        const [w0] = arguments;
        const c = await waitFor(async () => {
          const c = (await storedTrigger("kill")).cropFunction;
          return c.width !== w0 ? c : null;
        }, "the stored width to change", 5000);
        return c;
    )JS", {stored_before["width"]});
    EXPECT_NEAR(r["width"].get<double>(), 45 + 30 / layer_w * 100, 0.8) << r;
    EXPECT_EQ(r["x"], stored_before["x"]) << r;
    screenshot(s, "dragged");

    // The colour picker: the eyedropper, then a click on the video's black background.
    click_centre(s, run(s, "return rectOf('.filter-node .eyedropper');"));
    run(s, "await waitFor(() => $('.colour-pick-layer'), 'the picker layer'); return true;");
    screenshot(s, "picking");
    json layer = run(s, "return rectOf('.crop-overlay');");
    drag(s, layer["left"].get<double>() + layer["width"].get<double>() * 0.7, layer["top"].get<double>() + layer["height"].get<double>() * 0.8);
    r = run(s, R"JS(
        const f = await waitFor(async () => {
          const f = (await storedTrigger("kill")).filters[0];
          return f.r !== 255 ? f : null;
        }, "the picked colour to be stored", 5000);
        return { f, picking: $(".colour-pick-layer") !== null, swatch: $(".filter-node .swatch")?.style.background };
    )JS");
    EXPECT_LE(r["f"]["r"].get<int>(), 12) << r;
    EXPECT_LE(r["f"]["g"].get<int>(), 12) << r;
    EXPECT_LE(r["f"]["b"].get<int>(), 12) << r;
    EXPECT_EQ(r["f"]["threshold"], 42) << r;
    EXPECT_EQ(r["picking"], false) << r;

    // The selected row's header again: the graph closes and the timeline comes back.
    click_centre(s, run(s, "return rectOf(\".timeline-row[data-trigger-id='kill'] .row-title\");"));
    r = run(s, R"JS(
        await waitFor(() => $(".timeline"), "the timeline");
        await sleep(300);
        return {
          selected: localStorage.getItem("selectedTriggerId"),
          graph: $(".node-graph") !== null,
          rects: [...document.querySelectorAll(".crop-rect")].map((e) => e.dataset.triggerId),
        };
    )JS");
    EXPECT_EQ(r["selected"], json()) << r;
    EXPECT_EQ(r["graph"], false) << r;
    EXPECT_EQ(r["rects"], json::array({"kill"})) << r;
    screenshot(s, "timeline-back");

    // A classifier trigger, selected from the opened disabled section, shows the
    // feature-vote notice instead of a graph; no feature page is configured, so nothing is
    // fetched. The top bar's button closes it.
    click_centre(s, run(s, "return rectOf('.disabled-triggers summary');"));
    click_centre(s, run(s, R"JS(
        await waitFor(() => $(".disabled-triggers").open, "the section to open");
        return rectOf(".disabled-triggers .timeline-row[data-trigger-id='tf'] .row-title");
    )JS"));
    r = run(s, R"JS(
        await waitFor(() => $(".feature-vote"), "the feature-vote notice");
        await sleep(500);
        return {
          heading: $(".feature-vote h3").textContent,
          link: $(".feature-vote a").textContent,
          count: $(".feature-vote .vote-count").textContent,
          graph: $(".node-graph") !== null,
          rects: [...document.querySelectorAll(".crop-rect")].map((e) => e.dataset.triggerId),
          relayed: performance.getEntriesByType("resource").filter((e) => e.name.includes("/proxy/")).length,
          close: rectOf(".top-bar .centre button"),
        };
    )JS");
    EXPECT_EQ(r["heading"], "🚧 In development...") << r;
    EXPECT_EQ(r["link"], "Vote to prioritize this feature") << r;
    EXPECT_EQ(r["count"], "1") << r;
    EXPECT_EQ(r["graph"], false) << r;
    EXPECT_EQ(r["rects"], json::array({"tf"})) << r;
    EXPECT_EQ(r["relayed"], 0) << r;
    screenshot(s, "feature-vote");
    click_centre(s, r["close"]);
    r = run(s, "await waitFor(() => $('.timeline'), 'the timeline'); return localStorage.getItem('selectedTriggerId');");
    EXPECT_EQ(r, json()) << r;

    // A trigger made with "New trigger", selected and then deleted from its own row: the
    // selection moves straight on to the configuration's first trigger, whose graph gets
    // fresh canvases, so its previews fill again.
    click_centre(s, run(s, "return rectOf('.timeline .new-trigger');"));
    json add = run(s, R"JS(
        const dialog = await waitFor(() => $("dialog[open]"), "the dialog");
        const type = (input, text) => { input.value = text; input.dispatchEvent(new InputEvent("input", { bubbles: true })); };
        type(dialog.querySelector("input[placeholder='Human readable name']"), "Second");
        type(dialog.querySelector("input[placeholder='unique-id-with-dashes']"), "second");
        await sleep(100);
        const add = [...dialog.querySelectorAll("button")].find((b) => b.textContent.trim() === "Add");
        return { title: dialog.querySelector("h2")?.textContent, add: rectOf("dialog[open] button.primary"), disabled: add.disabled };
    )JS");
    EXPECT_EQ(add["title"], "Add custom trigger") << add;
    EXPECT_EQ(add["disabled"], false) << add;
    click_centre(s, add["add"]);
    click_centre(s, run(s, R"JS(
        await waitFor(() => $(".timeline-row[data-trigger-id='second']"), "the new trigger's row");
        await sleep(300);
        return rectOf(".timeline-row[data-trigger-id='second'] .row-title");
    )JS"));
    click_centre(s, run(s, R"JS(
        await waitFor(() => $(".node-graph[data-trigger-id='second']"), "the new trigger's graph");
        await sleep(500);
        return rectOf(".timeline-row[data-trigger-id='second'] button[title='Delete']");
    )JS"));
    r = run(s, R"JS(
        await waitFor(() => $(".node-graph[data-trigger-id='kill']"), "the first trigger's graph");
        const c = await waitFor(() => {
          const c = light(".crop-preview");
          return c?.share > 0.05 ? c : null;
        }, "the crop preview to fill again", 30000);
        return { crop: c, selected: JSON.parse(localStorage.getItem("selectedTriggerId")), stored: await storedTrigger("second") };
    )JS");
    EXPECT_EQ(r["selected"], "kill") << r;
    EXPECT_EQ(r["stored"], json()) << r;
    EXPECT_GT(r["crop"]["share"].get<double>(), 0.05) << r;
    screenshot(s, "graph-again");
}

}  // namespace
}  // namespace zelvane::testing

namespace zelvane::testing {
namespace {

// Types `text` on the keyboard (WebDriver key actions), then Enter.
void type_and_enter(WebDriverSession& s, const std::string& text) {
    json keys = json::array();
    for (char c : text) {
        keys.push_back({{"type", "keyDown"}, {"value", std::string(1, c)}});
        keys.push_back({{"type", "keyUp"}, {"value", std::string(1, c)}});
    }
    keys.push_back({{"type", "keyDown"}, {"value", "\uE007"}});
    keys.push_back({{"type", "keyUp"}, {"value", "\uE007"}});
    auto done = s.post("/actions", {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", keys}}})}});
    ASSERT_TRUE(done) << done.error();
}

// The "Language" picker of the Text Recognition node against a language-data server of
// the test's own: English is on the machine, German arrives slowly (a copy of the English
// data under its code, so the program's check that the engine loads it passes), Korean is
// not published. Screenshots: editor-language-*.png.
TEST_F(EditorTest, LanguagePickerMarksInstalledDataDownloadsWithProgressAndSaysWhyNot) {
    const std::string eng = read_file("/usr/share/tesseract-ocr/5/tessdata/eng.traineddata");
    ASSERT_FALSE(eng.empty());
    httplib::Server server;
    server.Get("/tesseract-ocr/tessdata/raw/4.00/deu.traineddata", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(eng.size(), "application/octet-stream",
                                 [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                     return sink.write(eng.data() + offset, std::min(length, eng.size() / 40 + 1));
                                 });
    });
    server.Get("/tesseract-ocr/tessdata/raw/4.00/kor.traineddata", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("Not Found", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    struct Stop {
        httplib::Server& server;
        std::thread& thread;
        ~Stop() {
            server.stop();
            thread.join();
        }
    } stop{server, serving};

    const fs::path tessdata = home_ / "tessdata";
    fs::create_directories(tessdata);
    fs::copy_file("/usr/share/tesseract-ocr/5/tessdata/eng.traineddata", tessdata / "eng.traineddata");
    WebDriver& d = driver("editor-language", {{"ZELVANE_TESSDATA_DIR", tessdata.string()},
                                              {"ZELVANE_TESSDATA_BASE_URL", "http://127.0.0.1:" + std::to_string(port)}});
    WebDriverSession s = start(d, {"-i", banner_video().string()});
    run(s, "await waitFor(() => window.zelvanePlayer?.state().selected, 'the file selected'); return true;");
    // The configuration of the other test; its word trigger's row opens the node graph.
    run(s, kInstallConfig);
    ASSERT_TRUE(eventually(
        [&] {
            auto v = s.run_async("arguments[0](!window.__beforeReload && typeof window.__ZELVANE__ === 'object' && document.readyState === 'complete')");
            return v && *v == true;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(100)))
        << d.log();
    click_centre(s, run(s, R"JS(
        await waitFor(() => $(".timeline-row[data-trigger-id='kill'] .row-title"), "the trigger's row", 60000);
        return rectOf(".timeline-row[data-trigger-id='kill'] .row-title");
    )JS"));

    json r = run(s, R"JS(
        await waitFor(() => $(".recognition-node .language input"), "the language picker", 60000);
        await sleep(300);
        return {
          value: $(".recognition-node .language input").value,
          status: $(".language-status")?.textContent ?? null,
          note: $(".language-preview-note")?.textContent ?? null,
        };
    )JS");
    EXPECT_EQ(r["value"], "🇬🇧 English") << r;
    EXPECT_EQ(r["status"], nullptr) << "English is on the machine and bundled: nothing to say";
    EXPECT_EQ(r["note"], nullptr) << r;

    click(s, ".recognition-node .language input");
    r = run(s, R"JS(
        await waitFor(() => document.querySelector(".recognition-node .picker-options li[data-code='eng'] .data-mark")?.textContent, "the marks");
        const mark = (code) => {
          const li = $(`.recognition-node .picker-options li[data-code='${code}']`);
          return li && { mark: li.querySelector(".data-mark").textContent, state: li.querySelector(".data-mark").dataset.state };
        };
        return { count: document.querySelectorAll(".recognition-node .picker-options li").length, eng: mark("eng"), deu: mark("deu"), osd: mark("osd") };
    )JS");
    EXPECT_GE(r["count"].get<int>(), 120) << r;
    EXPECT_EQ(r["eng"], json({{"mark", "✓"}, {"state", "installed"}})) << r;
    EXPECT_EQ(r["deu"], json({{"mark", "⤓"}, {"state", "missing"}})) << r;
    EXPECT_EQ(r["osd"], nullptr) << r;
    screenshot(s, "language-list");

    // Choosing German (searched by its code) downloads it, with its progress under the picker.
    type_and_enter(s, "deu");
    r = run(s, R"JS(
        const seen = [];
        await waitFor(() => {
          const t = $(".language-status[data-state='downloading'] .text")?.textContent;
          if (t && /\d+%/.test(t) && !/ 0%/.test(t)) return (seen.push(t), true);
          return false;
        }, "the download's progress", 30000);
        return { value: $(".recognition-node .language input").value, status: seen[0], bar: $(".language-status progress")?.value ?? null };
    )JS");
    EXPECT_EQ(r["value"], "🇩🇪 German") << r;
    EXPECT_TRUE(r["status"].get<std::string>().starts_with("Downloading the German language data… ")) << r;
    EXPECT_GT(r["bar"].get<double>(), 0) << r;
    screenshot(s, "language-downloading");
    r = run(s, R"JS(
        await waitFor(() => !$(".language-status"), "the download's end", 60000);
        $(".language-preview-note")?.scrollIntoView({ block: "nearest" });
        return { note: $(".language-preview-note")?.textContent ?? null, language: JSON.parse(localStorage.getItem("language")) };
    )JS");
    EXPECT_EQ(r["language"], "deu") << r;
    EXPECT_EQ(r["note"],
              "The live preview reads English, not German: only English is bundled with the page. Find Clips reads German.")
        << r;
    EXPECT_EQ(read_file(tessdata / "deu.traineddata"), eng) << "the data went where a job looks for it";
    screenshot(s, "language-downloaded");

    // Korean is not published: the failure says so and offers a retry.
    click(s, ".recognition-node .language input");
    type_and_enter(s, "korean");
    r = run(s, R"JS(
        const failed = await waitFor(() => $(".language-status[data-state='failed']"), "the failure", 30000);
        failed.scrollIntoView({ block: "nearest" });
        return { text: failed.querySelector(".text").textContent, button: failed.querySelector("button")?.textContent ?? null, role: failed.getAttribute("role") };
    )JS");
    EXPECT_EQ(r["text"], "Could not download the Korean language data: language data download failed: HTTP 404 from http://127.0.0.1:" +
                             std::to_string(port) + "/tesseract-ocr/tessdata/raw/4.00/kor.traineddata")
        << r;
    EXPECT_EQ(r["button"], "Retry") << r;
    EXPECT_EQ(r["role"], "alert") << r;
    EXPECT_FALSE(fs::exists(tessdata / "kor.traineddata"));
    screenshot(s, "language-failed");
}

}  // namespace
}  // namespace zelvane::testing
