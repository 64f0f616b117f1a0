// What the real-window tests share: the program started under its own Xvfb through
// WebKitWebDriver with a fresh profile, page scripts, clicks, screenshots and polling.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

namespace zelvane::testing {

// The program under test, as the build put it.
inline const std::filesystem::path kBinary = std::filesystem::path(ZELVANE_BIN_DIR) / "zelvane";

// Where the window tests leave their screenshots (build/screenshots), created on demand.
std::filesystem::path screenshot_dir();

// A page script: `helpers`, then `body` as the body of an async function whose value
// finishes the script; a thrown error finishes it with {failed: "<error>"}. The helpers
// must define `done`, the script's callback (the page_prelude() does).
std::string page_script(const std::string& helpers, const std::string& body);

// The usual start of page helpers: `done`, `sleep(ms)`, `waitFor(fn, what, ms = 30000)`,
// which polls `fn` every `poll_ms` until it answers something truthy and answers that, or
// throws "timed out waiting for <what>" followed by ": " and the value of the JavaScript
// expression `context` when one is given; and `until(ok, ms = 60000)`, which polls `ok`
// the same way and answers whether it came true in time.
std::string page_prelude(int poll_ms, const std::string& context = "");

// Page helpers for the main page: `rows()`, each input row's label with its
// {status, error}, and `allRecords(store)`, every record of a store of the page's database.
extern const char* const kMainPageHelpers;

// A clip the page stored (its record in the page's database, by id) written to `file`; its
// bytes travel as Base64.
void write_clip(WebDriverSession& s, const std::string& id, const std::filesystem::path& file);

// True once `done()` holds, polling every `step` until `limit` has passed.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit, std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

// Clicks the element `css` selects, as a user would (through the driver).
void click(WebDriverSession& s, const std::string& css);

// Writes the window's picture to `file` as PNG.
void save_screenshot(WebDriverSession& s, const std::filesystem::path& file);

struct WindowSetup {
    std::string name{};           // names the profile folder, the program's log and screenshots
    std::string helpers{};        // what every page script of run() starts with
    bool laptop_size = false;     // start() makes the window 1366x768, a small laptop's screen
    bool scripts_succeed = false; // run() also expects the script not to have failed
};

// A fixture with a virtual display and a fresh folder `home_` that holds the program's
// profile (XDG data, cache and config) and logs; both go with the test.
class WindowTest : public ::testing::Test {
protected:
    explicit WindowTest(WindowSetup setup) : setup_(std::move(setup)) {}

    void SetUp() override;
    void TearDown() override;

    // Ends every driver, and with them the programs they launched.
    void end_programs();

    // A new WebDriver whose programs get `env_` plus `extra` and write their output to
    // <home>/<log>.log (<name>.log by default). The last one made is `driver_`.
    WebDriver& driver(const std::string& log, const std::map<std::string, std::string>& extra = {});
    WebDriver& driver() { return driver(setup_.name); }

    // Starts the program with `args` in a session of `d` (of a new driver); a session that
    // does not start is a failure of the test (and an empty session).
    WebDriverSession start(WebDriver& d, const std::vector<std::string>& args = {});
    WebDriverSession start(const std::vector<std::string>& args = {}) { return start(driver(), args); }

    // Runs `body` in the page after the helpers; the script's value (null when it could not run).
    nlohmann::json run(WebDriverSession& s, const std::string& body, nlohmann::json args = nlohmann::json::array());

    // Makes the window 1366x768 and waits (5 s at most) until the page has that width.
    void laptop_size(WebDriverSession& s);

    // Lets the window paint what the last script changed, then saves its picture as
    // <screenshots>/<name>-<shot>.png.
    void screenshot(WebDriverSession& s, const std::string& shot);

    WindowSetup setup_;
    std::unique_ptr<VirtualDisplay> display_;
    std::filesystem::path home_;
    // What the programs get: the display, X11, no accessibility bus, the automation
    // bridge, the page's console on the output, XDG folders in `home_`. SetUp fills it;
    // a fixture may change it before starting drivers.
    std::map<std::string, std::string> env_;
    std::vector<std::unique_ptr<WebDriver>> drivers_;
    WebDriver* driver_ = nullptr;
};

}  // namespace zelvane::testing
