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

    // A language code is a file name and part of a URL: nothing else passes.
    auto language = detect("--language=../x", dir);
    EXPECT_EQ(language.status, 2);
    EXPECT_NE(language.output.find("zelvane-detect: invalid language code ../x"), std::string::npos) << language.output;

    fs::remove_all(dir);
}

TEST(DetectTool, HostileJobValuesExitWithStatusTwoNamingTheField) {
    const fs::path dir = fs::temp_directory_path() / ("detect-hostile-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string video = (dir / "v.mp4").string();
    std::ofstream(video) << "x";
    struct Case {
        const char* pointer;
        std::string raw;  // the value as written in the description
        std::string line;
    };
    const Case cases[] = {
        {"/samplesPerSecond", "1e400", "zelvane-detect: invalid value: number 1e400 is too large at samplesPerSecond"},
        {"/triggers/0/filters/0/r", "-1e999",
         "zelvane-detect: invalid value: number -1e999 is too large at triggers[0].filters[0].r"},
        {"/inputVideo", json("concat:" + video + "|" + video).dump(),
         "zelvane-detect: inputVideo: Not an absolute file path: concat:" + video + "|" + video},
        {"/inputVideo", json(video + std::string(1, '\0') + "x").dump(),
         "zelvane-detect: inputVideo: Not a valid path: it holds a NUL byte"},
        {"/inputVideo", "\"v.mp4\"", "zelvane-detect: inputVideo: Not an absolute file path: v.mp4"},
        {"/inputVideo", json(dir.string()).dump(), "zelvane-detect: inputVideo: Not a regular file: " + dir.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        json doc = job_with_ai("tesseract");
        doc[json::json_pointer(c.pointer)] = "@";
        std::string text = doc.dump();
        text.replace(text.find("\"@\""), 3, c.raw);
        std::ofstream(dir / "job.json") << text;
        auto run = detect((dir / "job.json").string(), dir);
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_NE(run.output.find(c.line + "\n"), std::string::npos) << run.output;
    }
    fs::remove_all(dir);
}

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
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

TEST(DetectTool, InterruptEndsTheJobAtOnceWhileFfmpegWaitsForItsInput) {
    // FFmpeg opening a FIFO nobody writes reads no quit request; with no stall limit only
    // the interrupt can end it.
    auto fifo = fixture_dir() / ("detect-interrupt-" + std::to_string(::getpid()) + ".fifo");
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    DetectRun run(job(fifo.string(), false), {"--stall-limit=0"});
    pid_t ffmpeg = -1;
    for (int i = 0; i < 200 && (ffmpeg = ffmpeg_of(fifo.string())) < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(ffmpeg, 0) << "FFmpeg did not start";
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
    auto status = run.wait();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    std::printf("interrupt to exit: %.2f s\n", took);
    EXPECT_EQ(status.code, 130) << status.describe() << "\n" << run.stderr_text();
    EXPECT_NE(run.stderr_text().find("zelvane-detect: interrupted"), std::string::npos) << run.stderr_text();
    // Killed before the tool ended; give the kernel a moment to take it down.
    for (int i = 0; i < 40 && ffmpeg_of(fifo.string()) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ffmpeg_of(fifo.string()), -1) << "FFmpeg outlived the tool";
    fs::remove(fifo);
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

// A keyframe-dense 1280x720 video laid out like the built-in Apex Legends configuration
// reads the screen (see highlight_video): ELIMINATED inside the kill region and, when
// `champion_at` is given, CHAMPION inside the win region, which is anchored to the bottom
// edge. A keyframe every 0.2 s keeps stream-copied cuts exact to a frame.
fs::path apex_video(const std::string& name, double seconds, double eliminated_at, double champion_at = -1) {
    auto banner = [](const std::string& text, int x, int y, int w, double from, double to) {
        std::string enable = "gte(t," + std::to_string(from) + ")*lt(t," + std::to_string(to) + ")";
        return "drawbox=x=" + std::to_string(x) + ":y=" + std::to_string(y) + ":w=" + std::to_string(w) +
               ":h=28:color=0x5a1a1a@1:t=fill:enable='" + enable + "',drawtext=fontfile=" + font_file() + ":text=" + text +
               ":fontsize=22:fontcolor=white:x=" + std::to_string(x + 8) + ":y=" + std::to_string(y + 4) + ":enable='" +
               enable + "'";
    };
    std::string draw = banner("ELIMINATED", 512, 504, 180, eliminated_at, eliminated_at + 1.5);
    if (champion_at >= 0) draw += "," + banner("CHAMPION", 552, 638, 150, champion_at, champion_at + 1.5);
    return make_fixture(name, {"-f", "lavfi", "-i", "color=c=0x202428:s=1280x720:r=25:d=" + std::to_string(seconds), "-vf",
                               draw, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "5"});
}

// The container duration ffprobe reports; -1 when it reports none.
double probed_duration(const fs::path& file) {
    auto log = file.parent_path() / ("." + file.filename().string() + ".probe");
    int rc = run_process({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()},
                         log.string());
    std::ifstream in(log);
    double d = -1;
    if (rc != 0 || !(in >> d)) d = -1;
    fs::remove(log);
    return d;
}

struct BatchRun {
    int status;
    std::string out;  // progress lines
    std::string err;
};

// Runs zelvane-detect with `args`, with `env` ("NAME=value") added to its environment and,
// when `file_size_limit` is given, writes past that many bytes failing as on a full disk.
BatchRun batch(const std::vector<std::string>& args, const fs::path& dir, const std::vector<std::string>& env = {},
               long file_size_limit = 0) {
    const fs::path out = dir / "batch.out", err = dir / "batch.err";
    std::string limit = file_size_limit > 0 ? "trap '' XFSZ; ulimit -f " + std::to_string(file_size_limit / 512) + "; " : "";
    std::string vars;
    for (const auto& v : env) vars += "export '" + v + "'; ";
    std::vector<std::string> argv{"sh", "-c", limit + vars + "exec \"$0\" \"$@\" 2>\"" + err.string() + "\"",
                                  (fs::path(ZELVANE_BIN_DIR) / "zelvane-detect").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    int status = run_process(argv, out.string());
    auto read = [](const fs::path& p) {
        std::ifstream in(p);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    return {status, read(out), read(err)};
}

std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// The headless batch with the built-in Apex Legends configuration on two generated videos:
// a: ELIMINATED from 2 s (kill: 5 s before, 3 after: clip 0-6, clamped at the start) and
// CHAMPION from 18 s in the bottom-anchored win region (20 s before, 5 after: clip 0-20,
// clamped at both ends); b: ELIMINATED from 6 s in a 10 s video (clip 1-10, clamped at its end).
TEST(DetectTool, BatchWritesTheClipsAMontageOrATimelineOfABuiltInConfiguration) {
    const fs::path a = apex_video("batch-a.mp4", 20, 2, 18);
    const fs::path b = apex_video("batch-b.mkv", 10, 6);
    const fs::path dir = fs::temp_directory_path() / ("detect-batch-" + std::to_string(::getpid()));
    fs::remove_all(dir);

    // Separate clips without combining; batch-a-clip-1.mp4 exists already and is kept.
    fs::create_directories(dir / "clips");
    std::ofstream(dir / "clips" / "batch-a-clip-1.mp4") << "not mine";
    auto separate = batch({"--config", "apex-legends", "--output", (dir / "clips").string(), "--no-combine", a.string(),
                           b.string()},
                          dir);
    EXPECT_EQ(separate.status, 0) << separate.out << separate.err;
    EXPECT_EQ(files_in(dir / "clips"),
              (std::set<std::string>{"batch-a-clip-1.mp4", "batch-a-clip-2.mp4", "batch-a-clip-3.mp4", "batch-b-clip-4.mkv"}))
        << separate.out << separate.err;
    {
        std::ifstream kept(dir / "clips" / "batch-a-clip-1.mp4");
        std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "not mine");
    }
    EXPECT_NEAR(probed_duration(dir / "clips" / "batch-a-clip-2.mp4"), 6, 0.1);
    EXPECT_NEAR(probed_duration(dir / "clips" / "batch-a-clip-3.mp4"), 20, 0.1);
    EXPECT_NEAR(probed_duration(dir / "clips" / "batch-b-clip-4.mkv"), 9, 0.1);
    for (const char* line : {"[zelvane] input 1 of 2: ", "[zelvane] input 2 of 2: 50%", "[zelvane] input 2 of 2: 100%",
                             "[zelvane] processed 2 inputs, 3 clips found", "exists already, writing batch-a-clip-2.mp4 instead",
                             "[zelvane] exported 3 of 3 clips", "[zelvane] finished"})
        EXPECT_NE(separate.out.find(line), std::string::npos) << line << "\n" << separate.out;

    // A montage, combined (a's two clips join into 0-20): 20 s + 9 s, named in the folder.
    // Its parts are joined by stream copy, so they come from inputs of one container (c is
    // b as MP4).
    const fs::path c = apex_video("batch-c.mp4", 10, 6);
    fs::create_directories(dir / "montage");
    auto montage = batch({"--config", "apex-legends", "--output", (dir / "montage").string(), "--montage", a.string(),
                          c.string()},
                         dir);
    EXPECT_EQ(montage.status, 0) << montage.out << montage.err;
    auto montages = files_in(dir / "montage");
    ASSERT_EQ(montages.size(), 1u) << montage.out << montage.err;
    EXPECT_TRUE(std::regex_match(*montages.begin(), std::regex(R"(zelvane-montage-\d{4}(-\d\d){5}\.mp4)")))
        << *montages.begin();
    EXPECT_NEAR(probed_duration(dir / "montage" / *montages.begin()), 29, 0.2);

    // A timeline of b's clip, as the page writes it.
    fs::create_directories(dir / "timeline");
    auto timeline = batch({"--config", "apex-legends", "--output", (dir / "timeline").string(), "--timeline", "otio",
                           "--language=eng", b.string()},
                          dir);
    EXPECT_EQ(timeline.status, 0) << timeline.out << timeline.err;
    auto timelines = files_in(dir / "timeline");
    ASSERT_EQ(timelines.size(), 1u) << timeline.out << timeline.err;
    EXPECT_TRUE(std::regex_match(*timelines.begin(), std::regex(R"(zelvane-timeline-\d{4}(-\d\d){5}\.otio)")));
    std::ifstream otio_in(dir / "timeline" / *timelines.begin());
    json otio = json::parse(otio_in);
    const json& clips = otio["tracks"]["children"][0]["children"];
    ASSERT_EQ(clips.size(), 1u) << otio.dump(1);
    // Timed in the source's own frames: 1 s to 10 s of a 25 fps, 1280x720, 10 s video.
    EXPECT_EQ(clips[0]["source_range"]["start_time"]["rate"], 25);
    EXPECT_EQ(clips[0]["source_range"]["start_time"]["value"], 25);
    EXPECT_EQ(clips[0]["source_range"]["duration"]["value"], 225);
    const json& source = clips[0]["media_references"]["DEFAULT_MEDIA"];
    EXPECT_EQ(source["available_range"]["duration"]["value"], 250) << source.dump();
    EXPECT_EQ(source["available_image_bounds"]["max"], json({{"OTIO_SCHEMA", "V2d.1"}, {"x", 1280}, {"y", 720}}));
    EXPECT_EQ(clips[0]["markers"][0]["name"], "apex-kill");
    EXPECT_EQ(clips[0]["media_references"]["DEFAULT_MEDIA"]["target_url"], "file://" + b.string());

    // One input missing: the other's clips are still written, the status says it failed.
    fs::create_directories(dir / "missing");
    const fs::path gone = dir / "gone.mp4";
    auto missing = batch({"--config", "apex-legends", "--output", (dir / "missing").string(), gone.string(), b.string()},
                         dir);
    EXPECT_EQ(missing.status, 1) << missing.out << missing.err;
    EXPECT_EQ(files_in(dir / "missing"), std::set<std::string>{"batch-b-clip-1.mkv"}) << missing.out << missing.err;
    EXPECT_NE(missing.err.find("[zelvane] input " + gone.string() + " failed: File not found: " + gone.string()),
              std::string::npos)
        << missing.err;
    EXPECT_NE(missing.out.find("[zelvane] finished with 1 problem"), std::string::npos) << missing.out;

    // Bad usage: an unknown configuration, a missing output folder.
    auto unknown = batch({"--config", "no-such-game", "--output", dir.string(), b.string()}, dir);
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("no built-in configuration no-such-game"), std::string::npos) << unknown.err;
    auto no_folder = batch({"--config", "apex-legends", "--output", (dir / "nowhere").string(), b.string()}, dir);
    EXPECT_EQ(no_folder.status, 2);
    EXPECT_NE(no_folder.err.find("The export folder " + (dir / "nowhere").string() + " does not exist"), std::string::npos)
        << no_folder.err;
    auto language = batch({"--config", "apex-legends", "--output", dir.string(), "--language=eng/../x", b.string()}, dir);
    EXPECT_EQ(language.status, 2);
    EXPECT_NE(language.err.find("unknown or incomplete option --language=eng/../x"), std::string::npos) << language.err;
    fs::remove_all(dir);
}

// --samples-per-second is the batch's sampling rate, with or without the fast scan: 4 gives
// twice the trigger runs of 2 (the count each input's last line reports), and 2 is the
// default.
TEST(DetectTool, BatchSamplesPerSecondSetsTheSamplingRate) {
    const fs::path video = apex_video("rate.mp4", 6, 2);
    const fs::path dir = fs::temp_directory_path() / ("detect-rate-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto runs = [&](std::vector<std::string> options) -> long {
        std::vector<std::string> args{"--config", "apex-legends", "--output", dir.string(), "--timeline", "edl"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(video.string());
        auto run = batch(args, dir);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        std::smatch m;
        if (!std::regex_search(run.out, m, std::regex(R"(input 1 of 1: \d+ clips? found \((\d+) trigger runs\))"))) {
            ADD_FAILURE() << "no trigger run count in\n" << run.out;
            return -1;
        }
        return std::stol(m[1]);
    };
    for (const std::vector<std::string> fast : {std::vector<std::string>{}, {"--fast-scan"}}) {
        auto with = [&](std::vector<std::string> more) {
            more.insert(more.end(), fast.begin(), fast.end());
            return runs(more);
        };
        const long two = with({"--samples-per-second=2"});
        EXPECT_GT(two, 0);
        EXPECT_EQ(with({"--samples-per-second=4"}), 2 * two) << (fast.empty() ? "" : "fast scan");
        EXPECT_EQ(with({}), two) << (fast.empty() ? "" : "fast scan");
    }
    fs::remove_all(dir);
}

// What the user already has and what a run writes is never lost to another run into the
// same folder, a signal, a missing temporary folder or a full disk.
TEST(DetectTool, BatchExportsNeverLoseOrHalfWriteAFile) {
    const fs::path b = apex_video("batch-b.mkv", 10, 6);
    const fs::path a = apex_video("batch-a.mp4", 20, 2, 18);
    const fs::path dir = fs::temp_directory_path() / ("detect-safety-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const std::string exe = (fs::path(ZELVANE_BIN_DIR) / "zelvane-detect").string();
    auto hidden = [](const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().filename().string().starts_with(".")) names.push_back(e.path().filename().string());
        return names;
    };

    // Two batches at once into one folder: both clips are kept.
    fs::create_directories(dir / "both");
    const std::string one = "\"" + exe + "\" --config apex-legends --output \"" + (dir / "both").string() + "\" \"" +
                            b.string() + "\"";
    int status = run_process({"sh", "-c", one + " >/dev/null 2>&1 & p=$!; " + one +
                                              " >/dev/null 2>&1; s=$?; wait $p; exit $((s + $?))"},
                             (dir / "both.log").string());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(files_in(dir / "both"), (std::set<std::string>{"batch-b-clip-1.mkv", "batch-b-clip-2.mkv"}));

    // Ctrl-C in the middle of a montage: the run ends as the signal says and leaves nothing.
    fs::create_directories(dir / "signal");
    pid_t child = ::fork();
    if (child == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(exe.c_str(), exe.c_str(), "--config", "apex-legends", "--output", (dir / "signal").c_str(), "--montage",
                a.c_str(), b.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    bool interrupted = false;
    for (int i = 0; i < 30000 && !interrupted; ++i) {  // a minute at most
        if (!hidden(dir / "signal").empty()) {
            ::kill(child, SIGINT);
            interrupted = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    int wait_status = 0;
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    EXPECT_TRUE(interrupted) << "no staged file was ever seen";
    EXPECT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGINT) << wait_status;
    EXPECT_EQ(files_in(dir / "signal"), std::set<std::string>{});

    // No temporary folder: the montage needs none.
    fs::create_directories(dir / "notmp");
    auto notmp = batch({"--config", "apex-legends", "--output", (dir / "notmp").string(), "--montage", b.string()}, dir,
                       {"TMPDIR=/no/such"});
    EXPECT_EQ(notmp.status, 0) << notmp.out << notmp.err;
    EXPECT_EQ(files_in(dir / "notmp").size(), 1u) << notmp.out << notmp.err;

    // A disk that fills while the clips are written (a file size limit stands in for it):
    // the failure is reported, the status says so, and no clip is left under any name.
    for (const char* kind : {"--no-combine", "--montage"}) {
        SCOPED_TRACE(kind);
        fs::remove_all(dir / "full");
        fs::create_directories(dir / "full");
        auto full = batch({"--config", "apex-legends", "--output", (dir / "full").string(), kind, a.string()}, dir,
                          {}, 40000);
        EXPECT_EQ(full.status, 1) << full.out << full.err;
        EXPECT_NE(full.err.find("Could not write " + (dir / "full").string()), std::string::npos) << full.err;
        EXPECT_EQ(full.out.find("exported 1 of"), std::string::npos) << full.out;
        EXPECT_EQ(files_in(dir / "full"), std::set<std::string>{}) << full.out << full.err;
    }
    fs::remove_all(dir);
}

// The fast scan is on by default in the batch and off when a job description does not ask
// for it; --no-fast-scan and --fast-scan decide over both. The fixture's ELIMINATED banner
// is on its B-frames only, so only a scan that decodes B-frames reads it.
TEST(DetectTool, FastScanDefaultsAndTheOptionsThatDecideIt) {
    // A fixed I B B B P pattern from frame 0: every frame not a multiple of 4 is a B-frame.
    const std::string shown = "enable='not(eq(mod(n,4),0))'";
    const std::string draw = "drawbox=x=512:y=504:w=180:h=28:color=0x5a1a1a@1:t=fill:" + shown + ",drawtext=fontfile=" +
                             font_file() + ":text=ELIMINATED:fontsize=22:fontcolor=white:x=520:y=508:" + shown;
    const fs::path video = make_fixture(
        "fast-scan-b-frames.mp4",
        {"-f", "lavfi", "-i", "color=c=0x202428:s=1280x720:r=20:d=3", "-vf", draw, "-c:v", "libx264", "-preset", "ultrafast",
         "-pix_fmt", "yuv420p", "-x264-params", "bframes=3:b-adapt=0:b-pyramid=none:keyint=100:scenecut=0"});
    const fs::path dir = fs::temp_directory_path() / ("detect-fast-scan-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);

    json job = job_with_ai("tesseract");
    job["inputVideo"] = video.string();
    job["triggers"][0]["cropFunction"].update({{"xPercent", 38}, {"yPercent", 68}, {"widthPercent", 18}, {"heightPercent", 8}});
    job["triggers"][0]["parser"]["regex"] = "(?ims)eliminated";
    struct Case {
        std::vector<std::string> args;  // before the description's path, or the batch's
        std::optional<bool> described;  // the description's "fastScan"; nothing: a batch
        bool found;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt, false},
        {{"--no-fast-scan"}, std::nullopt, true},
        {{"--fast-scan"}, std::nullopt, false},
        {{}, false, true},
        {{}, true, false},
        {{"--no-fast-scan"}, true, true},
        {{"--fast-scan"}, false, false},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        label += c.described ? (*c.described ? "fastScan true" : "fastScan false") : "batch";
        bool found = false;
        if (c.described) {
            job["fastScan"] = *c.described;
            const fs::path description = dir / "job.json";
            std::ofstream(description) << job.dump();
            std::vector<std::string> args = c.args;
            args.push_back(description.string());
            auto run = batch(args, dir);
            ASSERT_EQ(run.status, 0) << label << "\n" << run.err;
            found = run.out.find("ELIMINATED") != std::string::npos;
        } else {
            fs::remove_all(dir / "out");
            fs::create_directories(dir / "out");
            std::vector<std::string> args = {"--config", "apex-legends", "--output", (dir / "out").string()};
            args.insert(args.end(), c.args.begin(), c.args.end());
            args.push_back(video.string());
            auto run = batch(args, dir);
            ASSERT_EQ(run.status, 0) << label << "\n" << run.out << run.err;
            found = run.out.find("1 inputs, 1 clips found") != std::string::npos;
            EXPECT_TRUE(found || run.out.find("1 inputs, 0 clips found") != std::string::npos) << label << "\n" << run.out;
        }
        EXPECT_EQ(found, c.found) << label;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace zelvane::testing
