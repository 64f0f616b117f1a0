// The clips panel and the export in the real window under Xvfb: clips of a generated
// video are seeded into the page's database, exported through the panel's own buttons
// and the shell's real file dialogs, and the written files are checked with ffprobe.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "tests/support/fixtures.hpp"
#include "tests/support/window.hpp"

// Xlib's macros (None, True, Bool, Status...) come last so that they touch nothing above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace zelvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;


const char* kHelpers = R"JS(
  const done = arguments[arguments.length - 1];
  const until = async (ok, what) => {
    for (let i = 0; i < 300; i++) { const v = await ok(); if (v) return v; await new Promise((r) => setTimeout(r, 50)); }
    throw new Error("timed out waiting for " + what);
  };
  const $ = (s) => document.querySelector(s);
  const $$ = (s) => [...document.querySelectorAll(s)];
  const text = (s) => ($(s) ? $(s).textContent.trim() : null);
)JS";

// Answers the shell's file dialogs the way a user with a keyboard does: waits for the
// dialog's window by its title, gives it the focus and presses Return, which accepts the
// folder or file name the dialog was opened with.
class Keyboard {
public:
    explicit Keyboard(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
    ~Keyboard() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    bool accept(const std::string& title) {
        if (!dpy_) return false;
        for (int i = 0; i < 200; ++i) {
            if (Window w = find(DefaultRootWindow(dpy_), title)) {
                std::this_thread::sleep_for(500ms);  // the chooser settles on its folder
                XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
                XSync(dpy_, False);
                std::this_thread::sleep_for(200ms);
                KeyCode key = XKeysymToKeycode(dpy_, XK_Return);
                XTestFakeKeyEvent(dpy_, key, True, CurrentTime);
                XTestFakeKeyEvent(dpy_, key, False, CurrentTime);
                XSync(dpy_, False);
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        list_windows(DefaultRootWindow(dpy_));
        return false;
    }

private:
    // What there is instead, for the failure's message.
    void list_windows(Window parent) {
        Window root, up, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(dpy_, parent, &root, &up, &children, &count)) return;
        for (unsigned i = 0; i < count; ++i) {
            char* name = nullptr;
            if (XFetchName(dpy_, children[i], &name) && name) {
                std::fprintf(stderr, "top-level window: %s\n", name);
                XFree(name);
            }
        }
        if (children) XFree(children);
    }

    Window find(Window parent, const std::string& title) {
        Window root, up, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(dpy_, parent, &root, &up, &children, &count)) return 0;
        Window found = 0;
        for (unsigned i = 0; i < count && !found; ++i) {
            char* name = nullptr;
            XWindowAttributes attrs;
            if (XFetchName(dpy_, children[i], &name) && name) {
                if (title == name && XGetWindowAttributes(dpy_, children[i], &attrs) && attrs.map_state == IsViewable)
                    found = children[i];
                XFree(name);
            }
        }
        if (children) XFree(children);
        return found;
    }

    Display* dpy_;
};

class ClipsTest : public WindowTest {
protected:
    ClipsTest() : WindowTest({.name = "clips", .helpers = kHelpers}) {}

    void SetUp() override {
        WindowTest::SetUp();
        if (HasFatalFailure()) return;
        fs::create_directories(home_ / "out");
    }

    // Runs `body` (which clicks a button that opens a file dialog) while this thread
    // answers the dialog titled `title` with Return.
    json run_with_dialog(WebDriverSession& s, const std::string& title, const std::string& body) {
        auto answered = std::async(std::launch::async, [&] { return Keyboard(display_->name()).accept(title); });
        json r = run(s, body);
        EXPECT_TRUE(answered.get()) << "no dialog titled " << title;
        return r;
    }
};

// Clicks the "Save Clips" button and waits for the export to end; reports what the panel
// showed at the end.
const char* kSaveClips = R"JS(
    await until(() => $(".export-panel .save-clips") && !$(".export-panel .save-clips").disabled, "the Save Clips button");
    // What an earlier export left is marked, so that only this export's end counts.
    $$(".export-success, .export-error").forEach((e) => e.setAttribute("data-earlier", ""));
    $(".export-panel .save-clips").click();
    await until(() => $(".export-success:not([data-earlier])") || $(".export-error:not([data-earlier])"), "the export's end");
    return { success: text(".export-success"), error: text(".export-error"),
             bar: $(".export-progress progress") ? [$(".export-progress progress").value, $(".export-progress progress").max] : null };
)JS";

TEST_F(ClipsTest, SeededClipsExportAsSeparateFilesAndAsAMontageAndATrimIsExportedAgain) {
    fs::path video = home_ / "ranked match.mp4";
    fs::copy_file(keyframe_dense_video(), video);
    fs::path out = home_ / "out";
    WebDriver& d = driver();
    auto session = d.start(kBinary.string(), {"-o", out.string()});
    ASSERT_TRUE(session) << session.error() << d.log();
    WebDriverSession& s = *session;

    // Two clips of one input and one of the same input that overlaps the first within
    // the combine window, put into the page's database as the detection run stores them.
    json seeded = run(s, R"JS(
        const [path] = arguments;
        const db = await until(() => new Promise((resolve) => {
          const req = indexedDB.open("zelvane-db");
          req.onsuccess = () => resolve([...req.result.objectStoreNames].includes("clips") ? req.result : (req.result.close(), null));
          req.onerror = () => resolve(null);
        }), "the page's database");
        const input = { id: "src-1", type: "file", path, transcode: false };
        const clips = [
          { id: "clip-a", type: "vod", timeAdded: 1, input, triggerId: "kill", start: 1, end: 3.5 },
          { id: "clip-b", type: "vod", timeAdded: 2, input, triggerId: "ace", start: 10, end: 12 },
          { id: "clip-c", type: "vod", timeAdded: 3, input, triggerId: "kill", start: 2.5, end: 4 },
        ];
        await new Promise((resolve, reject) => {
          const tx = db.transaction("clips", "readwrite");
          clips.forEach((c) => tx.objectStore("clips").put(c));
          tx.oncomplete = resolve;
          tx.onerror = () => reject(tx.error);
        });
        db.close();
        // Lines of unattended runs reach the program's standard output, one line each.
        await window.__ZELVANE__.invoke("print_line", { line: "[zelvane] input 1 of 2: 40%\nforged", stream: "stdout" });
        return "seeded";
    )JS", json::array({video.string()}));
    ASSERT_EQ(seeded, "seeded") << seeded << d.log();
    EXPECT_NE(d.log().find("\n[zelvane] input 1 of 2: 40% forged\n"), std::string::npos) << d.log();
    // Written behind the page's back: the page reads the database afresh when it loads.
    (void)s.post("/execute/sync", {{"script", "location.reload(); return 1;"}, {"args", json::array()}});
    std::this_thread::sleep_for(1s);
    seeded = run(s, R"JS(
        await until(() => $$(".clip-row").length === 3, "three clip rows");
        return { heading: text(".clips-panel h2"), rows: $$(".clip-row").map((r) => r.innerText.replace(/\s+/g, " ").trim()),
                 folder: JSON.parse(localStorage.getItem("folder")) };
    )JS");
    ASSERT_FALSE(seeded.contains("failed")) << seeded << d.log();
    EXPECT_EQ(seeded["heading"], "Clips (3)");
    EXPECT_EQ(seeded["folder"], out.string()) << "the -o option sets the export folder";
    ASSERT_EQ(seeded["rows"].size(), 3u);
    EXPECT_EQ(seeded["rows"][0], "#1 kill 3s Start: 00:00:01 End: 00:00:04 Save Go to trigger Delete") << seeded;
    save_screenshot(s, screenshot_dir() / "clips.png");

    // Separate clips (the default mode) into the folder the dialog opens on. Merging joins
    // 1-3.5 and 2.5-4 into 1-4; the numbering follows the export order.
    json separate = run_with_dialog(s, "Choose folder to save 2 clips", kSaveClips);
    EXPECT_EQ(separate["success"], "Success") << separate.dump() << d.log();
    EXPECT_EQ(files_in(out), (std::set<std::string>{"ranked match-clip-1.mp4", "ranked match-clip-2.mp4"}));
    expect_stream_copy_cut(out / "ranked match-clip-1.mp4", 3);
    expect_stream_copy_cut(out / "ranked match-clip-2.mp4", 2);
    save_screenshot(s, screenshot_dir() / "clips-exported.png");

    // A montage through the save dialog, which suggests a dated name in the export folder.
    json montage = run_with_dialog(s, "Save Zelvane Montage", std::string(R"JS(
        $$(".export-panel .mode").find((b) => b.textContent.includes("Single montage")).click();
        await until(() => $(".mode.single-montage.chosen"), "montage mode");
    )JS") + kSaveClips);
    EXPECT_EQ(montage["success"], "Success") << montage << d.log();
    EXPECT_EQ(montage["bar"], nullptr) << "the bar shows only while the export runs";
    fs::path joined;
    for (const auto& name : files_in(out))
        if (name.starts_with("zelvane-montage-")) joined = out / name;
    ASSERT_FALSE(joined.empty()) << ::testing::PrintToString(files_in(out));
    EXPECT_TRUE(std::regex_match(joined.filename().string(), std::regex(R"(zelvane-montage-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.mp4)")));
    expect_stream_copy_cut(joined, 5, 2);

    // One second more at the end of the first clip, then separate clips again: the files
    // of the first export stay, the new ones take the next free numbers.
    json trimmed = run_with_dialog(s, "Choose folder to save 2 clips", std::string(R"JS(
        const row = $$(".clip-row")[0];
        row.querySelector(".trim.end .trim-plus").click();
        await until(() => $$(".clip-row")[0].querySelector(".trim.end .time").textContent === "00:00:05", "the trimmed end");
        $$(".export-panel .mode").find((b) => b.textContent.includes("Separate clips")).click();
    )JS") + kSaveClips);
    EXPECT_EQ(trimmed["success"], "Success") << trimmed << d.log();
    expect_stream_copy_cut(out / "ranked match-clip-1.mp4", 3);
    expect_stream_copy_cut(out / "ranked match-clip-3.mp4", 3.5);
    expect_stream_copy_cut(out / "ranked match-clip-4.mp4", 2);
    for (const auto& name : files_in(out)) EXPECT_EQ(name.find(".partial"), std::string::npos) << name;

    // An export that cannot be written names the file and keeps the button for a retry.
    fs::remove(video);
    json failed = run(s, R"JS(
        await until(() => $(".export-panel .save-clips"), "the button");
        const save = window.saveSeparateClips(arguments[0]).catch((e) => String(e));
        const reason = await save;
        await until(() => $(".export-error"), "the error");
        return { reason, error: text(".export-error"), success: text(".export-success"),
                 progress: text(".export-progress .progress-text"), button: !!$(".export-panel .save-clips") };
    )JS", json::array({out.string()}));
    EXPECT_EQ(failed["error"], "The input " + video.string() + " does not exist") << failed;
    EXPECT_EQ(failed["success"], nullptr);
    EXPECT_EQ(failed["progress"], "Saving clip 1 of 2");
    EXPECT_EQ(failed["button"], true);
    save_screenshot(s, screenshot_dir() / "clips-export-failed.png");
}

// Shorts from the export panel: the mode, framing and caption chosen there and remembered,
// the crop of one clip dragged over the player with the real pointer, the export through the
// folder dialog, and vertical 1080x1920 files with the input's sound.
TEST_F(ClipsTest, ShortsFromTheExportPanelWithACropDraggedInThePlayer) {
    fs::path video = home_ / "ranked match.mp4";
    fs::copy_file(keyframe_dense_video(), video);  // 320x240 (4:3) with a tone
    fs::path out = home_ / "out";
    WebDriver& d = driver();
    auto session = d.start(kBinary.string(), {"-o", out.string()});
    ASSERT_TRUE(session) << session.error() << d.log();
    WebDriverSession& s = *session;
    laptop_size(s);

    json seeded = run(s, R"JS(
        const [path] = arguments;
        const db = await until(() => new Promise((resolve) => {
          const req = indexedDB.open("zelvane-db");
          req.onsuccess = () => resolve([...req.result.objectStoreNames].includes("clips") ? req.result : (req.result.close(), null));
          req.onerror = () => resolve(null);
        }), "the page's database");
        const input = { id: "src-1", type: "file", path, transcode: false };
        const clips = [
          { id: "clip-a", type: "vod", timeAdded: 1, input, triggerId: "kill", start: 1, end: 4, text: "DOUBLE KILL" },
          { id: "clip-b", type: "vod", timeAdded: 2, input, triggerId: "ace", start: 10, end: 11.5 },
        ];
        await new Promise((resolve, reject) => {
          // The input too: a clip plays in its input, which must be in the list.
          const tx = db.transaction(["clips", "sources"], "readwrite");
          tx.objectStore("sources").put(input);
          clips.forEach((c) => tx.objectStore("clips").put(c));
          tx.oncomplete = resolve;
          tx.onerror = () => reject(tx.error);
        });
        db.close();
        return "seeded";
    )JS", json::array({video.string()}));
    ASSERT_EQ(seeded, "seeded") << seeded << d.log();
    (void)s.post("/execute/sync", {{"script", "location.reload(); return 1;"}, {"args", json::array()}});
    std::this_thread::sleep_for(1s);

    // Shorts mode with the text that was read as the caption; the frame shows over the
    // player while the first clip plays (paused inside it here).
    json chosen = run(s, R"JS(
        await until(() => $$(".clip-row").length === 2, "two clip rows");
        $$(".export-panel .mode").find((b) => b.textContent.includes("Shorts")).click();
        await until(() => $(".mode.shorts.chosen") && $(".shorts-options"), "shorts mode");
        const caption = $(".shorts-options .shorts-caption");
        caption.value = "text";
        caption.dispatchEvent(new Event("change", { bubbles: true }));
        $$(".clip-row")[0].querySelector(".play").click();
        // Once the video's own size is known (before, the box is 16:9).
        const frame = await until(() => {
          const f = $(".shorts-frame");
          return f && $("video").readyState >= 1 && Math.abs(f.getBoundingClientRect().width / $(".player-box").getBoundingClientRect().width - 0.421875) < 0.02 && f;
        }, "the 9:16 frame over the player");
        $("video").pause();
        const r = frame.getBoundingClientRect();
        const box = $(".player-box").getBoundingClientRect();
        return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2), share: r.width / box.width,
                 left: frame.style.left, saveMode: JSON.parse(localStorage.getItem("saveMode")),
                 caption: JSON.parse(localStorage.getItem("shortsCaption")) };
    )JS");
    ASSERT_FALSE(chosen.contains("failed")) << chosen << d.log();
    EXPECT_EQ(chosen["saveMode"], "shorts");
    EXPECT_EQ(chosen["caption"], "text");
    EXPECT_NEAR(chosen["share"].get<double>(), (9.0 / 16) / (4.0 / 3), 0.02) << chosen;
    EXPECT_EQ(chosen["left"], "28.90625%") << "centred: (100 - 42.1875) / 2";

    // A real drag with the pointer, far to the left: the crop stops at the picture's edge.
    const int x = chosen["x"].get<int>(), y = chosen["y"].get<int>();
    json drag = {{"actions", json::array({{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}},
                                           {"actions", json::array({
                                                           {{"type", "pointerMove"}, {"x", x}, {"y", y}, {"duration", 0}},
                                                           {{"type", "pointerDown"}, {"button", 0}},
                                                           {{"type", "pointerMove"}, {"x", x - 150}, {"y", y}, {"duration", 100}},
                                                           {{"type", "pointerMove"}, {"x", 5}, {"y", y}, {"duration", 100}},
                                                           {{"type", "pointerUp"}, {"button", 0}},
                                                       })}}})}};
    auto dragged = s.post("/actions", drag);
    ASSERT_TRUE(dragged) << dragged.error();
    json stored = run(s, R"JS(
        const read = () => new Promise((resolve) => {
          const req = indexedDB.open("zelvane-db");
          req.onsuccess = () => {
            const get = req.result.transaction("clips").objectStore("clips").get("clip-a");
            get.onsuccess = () => { req.result.close(); resolve(get.result); };
          };
        });
        const clip = await until(async () => { const c = await read(); return c && c.cropX !== undefined ? c : null; }, "the stored crop");
        return { cropX: clip.cropX, left: $(".shorts-frame") ? $(".shorts-frame").style.left : null };
    )JS");
    EXPECT_EQ(stored["cropX"], 0) << stored << d.log();
    EXPECT_EQ(stored["left"], "0%") << stored;
    screenshot(s, "shorts-panel");

    // The export into the folder the dialog opens on; the bar shows the clip's own progress.
    // Re-encoding at 1080x1920 takes longer than the panel's other exports: a wait of 2 minutes.
    json exported = run_with_dialog(s, "Choose folder to save 2 shorts", R"JS(
        const slowly = async (ok, what) => {
          for (let i = 0; i < 2400; i++) { const v = await ok(); if (v) return v; await new Promise((r) => setTimeout(r, 50)); }
          throw new Error("timed out waiting for " + what);
        };
        await until(() => $(".export-panel .save-clips") && !$(".export-panel .save-clips").disabled, "the Save Clips button");
        $(".export-panel .save-clips").click();
        // While a short is written: its share in the text, and Cancel.
        const during = await slowly(() => /Saving clip \d of 2 \(\d+%\)/.test(text(".export-progress .progress-text") || "") &&
          { text: text(".export-progress .progress-text"), cancel: !!$(".export-panel .cancel-export") }, "a short's progress");
        await slowly(() => $(".export-success") || $(".export-error"), "the export's end");
        return { success: text(".export-success"), error: text(".export-error"), during };
    )JS");
    EXPECT_EQ(exported["success"], "Success") << exported << d.log();
    EXPECT_EQ(exported["during"]["cancel"], true) << exported;
    EXPECT_EQ(files_in(out), (std::set<std::string>{"ranked match-short-1.mp4", "ranked match-short-2.mp4"}));
    constexpr double kFrame = 1.0 / 25;  // a frame of the 25 fps fixture
    for (auto [name, seconds] : {std::pair{"ranked match-short-1.mp4", 3.0}, std::pair{"ranked match-short-2.mp4", 1.5}}) {
        const fs::path file = out / name;
        const fs::path csv = home_ / "probe.csv";
        ASSERT_EQ(run_process({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,width,height,duration", "-of",
                               "csv=p=0", file.string()},
                              csv.string()),
                  0);
        std::ifstream in(csv);
        std::string video_line, audio_line;
        std::getline(in, video_line);
        std::getline(in, audio_line);
        EXPECT_TRUE(video_line.starts_with("video,1080,1920,")) << name << ": " << video_line;
        EXPECT_NEAR(std::stod(video_line.substr(16)), seconds, kFrame + 1e-6) << name;
        EXPECT_TRUE(audio_line.starts_with("audio,")) << name << ": " << audio_line;
    }
    screenshot(s, "shorts-exported");
}

// Edits of stored clips win over the clips written before them: a deleted clip is not
// brought back by "Add Clip" next to it, and a trimmed one keeps its trim when the next
// clip widens it.
TEST_F(ClipsTest, ADeletedClipStaysDeletedAndATrimStaysWhenANewClipWidensIt) {
    fs::path video = make_fixture("clips-40s.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=40", "-c:v", "libx264",
                                                    "-pix_fmt", "yuv420p", "-g", "25", "-movflags", "+faststart"});
    WebDriver& d = driver();
    auto session = d.start(kBinary.string(), {});
    ASSERT_TRUE(session) << session.error() << d.log();
    WebDriverSession& s = *session;

    // "Add Clip" keeps 5 s on each side of the playhead.
    json steps = run(s, R"JS(
        const stored = () => new Promise((resolve, reject) => {
          const open = indexedDB.open("zelvane-db");
          open.onerror = () => reject(open.error);
          open.onsuccess = () => {
            const r = open.result.transaction("clips").objectStore("clips").getAll();
            r.onsuccess = () => { open.result.close(); resolve(r.result.map((c) => [c.start, c.end])); };
          };
        });
        const rows = () => $$(".clip-row").map((r) => [r.querySelector(".trim.start .time").textContent, r.querySelector(".trim.end .time").textContent]);
        const video = $(".player video");
        const addClipAt = async (t) => {
          video.currentTime = t;
          await until(() => !video.seeking && Math.abs(video.currentTime - t) < 0.01, "the playhead at " + t);
          $(".clips-panel .add-clip").click();
        };
        const confirmDialog = async () => (await until(() => $("dialog[open] button.danger"), "the confirmation")).click();
        // One second, each click waiting for the row to show it.
        const trim = async (edge, sign) => {
          const time = () => $(`.clip-row .trim.${edge} .time`).textContent;
          const before = time();
          $(`.clip-row .trim.${edge} .trim-${sign}`).click();
          await until(() => time() !== before, "the trimmed " + edge);
        };
        const settled = async (n) => {
          await until(() => $$(".clip-row").length === n, n + " clip rows");
          await new Promise((r) => setTimeout(r, 500));
          return { rows: rows(), stored: await stored() };
        };

        await window.addFile(arguments[0]);
        await until(() => video.readyState >= 2 && video.duration > 39 && $(".clips-panel .add-clip"), "the video and the Add Clip button");
        await addClipAt(20);
        const first = await settled(1);
        $(".clip-row .delete").click();
        await confirmDialog();
        await until(() => $$(".clip-row").length === 0, "no clip row");
        await addClipAt(22);
        const afterDelete = await settled(1);
        for (const [edge, sign] of [["start", "plus"], ["start", "plus"], ["end", "minus"], ["end", "minus"]]) await trim(edge, sign);
        const trimmed = await settled(1);
        await addClipAt(28);
        await until(() => $(".clip-row .trim.end .time").textContent === "00:00:33", "the widened clip");
        const afterTrim = await settled(1);
        return { first, afterDelete, trimmed, afterTrim };
    )JS", json::array({video.string()}));
    ASSERT_FALSE(steps.contains("failed")) << steps << d.log();
    EXPECT_EQ(steps["first"]["stored"], json::parse("[[15, 25]]")) << steps;
    EXPECT_EQ(steps["afterDelete"]["stored"], json::parse("[[17, 27]]")) << "the deleted clip came back: " << steps;
    EXPECT_EQ(steps["trimmed"]["stored"], json::parse("[[19, 25]]")) << steps;
    EXPECT_EQ(steps["afterTrim"]["stored"], json::parse("[[19, 33]]")) << "the trim was lost: " << steps;
    EXPECT_EQ(steps["afterTrim"]["rows"], json::parse(R"([["00:00:19", "00:00:33"]])")) << steps;
    save_screenshot(s, screenshot_dir() / "clips-edits-kept.png");
}

TEST_F(ClipsTest, UnattendedRunsFromTheCommandLineExportAndExitWithTheirStatus) {
    fs::path in = home_ / "in";
    fs::create_directories(in);
    fs::copy_file(banner_video(), in / "a.mp4");
    fs::copy_file(banner_video(), in / "b.mp4");

    // A configuration of the user's own with one trigger that reads KILL in the top-left
    // quarter, stored by a first start of the program.
    {
        WebDriver& d = driver();
        auto session = d.start(kBinary.string(), {});
        ASSERT_TRUE(session) << session.error() << d.log();
        json stored = run(*session, R"JS(
            const db = await until(() => new Promise((resolve) => {
              const req = indexedDB.open("zelvane-db");
              req.onsuccess = () => resolve([...req.result.objectStoreNames].includes("configs") ? req.result : (req.result.close(), null));
              req.onerror = () => resolve(null);
            }), "the page's database");
            const trigger = { id: "kill", title: "Kill", configId: "banner", enabled: true, debug: false, secondsBefore: 1, secondsAfter: 1,
              cropFunction: { x: 0, y: 0, width: 50, height: 50, xUnit: "%", yUnit: "%", widthUnit: "%", heightUnit: "%", xAnchor: "left", yAnchor: "top" },
              filters: [{ type: "threshold", title: "White", r: 255, g: 255, b: 255, threshold: 18 }],
              ai: { type: "ocr" }, parser: { type: "regex", regex: "kill" } };
            // And a replay-buffer clip: its bytes exist only here, so no start may delete it.
            const replay = { id: "replay-kept", type: "replay-buffer", timeAdded: 1, data: new Uint8Array([26, 69, 223, 163]), duration: 3 };
            await new Promise((resolve, reject) => {
              const tx = db.transaction(["configs", "triggers", "clips"], "readwrite");
              tx.objectStore("configs").put({ id: "banner", title: "Banner", custom: true, triggerIds: ["kill"] });
              tx.objectStore("triggers").put(trigger);
              tx.objectStore("clips").put(replay);
              tx.oncomplete = resolve;
              tx.onerror = () => reject(tx.error);
            });
            db.close();
            return "stored";
        )JS");
        ASSERT_EQ(stored, "stored") << d.log();
    }
    end_programs();

    // The program run as a script would run it; its output goes to a file.
    auto unattended = [&](const std::vector<std::string>& inputs, const fs::path& out, const std::string& name,
                          const std::string& config = "banner") {
        fs::create_directories(out);
        std::vector<std::string> argv{"timeout", "180", "env", "DISPLAY=" + display_->name(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
                                      "XDG_DATA_HOME=" + (home_ / "data").string(), "XDG_CACHE_HOME=" + (home_ / "cache").string(),
                                      "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                                      "ZELVANE_TESSDATA_DIR=/usr/share/tesseract-ocr/5/tessdata", kBinary.string(), "-i"};
        argv.insert(argv.end(), inputs.begin(), inputs.end());
        argv.insert(argv.end(), {"-c", config, "-o", out.string(), "-s", "-e", "-C"});
        int rc = run_process(argv, (home_ / (name + ".log")).string());
        return std::pair{rc, read_file(home_ / (name + ".log"))};
    };
    const std::regex clip_name(R"([ab]-clip-[12]\.mp4)");

    // Inputs are taken in the command line's order.
    auto [rc, log] = unattended({(in / "b.mp4").string(), (in / "a.mp4").string()}, home_ / "out", "both");
    EXPECT_EQ(rc, 0) << log;
    auto written = files_in(home_ / "out");
    EXPECT_EQ(written.size(), 2u) << log;
    for (const auto& name : written) {
        EXPECT_TRUE(std::regex_match(name, clip_name)) << name;
        // KILL shows from 3 s to 4.5 s, read at some of 3, 3.5 and 4 s: one clip inside
        // 2 s to 5 s (the cut starts at a keyframe, one a second in this video).
        auto streams = probe_streams(home_ / "out" / name);
        ASSERT_EQ(streams.size(), 1u) << name;
        EXPECT_GE(streams[0].duration, 1.9) << name;
        EXPECT_LE(streams[0].duration, 3.1) << name;
    }
    for (const std::string& line : {"[zelvane] input 1 of 2: " + (in / "b.mp4").string() + "\n",
                                    "[zelvane] input 2 of 2: " + (in / "a.mp4").string() + "\n",
                                    std::string("[zelvane] processed 2 inputs, 2 clips found"), std::string("[zelvane] exported 2 of 2 clips"),
                                    std::string("[zelvane] finished")})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("cleared"), std::string::npos) << "no clip made from a file to clear at first\n" << log;

    // One input missing: the other's clip is still written, the status says it failed.
    auto [rc2, log2] = unattended({(in / "a.mp4").string(), (in / "gone.mp4").string()}, home_ / "out2", "missing");
    EXPECT_NE(rc2, 0) << log2;
    auto written2 = files_in(home_ / "out2");
    ASSERT_EQ(written2.size(), 1u) << log2;
    EXPECT_TRUE(std::regex_match(*written2.begin(), std::regex(R"(a-clip-1\.mp4)"))) << *written2.begin();
    EXPECT_NE(log2.find("[zelvane] input " + (in / "gone.mp4").string() + " failed"), std::string::npos) << log2;
    EXPECT_NE(log2.find("[zelvane] finished with 1 problem"), std::string::npos) << log2;
    // The two clips of the first run were cleared, and it was said.
    EXPECT_NE(log2.find("[zelvane] cleared 2 earlier clips\n"), std::string::npos) << log2;

    // An unknown configuration is named with its close matches, and nothing runs.
    auto [rc_unknown, log_unknown] = unattended({(in / "a.mp4").string()}, home_ / "out-unknown", "unknown", "bannr");
    EXPECT_EQ(rc_unknown, 2) << log_unknown;
    EXPECT_NE(log_unknown.find("[zelvane] unknown configuration \"bannr\"; close matches: banner\n"), std::string::npos) << log_unknown;
    EXPECT_TRUE(files_in(home_ / "out-unknown").empty());

    // With the setting "autoExportKind" the automatic export writes a timeline, which the
    // page itself writes into the -o folder (given relative to the working directory).
    {
        WebDriver& d = driver();
        auto session = d.start(kBinary.string(), {});
        ASSERT_TRUE(session) << session.error() << d.log();
        // Chosen in the Settings panel, as a user does.
        json set = run(*session, R"JS(
            (await until(() => $("button[title='Settings']"), "the Settings button")).click();
            const select = await until(() => [...document.querySelectorAll(".settings-panel label.field")]
              .find((l) => l.textContent.includes("Auto export writes"))?.querySelector("select"), "the export kind");
            select.value = "otio";
            select.dispatchEvent(new Event("change", { bubbles: true }));
            // WebKit writes the key-value store to disk about a second later.
            await new Promise((r) => setTimeout(r, 2500));
            const kind = JSON.parse(localStorage.getItem("autoExportKind"));
            // The replay-buffer clip outlived every unattended start.
            const db = await until(() => new Promise((resolve) => {
              const req = indexedDB.open("zelvane-db");
              req.onsuccess = () => resolve(req.result);
              req.onerror = () => resolve(null);
            }), "the page's database");
            const ids = await new Promise((resolve) => { const r = db.transaction("clips").objectStore("clips").getAllKeys(); r.onsuccess = () => resolve(r.result); });
            db.close();
            return { kind, replayKept: ids.includes("replay-kept") };
        )JS");
        ASSERT_EQ(set["kind"], "otio") << set << d.log();
        EXPECT_EQ(set["replayKept"], true) << set;
        save_screenshot(*session, screenshot_dir() / "clips-settings.png");
    }
    end_programs();
    fs::create_directories(home_ / "out3");
    std::vector<std::string> argv{"sh", "-c", "cd \"$0\" && exec \"$@\"", home_.string(), "timeout", "180", "env",
                                  "DISPLAY=" + display_->name(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
                                  "XDG_DATA_HOME=" + (home_ / "data").string(), "XDG_CACHE_HOME=" + (home_ / "cache").string(),
                                  "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                                  "ZELVANE_TESSDATA_DIR=/usr/share/tesseract-ocr/5/tessdata", kBinary.string(), "-i",
                                  (in / "a.mp4").string(), (in / "b.mp4").string(), "-c", "banner", "-o", "out3", "-s", "-e", "-C"};
    int rc3 = run_process(argv, (home_ / "timeline.log").string());
    std::string log3 = read_file(home_ / "timeline.log");
    EXPECT_EQ(rc3, 0) << log3;
    auto written3 = files_in(home_ / "out3");
    ASSERT_EQ(written3.size(), 1u) << log3;
    const std::string timeline = *written3.begin();
    EXPECT_TRUE(std::regex_match(timeline, std::regex(R"(zelvane-timeline-\d{4}(-\d\d){5}\.otio)"))) << timeline;
    EXPECT_NE(log3.find("[zelvane] timeline written to " + (home_ / "out3" / timeline).string()), std::string::npos) << log3;
    json otio = json::parse(read_file(home_ / "out3" / timeline));
    const json& clips = otio["tracks"]["children"][0]["children"];
    ASSERT_EQ(clips.size(), 2u) << otio.dump(1);
    // One clip of each input (the page keeps its inputs in its own order).
    std::set<std::string> targets{clips[0]["media_references"]["DEFAULT_MEDIA"]["target_url"],
                                  clips[1]["media_references"]["DEFAULT_MEDIA"]["target_url"]};
    EXPECT_EQ(targets, (std::set<std::string>{"file://" + (in / "a.mp4").string(), "file://" + (in / "b.mp4").string()}));
    EXPECT_EQ(clips[0]["markers"][0]["name"], "kill");
    // OpenTimelineIO itself reads it (when scripts/setup.sh has installed it).
    const char* cache = std::getenv("XDG_CACHE_HOME");
    fs::path python = (cache && *cache ? fs::path(cache) : fs::path(std::getenv("HOME")) / ".cache") / "zelvane/otio-venv/bin/python";
    if (fs::exists(python)) {
        int read = run_process({python.string(), "-c",
                                "import sys, opentimelineio as otio; t = otio.adapters.read_from_file(sys.argv[1]); "
                                "sys.exit(0 if len(list(t.find_clips())) == 2 else 1)",
                                (home_ / "out3" / timeline).string()},
                               (home_ / "otio.log").string());
        EXPECT_EQ(read, 0) << read_file(home_ / "otio.log");
    }
}

}  // namespace
}  // namespace zelvane::testing
