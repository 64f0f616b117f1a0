// The headless detector (build/bin/zelvane-detect) as a real process: its answers to job
// descriptions it cannot run, and how a job's end decides its exit status and last lines.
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

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fd.hpp"
#include "platform/process/child.hpp"
#include "tests/support/fixtures.hpp"

namespace zelvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const bool kSigpipeIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

json job(const std::string& input, bool with_ocr) {
    json triggers = json::array();
    if (with_ocr)
        triggers.push_back({{"id", "kill"}, {"ai", "tesseract"}, {"modelDir", ""}, {"matchesRequired", 1},
                            {"cropFunction", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}, {"xPercent", 0},
                                              {"yPercent", 0}, {"widthPercent", 60}, {"heightPercent", 40}}},
                            {"filters", json::array({{{"r", 255}, {"g", 255}, {"b", 255}, {"threshold", 18}}})},
                            {"parser", {{"_type", "regex"}, {"regex", "(?ims)kill"}}},
                            {"children", json::array()}, {"debug", false}});
    return {{"inputVideo", input}, {"outputFolder", ""}, {"videoWidth", 0}, {"videoHeight", 0},
            {"samplesPerSecond", 2}, {"triggers", triggers}, {"saveScreenshots", false}};
}

// One run of the tool: its JSON lines as they come, its standard error at the end.
class DetectRun {
public:
    DetectRun(const json& config, std::vector<std::string> options) {
        config_path_ = fixture_dir() / ("detect-" + std::to_string(::getpid()) + "-" + std::to_string(++count_) + ".json");
        std::ofstream(config_path_) << config.dump();
        options.push_back(config_path_.string());
        auto child = platform::process::ChildProcess::spawn((fs::path(ZELVANE_BIN_DIR) / "zelvane-detect").string(),
                                                            options);
        if (!child) throw std::system_error(child.error());
        child_ = *child;
        stdin_ = child_->take_stdin();
        out_ = child_->take_stdout();
        err_ = child_->take_stderr();
        err_reader_ = std::thread([this] {
            char buf[4096];
            for (ssize_t n; (n = ::read(err_.get(), buf, sizeof buf)) > 0;) err_text_.append(buf, static_cast<size_t>(n));
        });
    }
    ~DetectRun() {
        if (err_reader_.joinable()) {
            (void)child_->kill();
            wait();
        }
        fs::remove(config_path_);
    }

    // The next JSON line of standard output; null at its end.
    json next_line() {
        for (;;) {
            if (auto nl = pending_.find('\n'); nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return json::parse(line);
            }
            char buf[4096];
            ssize_t n = ::read(out_.get(), buf, sizeof buf);
            if (n <= 0) return nullptr;
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

    void send(const std::string& text) { ASSERT_TRUE(platform::write_all(stdin_.get(), text)); }

    // Reads the rest of standard output, waits for the tool; its exit status.
    platform::process::ExitStatus wait() {
        while (!next_line().is_null()) {}
        err_reader_.join();
        return child_->wait();
    }

    const std::string& stderr_text() const { return err_text_; }
    pid_t pid() const { return child_->pid(); }

private:
    static inline int count_ = 0;
    fs::path config_path_;
    std::shared_ptr<platform::process::ChildProcess> child_;
    platform::UniqueFd stdin_, out_, err_;
    std::thread err_reader_;
    std::string err_text_;
    std::string pending_;
};

// The FFmpeg child of the tool: the one process whose command line names `input`.
pid_t ffmpeg_of(const std::string& input) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.starts_with(ffmpeg_exe()) && cmdline.find(input) != std::string::npos) return std::stoi(name);
    }
    return -1;
}

TEST(DetectTool, FfmpegKilledMidwayFailsAndAStopDoesNot) {
    // Five minutes with text on every frame: OCR holds FFmpeg up, so it is still running.
    auto fixture = make_fixture("long-text.mp4",
        {"-f", "lavfi", "-i", "color=c=black:s=320x240:r=5:d=300", "-vf",
         "drawtext=fontfile=" + font_file() + ":text=KILL:fontsize=48:fontcolor=white:x=20:y=20",
         "-c:v", "libx264", "-pix_fmt", "yuv420p"});
    // A name of this test's own, so that only its own FFmpeg is found and killed.
    auto video = fixture_dir() / ("detect-tool-" + std::to_string(::getpid()) + ".mp4");
    fs::remove(video);
    fs::create_symlink(fixture, video);
    for (bool killed : {true, false}) {
        SCOPED_TRACE(killed);
        DetectRun run(job(video.string(), true), {});
        // Three seconds into the input, FFmpeg is killed (or the user stops).
        size_t samples = 0;
        for (json line; !(line = run.next_line()).is_null();) {
            if (line["event"] != "trigger-run") continue;
            ++samples;
            if (line["payload"]["frameNum"] == 6) break;
        }
        if (killed) {
            pid_t ffmpeg = ffmpeg_of(video.string());
            ASSERT_GT(ffmpeg, 0);
            ASSERT_EQ(::kill(ffmpeg, SIGKILL), 0);
        } else {
            run.send("stop\n");
        }
        std::vector<std::string> events;
        for (json line; !(line = run.next_line()).is_null();) {
            events.push_back(line["event"]);
            if (line["event"] == "trigger-run") ++samples;
        }
        auto status = run.wait();
        EXPECT_LT(samples, 600u);
        ASSERT_FALSE(events.empty());
        if (killed) {
            EXPECT_EQ(events.back(), "job-failed");
            EXPECT_EQ(status.code, 1) << run.stderr_text();
            EXPECT_NE(run.stderr_text().find("zelvane-detect: FFmpeg was killed by signal 9 (Killed) before the end of " +
                                             video.string()),
                      std::string::npos)
                << run.stderr_text();
        } else {
            EXPECT_EQ(events.back(), "done");
            EXPECT_TRUE(status.success()) << status.describe() << "\n" << run.stderr_text();
        }
    }
    fs::remove(video);
}

TEST(DetectTool, StalledFifoFailsAfterTheLimitAndADamagedFileWarns) {
    auto fifo = fixture_dir() / ("detect-" + std::to_string(::getpid()) + ".fifo");
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        DetectRun run(job(fifo.string(), false), {"--stall-limit=1"});
        auto status = run.wait();
        EXPECT_EQ(status.code, 1);
        EXPECT_NE(run.stderr_text().find("zelvane-detect: No progress reading " + fifo.string() +
                                         " for 1 s: the input stalled and FFmpeg was stopped"),
                  std::string::npos)
            << run.stderr_text();
    }
    fs::remove(fifo);

    auto whole = make_fixture("whole.mkv", {"-f", "lavfi", "-i", "testsrc=s=320x240:r=25:d=20", "-c:v", "libx264",
                                            "-pix_fmt", "yuv420p"});
    auto cut = fixture_dir() / "detect-cut.mkv";
    {
        std::ifstream in(whole, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    DetectRun run(job(cut.string(), false), {});
    auto status = run.wait();
    EXPECT_TRUE(status.success()) << run.stderr_text();
    EXPECT_NE(run.stderr_text().find("[main] Warning: FFmpeg reported damaged data in " + cut.string() + ": "),
              std::string::npos)
        << run.stderr_text();
}

}  // namespace
}  // namespace zelvane::testing
