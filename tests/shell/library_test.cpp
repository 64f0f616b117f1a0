// The configuration library in the real window under Xvfb: exporting a configuration
// goes through the shell's save dialog, answered with keystrokes synthesized by XTEST.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/webdriver.hpp"

// Xlib's macros (None, True, Bool, Status...) come last so that they touch nothing above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace zelvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const fs::path kBinary = fs::path(ZELVANE_BIN_DIR) / "zelvane";

template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The test's own connection to the X server: finds a top-level window by title and types
// on the keyboard with XTEST.
class XKeyboard {
public:
    explicit XKeyboard(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
        int event_base, error_base, major, minor;
        xtest_ = dpy_ && XTestQueryExtension(dpy_, &event_base, &error_base, &major, &minor);
    }
    ~XKeyboard() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    XKeyboard(const XKeyboard&) = delete;
    XKeyboard& operator=(const XKeyboard&) = delete;

    bool usable() const { return xtest_; }

    // True while a viewable top-level window called `title` exists; the pointer is moved
    // onto it, so that it has the keyboard even where focus follows the pointer.
    bool shows(const std::string& title) {
        Window root = DefaultRootWindow(dpy_), parent, *children = nullptr;
        unsigned count = 0;
        bool found = false;
        if (!XQueryTree(dpy_, root, &root, &parent, &children, &count)) return false;
        for (unsigned i = 0; i < count && !found; ++i) {
            char* name = nullptr;
            if (!XFetchName(dpy_, children[i], &name) || !name) continue;
            bool same = title == name;
            XFree(name);
            XWindowAttributes attrs;
            if (!same || !XGetWindowAttributes(dpy_, children[i], &attrs) || attrs.map_state != IsViewable) continue;
            int x, y;
            Window child;
            XTranslateCoordinates(dpy_, children[i], root, 0, 0, &x, &y, &child);
            XTestFakeMotionEvent(dpy_, -1, x + 20, y + 20, CurrentTime);
            XFlush(dpy_);
            found = true;
        }
        if (children) XFree(children);
        return found;
    }

    void press(KeySym sym, bool shift = false, bool control = false) {
        KeyCode code = XKeysymToKeycode(dpy_, sym);
        // A symbol that is not the key's unshifted one needs Shift.
        shift = shift || XkbKeycodeToKeysym(dpy_, code, 0, 0) != sym;
        if (control) XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, XK_Control_L), True, CurrentTime);
        if (shift) XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, XK_Shift_L), True, CurrentTime);
        XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
        if (shift) XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, XK_Shift_L), False, CurrentTime);
        if (control) XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, XK_Control_L), False, CurrentTime);
        XFlush(dpy_);
        std::this_thread::sleep_for(15ms);
    }

    // Types printable ASCII text.
    void type(const std::string& text) {
        for (char c : text) press(c == '/' ? XK_slash : c == '.' ? XK_period : c == '-' ? XK_minus : static_cast<KeySym>(c));
    }

private:
    Display* dpy_;
    bool xtest_ = false;
};

// The page's scripts: selecting a configuration through the picker, and pressing a button
// by its label (each answers at once; what the click starts goes on after).
const char* kSelect = R"JS(
  const [title, done] = arguments;
  (async () => {
    for (let i = 0; i < 200; i++) {
      const input = document.querySelector('[aria-label="Config"]');
      input?.dispatchEvent(new FocusEvent("focus"));
      const option = [...document.querySelectorAll('[role="option"]')].find((o) => o.textContent.includes(title));
      if (option) {
        option.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
        return JSON.parse(localStorage.getItem("selectedConfigId"));
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    return null;
  })().then(done, (e) => done({ failed: String(e) }));
)JS";

// Waits until the triggers store holds the trigger `id` (the selected built-in
// configuration's triggers are copied in after it is selected).
const char* kTriggerStored = R"JS(
  const [id, done] = arguments;
  const stored = () => new Promise((resolve) => {
    const open = indexedDB.open("zelvane-db");
    open.onerror = () => resolve(false);
    open.onsuccess = () => {
      const db = open.result;
      const get = db.transaction("triggers").objectStore("triggers").get(id);
      get.onsuccess = () => (db.close(), resolve(get.result !== undefined));
      get.onerror = () => (db.close(), resolve(false));
    };
  });
  (async () => {
    for (let i = 0; i < 200; i++) {
      if (await stored()) return true;
      await new Promise((r) => setTimeout(r, 100));
    }
    return false;
  })().then(done, (e) => done({ failed: String(e) }));
)JS";

const char* kPress = R"JS(
  const [label, done] = arguments;
  (async () => {
    for (let i = 0; i < 100; i++) {
      const button = document.querySelector(`button[aria-label="${label}"]`);
      if (button) {
        button.click();
        return true;
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    return false;
  })().then(done, (e) => done({ failed: String(e) }));
)JS";

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(LibraryWindow, ExportAsksWhereToSaveAndWritesTheFileEachTime) {
    ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    fs::path home = fs::temp_directory_path() / ("zelvane-library-test-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home / "out");

    WebDriver driver({{"DISPLAY", display.name()},
                      {"GDK_BACKEND", "x11"},
                      {"NO_AT_BRIDGE", "1"},
                      {"GTK_USE_PORTAL", "0"},
                      {"ZELVANE_AUTOMATION", "1"},
                      {"XDG_DATA_HOME", (home / "data").string()},
                      {"XDG_CACHE_HOME", (home / "cache").string()},
                      {"XDG_CONFIG_HOME", (home / "config").string()}},
                     home / "app.log");
    ASSERT_EQ(driver.error(), "");
    auto session = driver.start(kBinary.string(), {});
    ASSERT_TRUE(session) << session.error() << "\n" << driver.log();
    XKeyboard keyboard(display.name());
    ASSERT_TRUE(keyboard.usable()) << "no XTEST on " << display.name();

    auto selected = session->run_async(kSelect, json::array({"Rocket League"}));
    ASSERT_EQ(selected.value_or(json()), "rocket-league") << (selected ? selected->dump() : selected.error());
    ASSERT_EQ(session->run_async(kTriggerStored, json::array({"rl-goal"})).value_or(json()), true);

    // Twice: a second export must work as the first did.
    for (const char* name : {"first.json", "second.json"}) {
        auto pressed = session->run_async(kPress, json::array({"Export config JSON"}));
        ASSERT_EQ(pressed.value_or(json()), true);
        ASSERT_TRUE(eventually([&] { return keyboard.shows("Save File"); }, 10s)) << "no save dialog\n" << driver.log();
        std::this_thread::sleep_for(500ms);  // the dialog settles its focus on the name field
        fs::path target = home / "out" / name;
        keyboard.press(XK_a, false, true);  // replaces the suggested name
        keyboard.type(target.string());
        keyboard.press(XK_Return);
        ASSERT_TRUE(eventually([&] { return fs::exists(target) && fs::file_size(target) > 0; }, 10s))
            << target << "\n" << driver.log();
        EXPECT_TRUE(eventually([&] { return !keyboard.shows("Save File"); }, 5s));

        json saved = json::parse(read_file(target), nullptr, false);
        EXPECT_EQ(saved.value("id", ""), "rocket-league") << read_file(target);
        EXPECT_EQ(saved.value("title", ""), "Rocket League");
        ASSERT_TRUE(saved.contains("triggers") && saved["triggers"].size() == 1u) << saved.dump();
        EXPECT_EQ(saved["triggers"][0].value("configId", ""), "rocket-league");
    }

    auto png = session->screenshot();
    ASSERT_TRUE(png) << png.error();
    fs::path shots = fs::path(ZELVANE_BIN_DIR).parent_path() / "screenshots";
    fs::create_directories(shots);
    std::ofstream(shots / "library-export.png", std::ios::binary) << *png;

    session->close();
    std::error_code ec;
    fs::remove_all(home, ec);
}

}  // namespace
}  // namespace zelvane::testing
