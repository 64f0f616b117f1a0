// Files dragged from another program onto the real application window under Xvfb: a
// small GTK drag source of our own offers two file URIs, the mouse is synthesized with
// XTEST, and the page (driven through WebKitWebDriver) collects the file-drop events; a
// video named in Latin-1 (no UTF-8) is dropped, played and clipped by its bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/version.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/window.hpp"

// Xlib's macros (None, True, Bool, Status...) come last so that they touch nothing above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "tests/support/x_client.hpp"

extern char** environ;

namespace zelvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const fs::path kDragSource = fs::path(ZELVANE_BIN_DIR) / "zelvane_drag_source";

// Moves the one pointer with XTEST, as a hand on a mouse would.
class XHand : public XClient {
public:
    using XClient::XClient;

    int screen_width() const { return DisplayWidth(dpy_, DefaultScreen(dpy_)); }
    int screen_height() const { return DisplayHeight(dpy_, DefaultScreen(dpy_)); }

    void jump(int x, int y) {
        XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
        XFlush(dpy_);
        x_ = x;
        y_ = y;
        std::this_thread::sleep_for(100ms);
    }

    // Moves in small steps with short pauses, so that the drag source sees each motion.
    void glide(int x, int y) {
        double dx = x - x_, dy = y - y_;
        int steps = std::max(1, static_cast<int>(std::hypot(dx, dy) / 8));
        int from_x = x_, from_y = y_;
        for (int i = 1; i <= steps; ++i) {
            XTestFakeMotionEvent(dpy_, -1, from_x + static_cast<int>(dx * i / steps),
                                 from_y + static_cast<int>(dy * i / steps), CurrentTime);
            XFlush(dpy_);
            std::this_thread::sleep_for(15ms);
        }
        x_ = x;
        y_ = y;
        std::this_thread::sleep_for(100ms);
    }

    // A few motions around the current place: the drop target hears of each one.
    void wiggle() {
        int x = x_, y = y_;
        for (int d : {6, -6, 6, 0}) {
            XTestFakeMotionEvent(dpy_, -1, x + d, y + d, CurrentTime);
            XFlush(dpy_);
            std::this_thread::sleep_for(40ms);
        }
    }

    void button(bool down) {
        XTestFakeButtonEvent(dpy_, 1, down, CurrentTime);
        XFlush(dpy_);
        std::this_thread::sleep_for(100ms);
    }

private:
    int x_ = 0, y_ = 0;
};

// The drag source program (see drag_source.cpp) offering `what` ("files PATH..." or
// "text TEXT"), writing what it does to `log`; ended with the object.
class DragSource {
public:
    DragSource(const std::string& display, int x, int y, const std::vector<std::string>& what, const fs::path& log)
        : log_(log) {
        std::vector<std::string> entries;
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("DISPLAY=")) entries.emplace_back(*e);
        entries.push_back("DISPLAY=" + display);
        entries.push_back("GDK_BACKEND=x11");
        entries.push_back("NO_AT_BRIDGE=1");
        std::vector<char*> envp;
        for (auto& e : entries) envp.push_back(e.data());
        envp.push_back(nullptr);

        std::vector<std::string> args{kDragSource.string(), std::to_string(x), std::to_string(y)};
        args.insert(args.end(), what.begin(), what.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~DragSource() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status;
        bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 5s);
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    DragSource(const DragSource&) = delete;
    DragSource& operator=(const DragSource&) = delete;

    bool started() const { return pid_ > 0; }
    std::string log() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    pid_t pid_ = -1;
    fs::path log_;
};

// Collects the three file-drop events into window.__drops, and the page's own DOM drops
// (with their plain text) into window.__domDrops.
const char* kListen = R"JS(
  const done = arguments[arguments.length - 1];
  window.__drops = [];
  window.__domDrops = [];
  for (const name of ["file-drop-hover", "file-drop", "file-drop-cancelled"])
    window.__ZELVANE__.listen(name, (payload, meta) => window.__drops.push({ name, payload, target: meta.target }));
  document.addEventListener("dragover", (e) => e.preventDefault(), true);
  document.addEventListener("drop", (e) => {
    e.preventDefault();
    window.__domDrops.push(e.dataTransfer.getData("text/plain"));
  }, true);
  done(true);
)JS";

// Waits (at most 20 s) until `count` entries of window[list] pass `filter` (the name of a
// file-drop event, or "" for any), then answers both lists and the page's address.
const char* kCollect = R"JS(
  const [list, name, count, done] = arguments;
  const seen = () => window[list].filter((e) => name === "" || e.name === name).length;
  (async () => {
    for (let i = 0; i < 200 && seen() < count; i++) await new Promise((resolve) => setTimeout(resolve, 100));
    return { events: window.__drops, dom: window.__domDrops, href: location.href };
  })().then(done, (e) => done({ failed: String(e) }));
)JS";

// The real program under Xvfb with the listeners above in its page, and the X hand.
class FileDropTest : public WindowTest {
protected:
    FileDropTest() : WindowTest({.name = "drop"}) {}

    void SetUp() override {
        ASSERT_TRUE(fs::exists(kDragSource)) << kDragSource;
        WindowTest::SetUp();
        if (HasFatalFailure()) return;
        env_.erase("ZELVANE_WEBVIEW_CONSOLE");
        ASSERT_EQ(driver().error(), "");
        auto started = driver_->start(kBinary.string(), {});
        ASSERT_TRUE(started) << started.error() << "\n" << driver_->log();
        session_.emplace(std::move(*started));
        ASSERT_EQ(session_->run_async(kListen).value_or(json()), true);

        hand_ = std::make_unique<XHand>(display_->name());
        ASSERT_TRUE(hand_->usable()) << "no XTEST on " << display_->name();
        ASSERT_TRUE(eventually([&] { return (app_ = hand_->find("Zelvane " + std::string(zelvane::app::kVersion) + " Beta")).has_value(); }, 10s));
    }
    void TearDown() override {
        source_.reset();
        hand_.reset();
        session_.reset();
        WindowTest::TearDown();
    }

    // Starts the drag source to the right of the application window and answers where it is.
    std::optional<Rect> place_source(const std::vector<std::string>& what) {
        int x = app_->x + app_->width + 60, y = app_->y + 100;
        EXPECT_LE(x + 200, hand_->screen_width()) << "the screen has no room beside the window";
        source_ = std::make_unique<DragSource>(display_->name(), x, y, what, home_ / "source.log");
        std::optional<Rect> at;
        EXPECT_TRUE(source_->started());
        EXPECT_TRUE(eventually([&] { return (at = hand_->find("Zelvane drag source")).has_value(); }, 10s))
            << source_->log();
        if (at) {
            EXPECT_GE(at->x, app_->x + app_->width) << "the source must not overlap the window";
        }
        return at;
    }

    // Presses on the source and glides onto the middle of the application window.
    // Drags from `from` to a point of the window, `down` of its height from the top (the
    // middle by default).
    void drag_onto_app(const Rect& from, double down = 0.5) {
        hand_->jump(from.center_x(), from.center_y());
        hand_->button(true);
        hand_->glide(app_->center_x(), app_->y + static_cast<int>(app_->height * down));
        hand_->wiggle();
    }

    json collect(const std::string& list, const std::string& name, int count) {
        auto r = session_->run_async(kCollect, json::array({list, name, count}));
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? *r : json::object();
    }

    std::optional<WebDriverSession> session_;
    std::unique_ptr<XHand> hand_;
    std::optional<Rect> app_;
    std::unique_ptr<DragSource> source_;
};

TEST_F(FileDropTest, DraggedFilesReachThePageAsPathsAndALeftDragCancels) {
    // Names a file manager percent-encodes in its URIs: a space, '#' and non-ASCII letters.
    std::vector<std::string> what{"files", (home_ / "clip one.mp4").string(), (home_ / "höhe #2.mkv").string()};
    json paths = json::array({what[1], what[2]});
    for (const auto& p : paths) std::ofstream(p.get<std::string>()) << "x";
    std::optional<Rect> from = place_source(what);
    ASSERT_TRUE(from);

    // First drag: onto the window, a while over it, then dropped.
    drag_onto_app(*from);
    json hovering = collect("__drops", "file-drop-hover", 1);
    hand_->wiggle();
    hand_->button(false);
    json dropped = collect("__drops", "file-drop", 1);
    ASSERT_TRUE(dropped.contains("events")) << dropped << source_->log();

    std::string context = dropped.dump(1) + "\nsource:\n" + source_->log();
    EXPECT_EQ(hovering["events"].size(), 1u) << "hover arrives while the drag is still over the window\n" << context;
    EXPECT_EQ(dropped["events"], json::array({{{"name", "file-drop-hover"}, {"payload", paths}, {"target", "main"}},
                                              {{"name", "file-drop"}, {"payload", paths}, {"target", "main"}}}))
        << context;
    EXPECT_EQ(dropped["dom"], json::array()) << "the page itself saw no drop";
    EXPECT_TRUE(dropped["href"].get<std::string>().starts_with("zelvane://")) << "the view did not open the file itself";
    // The source learns that the drop was taken, as a file manager would.
    EXPECT_TRUE(eventually([&] { return source_->log().find("drag-end") != std::string::npos; }, 10s)) << context;
    EXPECT_EQ(source_->log().find("drag-failed"), std::string::npos) << context;

    // Second drag: over the window, then back out to the source and released there.
    drag_onto_app(*from);
    json second_hover = collect("__drops", "file-drop-hover", 2);
    hand_->glide(from->center_x(), from->center_y());
    hand_->button(false);
    json cancelled = collect("__drops", "file-drop-cancelled", 1);
    ASSERT_TRUE(cancelled.contains("events")) << cancelled << source_->log();

    context = cancelled.dump(1) + "\nsource:\n" + source_->log();
    EXPECT_EQ(second_hover["events"].size(), 3u) << context;
    json later(cancelled["events"].begin() + std::min<size_t>(2, cancelled["events"].size()), cancelled["events"].end());
    EXPECT_EQ(later, json::array({{{"name", "file-drop-hover"}, {"payload", paths}, {"target", "main"}},
                                  {{"name", "file-drop-cancelled"}, {"payload", nullptr}, {"target", "main"}}}))
        << context;
}

// After a drop of the file at `arguments[0] + "/caf\udce9.mp4"` (Latin-1 "caf\xe9.mp4": the
// byte E9 is no UTF-8, so the page holds it as U+DCE9): waits for it to be an input, plays
// it, cuts a clip of it through the bridge, and answers what it saw. Paths stay in the
// page; what comes back is text.
const char* kPlayAndClipLatin1 = R"JS(
  const [dir, done] = arguments;
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const waitFor = async (fn, what) => {
    for (let i = 0; i < 300; i++) {
      const v = fn();
      if (v) return v;
      await sleep(100);
    }
    throw new Error("timed out waiting for " + what);
  };
  (async () => {
    const path = dir + "/caf\udce9.mp4";
    const player = () => window.zelvanePlayer;
    const video = () => document.querySelector(".player video");
    const drop = await waitFor(() => window.__drops.find((e) => e.name === "file-drop"), "the drop");
    await waitFor(() => { player()?.select(path); return player()?.state().selected?.path === path; }, "the input");
    await waitFor(() => video()?.readyState >= 2, "loaded data");
    await video().play();
    const start = video().currentTime;
    await waitFor(() => player().state().currentTime > start + 1, "time moving on");
    const label = document.querySelector(".input-row .row-label")?.innerText.trim() ?? null;
    const clipPath = dir + "/caf\udce9-clip-1.mp4";
    const written = await window.__ZELVANE__.invoke("clip", { inputPath: path, start: 1, end: 3, outputPath: clipPath });
    const refused = await window.__ZELVANE__
      .invoke("clip", { inputPath: dir + "/caf\udc41.mp4", start: 1, end: 3, outputPath: dir + "/x.mp4" })
      .then(() => "answered", (e) => String(e));
    return {
      dropped: drop.payload.length === 1 && drop.payload[0] === path,
      src: player().state().src,
      label,
      clipped: written === clipPath,
      refused,
    };
  })().then(done, (e) => done({ failed: String(e) }));
)JS";

// A video whose name is no UTF-8 is dropped onto the window: the page gets its path with
// the stray byte as a lone surrogate, shows the name with U+FFFD, plays it through the
// file route by its bytes and has a clip cut from it named with the same byte.
TEST_F(FileDropTest, ADroppedNameThatIsNoUtf8IsAddedPlayedAndClippedByItsBytes) {
    const fs::path latin = home_ / "caf\xE9.mp4";
    fs::copy_file(player_h264_video(), latin, fs::copy_options::overwrite_existing);
    std::optional<Rect> from = place_source({"files", latin.string()});
    ASSERT_TRUE(from);
    drag_onto_app(*from);
    hand_->button(false);
    auto r = session_->run_async(kPlayAndClipLatin1, json::array({home_.string()}));
    ASSERT_TRUE(r) << r.error() << driver_->log();
    ASSERT_EQ(r->value("failed", json()), json()) << *r << driver_->log();
    EXPECT_EQ((*r)["dropped"], true) << *r;
    EXPECT_NE((*r)["src"].get<std::string>().find("/caf%25E9.mp4?"), std::string::npos) << *r;
    EXPECT_EQ((*r)["label"], "caf\uFFFD.mp4") << *r;
    EXPECT_EQ((*r)["clipped"], true) << *r;
    EXPECT_EQ((*r)["refused"],
              "command clip: argument \"inputPath\" holds a lone UTF-16 surrogate (half of a character), which is not text")
        << *r;
    const fs::path clip = home_ / "caf\xE9-clip-1.mp4";
    ASSERT_TRUE(fs::exists(clip)) << driver_->log();
    EXPECT_GT(fs::file_size(clip), 1000u);
}

TEST_F(FileDropTest, DraggedTextStaysThePages) {
    std::optional<Rect> from = place_source({"text", "Valorant kill feed"});
    ASSERT_TRUE(from);
    // Onto the panel under the player: at 800 x 600 the window's middle falls on the
    // player and the status line's disabled choices, where this web view hands a text drop
    // to no page listener.
    drag_onto_app(*from, 0.7);
    hand_->button(false);
    json r = collect("__domDrops", "", 1);
    EXPECT_EQ(r["dom"], json::array({"Valorant kill feed"})) << r << source_->log();
    EXPECT_EQ(r["events"], json::array()) << "no file-drop events for a drag without files";
}

}  // namespace
}  // namespace zelvane::testing
