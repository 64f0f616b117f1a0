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

#include "tests/support/window.hpp"

// Xlib's macros (None, True, Bool, Status...) come last so that they touch nothing above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "tests/support/x_client.hpp"

namespace zelvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Types on the keyboard with XTEST.
class XKeyboard : public XClient {
public:
    using XClient::XClient;

    // True while a viewable top-level window called `title` exists; the pointer is moved
    // onto it, so that it has the keyboard even where focus follows the pointer.
    bool shows(const std::string& title) {
        auto at = find(title);
        if (!at) return false;
        XTestFakeMotionEvent(dpy_, -1, at->x + 20, at->y + 20, CurrentTime);
        XFlush(dpy_);
        return true;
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

// The program with GTK's own file dialogs (no portal), and a folder for what it saves.
class LibraryWindow : public WindowTest {
protected:
    LibraryWindow() : WindowTest({.name = "library"}) {}
    void SetUp() override {
        WindowTest::SetUp();
        if (HasFatalFailure()) return;
        fs::create_directories(home_ / "out");
        env_.erase("ZELVANE_WEBVIEW_CONSOLE");
        env_["GTK_USE_PORTAL"] = "0";
    }
};

TEST_F(LibraryWindow, ExportAsksWhereToSaveAndWritesTheFileEachTime) {
    WebDriver& d = driver();
    ASSERT_EQ(d.error(), "");
    auto session = d.start(kBinary.string(), {});
    ASSERT_TRUE(session) << session.error() << "\n" << d.log();
    XKeyboard keyboard(display_->name());
    ASSERT_TRUE(keyboard.usable()) << "no XTEST on " << display_->name();

    auto selected = session->run_async(kSelect, json::array({"Rocket League"}));
    ASSERT_EQ(selected.value_or(json()), "rocket-league") << (selected ? selected->dump() : selected.error());
    ASSERT_EQ(session->run_async(kTriggerStored, json::array({"rl-goal"})).value_or(json()), true);

    // Twice: a second export must work as the first did.
    for (const char* name : {"first.json", "second.json"}) {
        auto pressed = session->run_async(kPress, json::array({"Export config JSON"}));
        ASSERT_EQ(pressed.value_or(json()), true);
        ASSERT_TRUE(eventually([&] { return keyboard.shows("Save File"); }, 10s)) << "no save dialog\n" << d.log();
        std::this_thread::sleep_for(500ms);  // the dialog settles its focus on the name field
        fs::path target = home_ / "out" / name;
        keyboard.press(XK_a, false, true);  // replaces the suggested name
        keyboard.type(target.string());
        keyboard.press(XK_Return);
        ASSERT_TRUE(eventually([&] { return fs::exists(target) && fs::file_size(target) > 0; }, 10s))
            << target << "\n" << d.log();
        EXPECT_TRUE(eventually([&] { return !keyboard.shows("Save File"); }, 5s));

        json saved = json::parse(read_file(target), nullptr, false);
        EXPECT_EQ(saved.value("id", ""), "rocket-league") << read_file(target);
        EXPECT_EQ(saved.value("title", ""), "Rocket League");
        ASSERT_TRUE(saved.contains("triggers") && saved["triggers"].size() == 1u) << saved.dump();
        EXPECT_EQ(saved["triggers"][0].value("configId", ""), "rocket-league");
    }

    ASSERT_NO_FATAL_FAILURE(save_screenshot(*session, screenshot_dir() / "library-export.png"));

    session->close();
}

}  // namespace
}  // namespace zelvane::testing
