// The Debian package as a user gets it: built from the build tree by CPack and unpacked
// into a throw-away root (tests/package/build_package.sh, run once before these tests),
// then checked and run from there: its files and control fields, the desktop entry and
// metainfo validators, lintian, both programs, and the window under Xvfb.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/version.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/webdriver.hpp"

namespace zelvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kOut = ZELVANE_PACKAGE_TEST_DIR;
const fs::path kDeb = kOut / "zelvane.deb";
const fs::path kRoot = kOut / "root";
const fs::path kInstalled = kRoot / "usr/bin/zelvane";
const fs::path kInstalledDetect = kRoot / "usr/bin/zelvane-detect";

// The command of docs/scale.md that runs the headless detector on one input with the job
// description of a built-in configuration: $1 input, $2 job description, $3 the program.
const char* kDetectRecipe = R"(jq --arg input "$1" '.inputVideo = $input' "$2" | "$3" -)";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Ran {
    int status;
    std::string output;  // standard output and error
};

class PackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kDeb)) << "the package was not built: see " << (kOut / "cpack.log");
        home_ = fs::temp_directory_path() / ("zelvane-package-test-" + std::to_string(::getpid()));
        fs::remove_all(home_);
        fs::create_directories(home_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    // Runs argv in a user's environment of its own: HOME and the XDG folders inside the
    // test's folder, no language-data override, and a language-data server that cannot
    // answer (so a download would fail the job rather than pass unseen).
    Ran run(std::vector<std::string> argv, const std::string& name) {
        std::vector<std::string> full{"env", "-u", "ZELVANE_TESSDATA_DIR", "HOME=" + home_.string(),
                                      "XDG_CACHE_HOME=" + (home_ / "cache").string(),
                                      "XDG_DATA_HOME=" + (home_ / "data").string(),
                                      "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                                      "ZELVANE_TESSDATA_BASE_URL=http://127.0.0.1:9", "NO_AT_BRIDGE=1"};
        full.insert(full.end(), argv.begin(), argv.end());
        const fs::path log = home_ / (name + ".log");
        int status = run_process(full, log.string());
        return {status, read_file(log)};
    }

    // Nothing was written beside the installed programs and no language data downloaded.
    void expect_no_language_data_written() {
        EXPECT_FALSE(fs::exists(kRoot / "usr/bin/data\\tessdata")) << "the installed program wrote beside itself";
        EXPECT_FALSE(fs::exists(home_ / "cache/zelvane/tessdata")) << "the system's language data was not used";
    }

    fs::path home_;
};

TEST_F(PackageTest, FilesControlFieldsAndValidators) {
    Ran control = run({"dpkg-deb", "-f", kDeb.string(), "Package", "Version", "Architecture", "Depends"}, "control");
    ASSERT_EQ(control.status, 0) << control.output;
    EXPECT_NE(control.output.find("Package: zelvane\n"), std::string::npos) << control.output;
    EXPECT_NE(control.output.find("Version: " + std::string(app::kVersion) + "\n"), std::string::npos) << control.output;
    EXPECT_NE(control.output.find("Architecture: amd64"), std::string::npos) << control.output;
    // Run-time programs and data named by us; libraries found by dpkg-shlibdeps.
    for (const char* dependency : {"ffmpeg", "tesseract-ocr-eng", "gstreamer1.0-libav", "libc6 ", "libstdc++6 ",
                                   "libwebkit2gtk-4.1-0 ", "libgtk-3-0 ", "libtesseract5 ", "libcurl4 ", "libfmt9 "})
        EXPECT_NE(control.output.find(dependency), std::string::npos) << dependency << "\n" << control.output;

    for (const char* file : {"usr/bin/zelvane", "usr/bin/zelvane-detect", "usr/share/applications/io.zelvane.desktop",
                             "usr/share/metainfo/io.zelvane.desktop.metainfo.xml",
                             "usr/share/icons/hicolor/scalable/apps/io.zelvane.svg", "usr/share/man/man1/zelvane.1.gz",
                             "usr/share/man/man1/zelvane-detect.1.gz", "usr/share/doc/zelvane/copyright",
                             "usr/share/doc/zelvane/changelog.gz", "usr/share/zelvane/jobs/apex-legends.json",
                             "usr/share/zelvane/fonts/DejaVuSans-Bold.ttf"})
        EXPECT_TRUE(fs::is_regular_file(kRoot / file)) << file;
    // Each PNG icon has the size of its folder (the width and height of the PNG header).
    for (int size : {16, 32, 48, 64, 128, 256, 512}) {
        const std::string dim = std::to_string(size) + "x" + std::to_string(size);
        std::string png = read_file(kRoot / "usr/share/icons/hicolor" / dim / "apps/io.zelvane.png");
        ASSERT_GE(png.size(), 24u) << dim;
        auto be32 = [&](size_t at) {
            return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
                   (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
        };
        EXPECT_EQ(png.substr(1, 3), "PNG") << dim;
        EXPECT_EQ(be32(16), uint32_t(size)) << dim;
        EXPECT_EQ(be32(20), uint32_t(size)) << dim;
    }
    // The programs run with the system's FFmpeg and language data, never copies of their own.
    EXPECT_FALSE(fs::exists(kRoot / "usr/bin/ffmpeg"));
    EXPECT_FALSE(fs::exists(kRoot / "usr/bin/data\\tessdata"));

    // No path of the machine that built it: the source folders and the build tree.
    std::vector<std::string> grep{"grep", "-rlF"};
    for (const char* folder : {"/app/", "/core/", "/platform/", "/tools/", "/web/"})
        grep.insert(grep.end(), {"-e", std::string(ZELVANE_SOURCE_DIR) + folder});
    grep.insert(grep.end(), {"-e", fs::path(ZELVANE_BIN_DIR).parent_path().string(), kRoot.string()});
    Ran paths = run(grep, "paths");
    EXPECT_EQ(paths.status, 1) << "files that name the source tree:\n" << paths.output;
    // The updater's test hooks (an automated run may replace its address, key and target
    // through the environment) are left out of the package whatever the build tree says.
    EXPECT_EQ(read_file(kInstalled).find("ZELVANE_UPDATE_TARGET"), std::string::npos)
        << "the packaged program reads the updater's test variables";

    Ran desktop = run({"desktop-file-validate", (kRoot / "usr/share/applications/io.zelvane.desktop").string()}, "desktop");
    EXPECT_EQ(desktop.status, 0) << desktop.output;
    EXPECT_EQ(desktop.output, "");
    Ran metainfo = run({"appstreamcli", "validate", "--no-net", "--pedantic",
                        (kRoot / "usr/share/metainfo/io.zelvane.desktop.metainfo.xml").string()},
                       "metainfo");
    EXPECT_EQ(metainfo.status, 0) << metainfo.output;

    // lintian: no errors and no hardening tag of any level (PIE, RELRO, BIND_NOW, FORTIFY;
    // other warnings and notes are printed for the reader). It takes a while; the time is
    // printed.
    auto start = std::chrono::steady_clock::now();
    Ran lintian = run({"lintian", "--display-info", "--tag-display-limit", "0", kDeb.string()}, "lintian");
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("lintian took %.1f s:\n%s", seconds, lintian.output.c_str());
    std::istringstream lines(lintian.output);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(line.starts_with("E: ")) << line;
        EXPECT_EQ(line.find(" hardening-"), std::string::npos) << line;
    }
}

TEST_F(PackageTest, InstalledProgramsAnswerAndDetectWithABuiltInConfiguration) {
    Ran version = run({kInstalled.string(), "--version"}, "version");
    EXPECT_EQ(version.status, 0) << version.output;
    EXPECT_NE(version.output.find(std::string(app::kVersion) + "\n"), std::string::npos) << version.output;
    Ran help = run({kInstalled.string(), "--help"}, "help");
    EXPECT_EQ(help.status, 0) << help.output;
    EXPECT_NE(help.output.find("the ffmpeg beside this program when there is one, else the one on PATH"), std::string::npos)
        << help.output;

    // The recipe's command on a video laid out like Apex Legends' screen, with the job
    // description the package makes from the built-in configuration.
    const fs::path job = kRoot / "usr/share/zelvane/jobs/apex-legends.json";
    Ran detect = run({"sh", "-c", kDetectRecipe, "sh", highlight_video().string(), job.string(), kInstalledDetect.string()},
                     "detect");
    ASSERT_EQ(detect.status, 0) << detect.output;

    const json description = json::parse(read_file(job));
    std::set<std::string> ids;
    for (const auto& t : description["triggers"]) ids.insert(t["id"].get<std::string>());
    EXPECT_EQ(ids, (std::set<std::string>{"apex-kill", "apex-knock", "apex-win"}));
    // The kill trigger's own pattern (without the page's "(?ims)") decides what was read.
    std::string pattern = description["triggers"][0]["parser"]["regex"].get<std::string>();
    ASSERT_TRUE(pattern.starts_with("(?ims)")) << pattern;
    const std::regex kill(pattern.substr(6), std::regex::icase);

    std::vector<json> events;
    std::istringstream lines(detect.output);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("{\"event\"")) events.push_back(json::parse(line));
    ASSERT_FALSE(events.empty()) << detect.output;
    EXPECT_EQ(events.back()["event"], "done") << detect.output;
    std::set<double> kills;
    for (const auto& e : events) {
        if (e["event"] != "trigger-run" || e["payload"]["triggerId"] != "apex-kill") continue;
        if (std::regex_search(e["payload"]["value"].get<std::string>(), kill))
            kills.insert(e["payload"]["timestamp"].get<double>());
    }
    // ELIMINATED shows from 8 s to just before 9.5 s.
    EXPECT_FALSE(kills.empty()) << detect.output;
    for (double t : kills) EXPECT_TRUE(t >= 8.0 && t < 9.5) << t;
    expect_no_language_data_written();
}

TEST_F(PackageTest, InstalledBatchModeWritesClipsWithoutADisplay) {
    Ran usage = run({kInstalledDetect.string(), "--help"}, "usage");
    if (usage.output.find("--config") == std::string::npos)
        GTEST_SKIP() << "this zelvane-detect has no batch mode:\n" << usage.output;
    // The batch command of docs/scale.md, with no display at all.
    const fs::path out = home_ / "batch";
    fs::create_directories(out);
    Ran batch = run({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", kInstalledDetect.string(), "--config", "apex-legends",
                     "--output", out.string(), highlight_video().string()},
                    "batch");
    EXPECT_EQ(batch.status, 0) << batch.output;
    EXPECT_NE(batch.output.find("[zelvane] processed 1 inputs, 2 clips found"), std::string::npos) << batch.output;
    std::set<std::string> clips;
    for (const auto& entry : fs::directory_iterator(out)) clips.insert(entry.path().filename().string());
    EXPECT_FALSE(clips.empty()) << batch.output;
    for (const auto& name : clips) EXPECT_TRUE(std::regex_match(name, std::regex(R"(highlights-clip-\d+\.mp4)"))) << name;
    expect_no_language_data_written();
}

TEST_F(PackageTest, InstalledWindowLoadsItsPageAndRunsUnattended) {
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    {
        WebDriver driver({{"DISPLAY", display.name()},
                          {"GDK_BACKEND", "x11"},
                          {"NO_AT_BRIDGE", "1"},
                          {"ZELVANE_AUTOMATION", "1"},
                          {"HOME", home_.string()},
                          {"XDG_DATA_HOME", (home_ / "data").string()},
                          {"XDG_CACHE_HOME", (home_ / "cache").string()},
                          {"XDG_CONFIG_HOME", (home_ / "config").string()}},
                         home_ / "window.log");
        ASSERT_EQ(driver.error(), "");
        auto session = driver.start(kInstalled.string(), {});
        ASSERT_TRUE(session) << session.error() << driver.log();
        auto page = session->run_async(R"JS(
            const done = arguments[arguments.length - 1];
            (async () => {
              const info = await window.__ZELVANE__.invoke("shell.app.info", {});
              for (let i = 0; i < 200 && !document.querySelector(".find-clips-button"); ++i)
                await new Promise((r) => setTimeout(r, 50));
              return { info, rendered: document.getElementById("root").childElementCount,
                       find: !!document.querySelector(".find-clips-button"), origin: location.origin };
            })().then(done, (e) => done({ failed: String(e) }));
        )JS");
        ASSERT_TRUE(page) << page.error();
        EXPECT_GT((*page)["rendered"].get<int>(), 0) << page->dump() << driver.log();
        EXPECT_EQ((*page)["find"], true) << page->dump();
        EXPECT_EQ((*page)["info"]["version"], std::string(app::kVersion)) << page->dump();
        // Without a window manager the window keeps its first size: give it the screen's.
        (void)session->post("/window/rect", json{{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 800}});
        (void)session->run_async(
            "const done = arguments[arguments.length - 1];"
            "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300)));");
        auto png = session->screenshot();
        ASSERT_TRUE(png) << png.error();
        fs::path shots = fs::path(ZELVANE_BIN_DIR).parent_path() / "screenshots";
        fs::create_directories(shots);
        std::ofstream(shots / "package.png", std::ios::binary) << *png;
    }

    // The recipe's unattended run: a built-in configuration by its id, the clips exported
    // into a folder, the program closed at the end, on a virtual display of xvfb-run.
    const fs::path out = home_ / "clips";
    fs::create_directories(out);
    Ran unattended = run({"timeout", "240", "xvfb-run", "-a", kInstalled.string(), "-i", highlight_video().string(), "-c",
                          "apex-legends", "-o", out.string(), "-s", "-e", "-C"},
                         "unattended");
    EXPECT_EQ(unattended.status, 0) << unattended.output;
    std::set<std::string> clips;
    for (const auto& entry : fs::directory_iterator(out)) clips.insert(entry.path().filename().string());
    // ELIMINATED and CHAMPION each make one clip (3 to 12 s and 5 to 30 s); the export
    // writes the overlapping pair as one file. A first start copies the configuration's
    // triggers in before the run begins.
    EXPECT_NE(unattended.output.find("[zelvane] processed 1 inputs, 2 clips found"), std::string::npos) << unattended.output;
    EXPECT_EQ(clips, (std::set<std::string>{"highlights-clip-1.mp4"})) << unattended.output;
    expect_no_language_data_written();
}

}  // namespace
}  // namespace zelvane::testing
