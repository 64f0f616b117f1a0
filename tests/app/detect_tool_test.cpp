// The headless detector's answers to job descriptions it cannot run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/fixtures.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Outcome {
    int status;
    std::string output;
};

Outcome detect(const std::string& argument, const fs::path& dir) {
    const fs::path log = dir / "detect.log";
    int status = zelvane::testing::run_process({(fs::path(ZELVANE_BIN_DIR) / "zelvane-detect").string(), argument},
                                               log.string());
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return {status, text.str()};
}

json job_with_ai(const std::string& ai) {
    json trigger = {{"id", "t"}, {"ai", ai}, {"modelDir", ""}, {"matchesRequired", 1},
                    {"cropFunction", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}, {"xPercent", 0},
                                      {"yPercent", 0}, {"widthPercent", 50}, {"heightPercent", 50}}},
                    {"filters", json::array({{{"r", 255}, {"g", 255}, {"b", 255}, {"threshold", 18}}})},
                    {"parser", {{"_type", "regex"}, {"regex", "(?ims)kill"}}},
                    {"children", json::array()}, {"debug", false}};
    return {{"inputVideo", "/nonexistent/input.mp4"}, {"outputFolder", ""}, {"videoWidth", 0}, {"videoHeight", 0},
            {"samplesPerSecond", 2}, {"triggers", json::array({trigger})}, {"saveScreenshots", false}};
}

}  // namespace

TEST(DetectTool, DescriptionsThatCannotBeRunExitWithStatusTwoAndSayWhy) {
    const fs::path dir = fs::temp_directory_path() / ("detect-tool-" + std::to_string(::getpid()));
    fs::create_directories(dir / "a-folder");
    std::ofstream(dir / "capital.json") << job_with_ai("Tesseract").dump();

    auto folder = detect((dir / "a-folder").string(), dir);
    EXPECT_EQ(folder.status, 2);
    EXPECT_NE(folder.output.find("cannot read " + (dir / "a-folder").string() + ": Is a directory"), std::string::npos)
        << folder.output;

    auto unknown = detect((dir / "capital.json").string(), dir);
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.output.find("zelvane-detect: unknown ai type: Tesseract"), std::string::npos) << unknown.output;

    fs::remove_all(dir);
}
