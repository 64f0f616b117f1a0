/*
 * Builds the window-test fixture and its helpers. Page scripts are assembled as strings, helpers
 * first, then the test body wrapped in an async function that reports through the WebDriver
 * callback, and they run through WebDriverSession. SetUp creates the Xvfb display and a profile
 * folder and fills env_. driver() then starts WebDriver processes with that environment, start()
 * opens sessions on them, and run() checks what the scripts answer. TearDown ends the drivers
 * before the display and the folder go.
 */
#include "tests/support/window.hpp"
#include "tests/support/fixtures.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace zelvane::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// The folder sits one level above the build's binary folder; it is created on every call, and a
// failure throws.
fs::path screenshot_dir() {
    fs::path dir = fs::path(ZELVANE_BIN_DIR).parent_path() / "screenshots";
    fs::create_directories(dir);
    return dir;
}

// A rejected promise still calls done, with {failed: String(e)}, so the driver gets a value
// instead of waiting for the script timeout.
std::string page_script(const std::string& helpers, const std::string& body) {
    return helpers + "(async () => {" + body + "})().then(done, (e) => done({ failed: String(e) }));";
}

// `context` is spliced in as JavaScript code, not text. With what "the list" and context
// "rows().length", a timeout reads "timed out waiting for the list: 3" when three rows exist.
// poll_ms becomes the sleep between polls in both loops.
std::string page_prelude(int poll_ms, const std::string& context) {
    std::string reason = context.empty() ? std::string("what") : "what + \": \" + (" + context + ")";
    return R"JS(
  const done = arguments[arguments.length - 1];
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const waitFor = async (fn, what, ms = 30000) => {
    const end = Date.now() + ms;
    for (;;) {
      const v = await fn();
      if (v) return v;
      if (Date.now() > end) throw new Error("timed out waiting for " + )JS" +
           reason + R"JS();
      await sleep()JS" + std::to_string(poll_ms) + R"JS();
    }
  };
  const until = async (ok, ms = 60000) => {
    for (const end = Date.now() + ms; Date.now() < end; await sleep()JS" + std::to_string(poll_ms) + R"JS()) if (await ok()) return true;
    return false;
  };
)JS";
}

// rows() maps each .input-row's label text to its status text and whether it has the "error"
// class. allRecords() reads one whole object store of the page's database and closes the
// connection after a successful read.
const char* const kMainPageHelpers = R"JS(
  const rows = () => Object.fromEntries([...document.querySelectorAll(".input-row")].map((r) =>
    [r.querySelector(".row-label").textContent, { status: r.querySelector(".row-status").textContent, error: r.classList.contains("error") }]));
  const allRecords = (store) => new Promise((resolve, reject) => {
    const open = indexedDB.open("zelvane-db");
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const db = open.result;
      const req = db.transaction(store).objectStore(store).getAll();
      req.onsuccess = () => { db.close(); resolve(req.result); };
      req.onerror = () => reject(req.error);
    };
  });
)JS";

// A file that cannot be opened leaves nothing to copy, so the result is empty.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A found element arrives as an object with one member whose value is the element id, read here
// without naming its key. A failed ASSERT returns from this function only.
void click(WebDriverSession& s, const std::string& css) {
    auto found = s.post("/element", json{{"using", "css selector"}, {"value", css}});
    ASSERT_TRUE(found && found->is_object() && !found->empty()) << css << ": " << (found ? found->dump() : found.error());
    std::string id = found->begin().value().get<std::string>();
    auto clicked = s.post("/element/" + id + "/click", json::object());
    ASSERT_TRUE(clicked) << css << ": " << clicked.error();
}

// The file is written only when the screenshot arrived.
void save_screenshot(WebDriverSession& s, const fs::path& file) {
    auto png = s.screenshot();
    ASSERT_TRUE(png) << png.error();
    std::ofstream(file, std::ios::binary) << *png;
}

// The folder name holds the setup name and this process's pid; anything an earlier run left under
// that name is removed first.
void WindowTest::SetUp() {
    ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
    display_ = std::make_unique<VirtualDisplay>();
    ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
    home_ = fs::temp_directory_path() / ("zelvane-" + setup_.name + "-test-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    env_ = {
        {"DISPLAY", display_->name()},
        {"GDK_BACKEND", "x11"},
        {"NO_AT_BRIDGE", "1"},
        {"ZELVANE_AUTOMATION", "1"},
        {"ZELVANE_WEBVIEW_CONSOLE", "1"},
        {"XDG_DATA_HOME", (home_ / "data").string()},
        {"XDG_CACHE_HOME", (home_ / "cache").string()},
        {"XDG_CONFIG_HOME", (home_ / "config").string()},
    };
}

// Programs end first, while the display they draw on still runs. The folder goes last, once
// nothing writes logs into it, and errors while removing it are ignored.
void WindowTest::TearDown() {
    end_programs();
    display_.reset();
    std::error_code ec;
    if (!home_.empty()) fs::remove_all(home_, ec);
}

// driver_ is cleared first so it never points at a destroyed driver; destroying each WebDriver
// signals its process group.
void WindowTest::end_programs() {
    driver_ = nullptr;
    drivers_.clear();
}

// `extra` overrides env_ key by key. A driver that failed to start is still kept and returned,
// with only a non-fatal failure, so the test can read its log.
WebDriver& WindowTest::driver(const std::string& log, const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> env = env_;
    for (const auto& [key, value] : extra) env[key] = value;
    drivers_.push_back(std::make_unique<WebDriver>(env, home_ / (log + ".log")));
    driver_ = drivers_.back().get();
    EXPECT_EQ(driver_->error(), "");
    return *driver_;
}

// The empty session has an empty id, so destroying it sends nothing.
WebDriverSession WindowTest::start(WebDriver& d, const std::vector<std::string>& args) {
    auto session = d.start(kBinary.string(), args);
    if (!session) {
        ADD_FAILURE() << "session did not start: " << session.error() << "\n" << d.log();
        return WebDriverSession("", "");
    }
    if (setup_.laptop_size) laptop_size(*session);
    return std::move(*session);
}

// A call that fails yields null. With scripts_succeed, a {failed} answer also fails the test and
// prints the latest driver's log.
json WindowTest::run(WebDriverSession& s, const std::string& body, json args) {
    auto value = s.run_async(page_script(setup_.helpers, body), std::move(args));
    EXPECT_TRUE(value) << (value ? "" : value.error());
    json r = value ? *value : json();
    if (setup_.scripts_succeed) {
        EXPECT_FALSE(r.is_object() && r.contains("failed")) << r.dump() << "\n" << (driver_ ? driver_->log() : "");
    }
    return r;
}

// The results of both calls are ignored; waitFor throws after 5 s, which only finishes that script
// with {failed}.
void WindowTest::laptop_size(WebDriverSession& s) {
    (void)s.post("/window/rect", {{"width", 1366}, {"height", 768}});
    (void)s.run_async(page_script(page_prelude(100), "await waitFor(() => window.innerWidth > 1000, 'the new size', 5000);"));
}

void WindowTest::screenshot(WebDriverSession& s, const std::string& shot) {
    // Let the window paint what the last script changed.
    (void)s.run_async(page_script(page_prelude(100), "await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 250)));"));
    // Example: name "main" and shot "empty" give main-empty.png in screenshot_dir().
    save_screenshot(s, screenshot_dir() / (setup_.name + "-" + shot + ".png"));
}

// A clip stored by the page, written to `file` (its bytes travel as Base64).
void write_clip(WebDriverSession& s, const std::string& id, const std::filesystem::path& file) {
    // clip.data is turned into a binary string in chunks of 0x8000 bytes, so each spread into
    // fromCharCode stays short, then btoa encodes it.
    auto value = s.run_async(page_script(page_prelude(50), R"JS(
        const [id] = arguments;
        const clip = await new Promise((resolve, reject) => {
          const open = indexedDB.open("zelvane-db");
          open.onerror = () => reject(open.error);
          open.onsuccess = () => {
            const req = open.result.transaction("clips").objectStore("clips").get(id);
            req.onsuccess = () => { open.result.close(); resolve(req.result); };
            req.onerror = () => reject(req.error);
          };
        });
        let text = "";
        for (let i = 0; i < clip.data.length; i += 0x8000) text += String.fromCharCode(...clip.data.subarray(i, i + 0x8000));
        return btoa(text);
    )JS"), nlohmann::json::array({id}));
    // The failure text shows at most 300 characters of an unexpected value.
    ASSERT_TRUE(value && value->is_string()) << (value ? value->dump().substr(0, 300) : value.error());
    // The Base64 text goes through a side file that the system base64 tool decodes into `file`. A
    // failed ASSERT returns early, so the side file is removed only after decoding succeeded.
    const std::filesystem::path b64 = file.string() + ".b64";
    std::ofstream(b64) << value->get<std::string>();
    ASSERT_EQ(run_process({"base64", "-d", b64.string()}, file.string()), 0) << file;
    fs::remove(b64);
}

}  // namespace zelvane::testing
