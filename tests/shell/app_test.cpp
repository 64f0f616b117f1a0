// The real program in its real window under Xvfb, driven through its web view with
// WebKitWebDriver: start-up lines, the command bridge, job events, windows, storage.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "tests/support/fixtures.hpp"
#include "tests/support/webdriver.hpp"

namespace zelvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kBinary = fs::path(ZELVANE_BIN_DIR) / "zelvane";
const char* kSystemTessdata = "/usr/share/tesseract-ocr/5/tessdata";

// The start of every page script: `invoke(name, args)` answers
// {ok: value} or {err: text} instead of throwing.
const char* kHelpers = R"JS(
  const done = arguments[arguments.length - 1];
  const z = window.__ZELVANE__;
  const invoke = (name, args) => z.invoke(name, args).then((ok) => ({ ok }), (err) => ({ err: String(err) }));
)JS";

std::string page_script(const std::string& body) {
    return std::string(kHelpers) + "(async () => {" + body + "})().then(done, (e) => done({ failed: String(e) }));";
}

class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
        display_ = std::make_unique<VirtualDisplay>();
        ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
        home_ = fs::temp_directory_path() / ("zelvane-app-test-" + std::to_string(::getpid()));
        fs::remove_all(home_);
        fs::create_directories(home_);
    }
    void TearDown() override {
        drivers_.clear();
        display_.reset();
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    // A WebDriver whose programs write their output to <home>/<name>.log and keep their
    // web storage in <home>/data.
    WebDriver& driver(const std::string& name) {
        std::map<std::string, std::string> env{
            {"DISPLAY", display_->name()},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "1"},
            {"ZELVANE_AUTOMATION", "1"},
            {"ZELVANE_WEBVIEW_CONSOLE", "1"},
            {"XDG_DATA_HOME", (home_ / "data").string()},
            {"XDG_CACHE_HOME", (home_ / "cache").string()},
            {"XDG_CONFIG_HOME", (home_ / "config").string()},
            {"ZELVANE_TESSDATA_DIR", kSystemTessdata},
        };
        drivers_.push_back(std::make_unique<WebDriver>(env, home_ / (name + ".log")));
        EXPECT_EQ(drivers_.back()->error(), "");
        return *drivers_.back();
    }

    WebDriverSession start(WebDriver& d, const std::vector<std::string>& args = {}) {
        auto session = d.start(kBinary.string(), args);
        if (!session) {
            ADD_FAILURE() << "session did not start: " << session.error() << "\n" << d.log();
            return WebDriverSession("", "");
        }
        return std::move(*session);
    }

    // Runs `body` in the page (see kHelpers); `args` are the script's arguments.
    json run(WebDriverSession& s, const std::string& body, json args = json::array()) {
        auto value = s.run_async(page_script(body), std::move(args));
        EXPECT_TRUE(value) << (value ? "" : value.error());
        return value ? *value : json();
    }

    std::unique_ptr<VirtualDisplay> display_;
    std::vector<std::unique_ptr<WebDriver>> drivers_;
    fs::path home_;
};

TEST_F(AppTest, StartsAnswersCommandsAndRenders) {
    WebDriver& d = driver("main");
    WebDriverSession s = start(d, {"-i", "a.mp4", "b.mp4", "-o", "/tmp/out", "-s"});
    auto clip_out = home_ / "clip.mp4";

    json r = run(s, R"JS(
        const [input, output] = arguments;
        return {
          label: z.label,
          port: await invoke("get_port", {}),
          token1: await invoke("get_access_token", {}),
          token2: await invoke("get_access_token", {}),
          unknown: await invoke("no_such_command", {}),
          miscased: await invoke("Get_Port", {}),
          longer: await invoke("get_portt", {}),
          shorter: await invoke("get_por", {}),
          wrongType: await invoke("clip", { inputPath: "/in.mp4", start: "5", end: 12, outputPath: "/out.mp4" }),
          missing: await invoke("concat", { outputPath: "/out.mp4" }),
          badConfig: await invoke("start_job", { config: { inputVideo: 5 } }),
          noJob: await invoke("stop_job", {}),
          integerClip: await invoke("clip", { inputPath: input, start: 1, end: 3, outputPath: output }),
          cli: await invoke("shell.cli.matches", {}),
          info: await invoke("shell.app.info", {}),
          rendered: document.getElementById("root").childElementCount,
          csp: document.querySelector('meta[http-equiv="Content-Security-Policy"]').content,
        };
    )JS", json::array({banner_video().string(), clip_out.string()}));
    ASSERT_TRUE(r.is_object()) << r.dump() << d.log();
    std::string log = d.log();

    // Start-up lines, in order, and the page sees the same port and token.
    auto greeting = log.find("Hello world! 👋🌎\n");
    auto port_line = log.find("[localhost] Starting server on port ");
    auto token_line = log.find("[localhost] Access token = ");
    ASSERT_NE(greeting, std::string::npos) << log;
    ASSERT_NE(port_line, std::string::npos) << log;
    ASSERT_NE(token_line, std::string::npos) << log;
    EXPECT_LT(greeting, port_line);
    EXPECT_LT(port_line, token_line);
    std::string printed_port = last_value_after(log, "[localhost] Starting server on port ");
    std::string printed_token = last_value_after(log, "[localhost] Access token = ");

    EXPECT_EQ(r["label"], "main");
    ASSERT_TRUE(r["port"]["ok"].is_number_integer()) << r["port"].dump();
    EXPECT_EQ(std::to_string(r["port"]["ok"].get<int>()), printed_port);
    EXPECT_TRUE(std::regex_match(r["token1"]["ok"].get<std::string>(), std::regex("[A-Za-z0-9]{32}"))) << r["token1"];
    EXPECT_EQ(r["token1"], r["token2"]);
    EXPECT_EQ(r["token1"]["ok"], printed_token);

    for (const char* name : {"no_such_command", "Get_Port", "get_portt", "get_por"}) {
        std::string key = name == std::string("no_such_command") ? "unknown"
                          : name == std::string("Get_Port")      ? "miscased"
                          : name == std::string("get_portt")     ? "longer"
                                                                 : "shorter";
        EXPECT_EQ(r[key], json({{"err", std::string("command ") + name + " not found"}})) << key;
    }
    EXPECT_EQ(r["wrongType"]["err"], "command clip: argument \"start\" must be a number, not a string");
    EXPECT_EQ(r["missing"]["err"], "command concat: missing argument \"filesListPath\"");
    EXPECT_TRUE(r["badConfig"].contains("err")) << r["badConfig"];
    EXPECT_EQ(r["noJob"]["err"], "no job running");
    // Integer seconds are accepted, and the clip is cut on a worker thread.
    EXPECT_EQ(r["integerClip"], json({{"ok", nullptr}})) << log;
    EXPECT_TRUE(fs::exists(clip_out) && fs::file_size(clip_out) > 0);

    const json& cli = r["cli"]["ok"];
    EXPECT_EQ(cli["input"], json({{"value", {"a.mp4", "b.mp4"}}, {"occurrences", 1}}));
    EXPECT_EQ(cli["output"], json({{"value", "/tmp/out"}, {"occurrences", 1}}));
    EXPECT_EQ(cli["auto-start"]["occurrences"], 1);
    EXPECT_EQ(cli["minimized"]["occurrences"], 0);
    EXPECT_EQ(r["info"]["ok"], json({{"name", "Zelvane Beta"}, {"version", "0.15.9"}}));

    // The page rendered under its filled-in policy, which names no remote host.
    EXPECT_GT(r["rendered"].get<int>(), 0);
    std::string csp = r["csp"].get<std::string>();
    EXPECT_TRUE(csp.starts_with("default-src ")) << csp;
    EXPECT_NE(csp.find("connect-src data: 'self' http://127.0.0.1:*/"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("https://"), std::string::npos) << csp;

    auto png = s.screenshot();
    ASSERT_TRUE(png) << png.error();
    fs::path shots = fs::path(ZELVANE_BIN_DIR).parent_path() / "screenshots";
    fs::create_directories(shots);
    std::ofstream(shots / "main.png", std::ios::binary) << *png;
    EXPECT_TRUE(png->starts_with("\x89PNG"));
}

}  // namespace
}  // namespace zelvane::testing
