// Job control with the real FFmpeg, Tesseract and (when installed) TensorFlow.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "app/jobs.hpp"
#include "platform/http/server.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/recording_sink.hpp"

namespace zelvane::app {
namespace {

using nlohmann::json;
using testing::processes_mentioning;
using testing::RecordingSink;

json ocr_trigger(const std::string& id, double x, double y, double w, double h) {
    return {{"id", id}, {"ai", "tesseract"}, {"modelDir", ""}, {"matchesRequired", 1},
            {"cropFunction", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}, {"xPercent", x},
                              {"yPercent", y}, {"widthPercent", w}, {"heightPercent", h}}},
            {"filters", json::array({{{"r", 255}, {"g", 255}, {"b", 255}, {"threshold", 18}}})},
            {"parser", {{"_type", "regex"}, {"regex", "(?ims)kill"}}},
            {"children", json::array()}, {"debug", false}};
}

json classifier_trigger(const std::string& id, const std::string& model_dir, double x, double y, double w, double h) {
    auto t = ocr_trigger(id, x, y, w, h);
    t["ai"] = "tensorflow";
    t["modelDir"] = model_dir;
    t["filters"] = json::array();
    return t;
}

json job(const std::string& input, json triggers) {
    return {{"inputVideo", input}, {"outputFolder", ""}, {"videoWidth", 0}, {"videoHeight", 0},
            {"samplesPerSecond", 2}, {"triggers", std::move(triggers)}, {"saveScreenshots", false}};
}

Config decode(const json& doc) {
    auto config = decode_config(doc);
    EXPECT_TRUE(config) << (config ? "" : config.error().message());
    return config ? *config : Config{};
}

// Runs a job to its end; the returned sink holds every event it emitted.
struct Finished {
    std::shared_ptr<RecordingSink> sink;
    std::string stdout_text;
};

JobEnvironment test_env(std::thread* worker) {
    auto env = JobEnvironment::defaults();
    env.ffmpeg_exe = testing::ffmpeg_exe();
    env.on_worker = [worker](std::thread t) { *worker = std::move(t); };
    return env;
}

Finished run_to_end(const json& doc) {
    Finished out{std::make_shared<RecordingSink>(), {}};
    PipelineState state;
    std::thread worker;
    ::testing::internal::CaptureStdout();
    auto started = start_job(decode(doc), state, out.sink, test_env(&worker));
    if (started) worker.join();
    out.stdout_text = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    return out;
}

std::vector<json> payloads(const RecordingSink& sink, const std::string& event) {
    std::vector<json> out;
    for (const auto& d : sink.deliveries())
        if (d.event == event) out.push_back(d.payload);
    return out;
}

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A job run by the headless detector in a process of its own, with `env` (NAME=value)
// added to its environment: the names of the events it emitted, in order, and everything
// else it printed.
struct DetectorRun {
    int status = -1;
    std::vector<std::string> events;
    std::string console;
};

DetectorRun run_detector(const json& doc, const std::string& env) {
    const auto base = testing::fixture_dir() / ("detector-" + std::to_string(getpid()));
    const std::string job_file = base.string() + ".json", log_file = base.string() + ".log";
    std::ofstream(job_file) << doc.dump();
    DetectorRun run;
    // Its JSON lines and its diagnostics go to one file, in the order they were written.
    run.status = testing::run_process({"env", env, std::string(ZELVANE_BIN_DIR) + "/zelvane-detect", job_file}, log_file);
    std::ifstream in(log_file);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("{\"event\":")) {
            run.events.push_back(json::parse(line)["event"]);
        } else {
            run.console += line + "\n";
        }
    }
    std::filesystem::remove(job_file);
    std::filesystem::remove(log_file);
    return run;
}

// A job whose trigger thread still had a long queue when FFmpeg's output ended: all of its
// detections reach the page before "done", and the thread was told to stop while it was
// still working (its stop line comes before its exit).
void expect_done_after_every_detection(const std::vector<std::string>& events, const std::string& console,
                                       size_t detections, const std::string& stopped_line) {
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "done");
    EXPECT_EQ(std::count(events.begin(), events.end(), "done"), 1);
    EXPECT_EQ(size_t(std::count(events.begin(), events.end(), "trigger-run")), detections);
    auto stopped = console.find(stopped_line);
    auto exiting = console.find("[trigger_thread] Exiting.");
    ASSERT_NE(stopped, std::string::npos) << "no line \"" << stopped_line << "\"";
    EXPECT_LT(stopped, exiting);
}

TEST(JobControl, OcrJobReportsEveryFrameThenDone) {
    auto video = testing::banner_video();
    auto done = run_to_end(job(video, {ocr_trigger("kill", 0, 0, 60, 40), ocr_trigger("corner", 80, 80, 15, 15)}));
    auto deliveries = done.sink->deliveries();
    ASSERT_FALSE(deliveries.empty());
    EXPECT_EQ(deliveries.back().event, "done");
    EXPECT_TRUE(deliveries.back().payload.is_null());
    EXPECT_EQ(payloads(*done.sink, "done").size(), 1u);

    auto durations = payloads(*done.sink, "duration");
    ASSERT_EQ(durations.size(), 1u);
    EXPECT_DOUBLE_EQ(durations[0].get<double>(), 6.0);
    EXPECT_FALSE(payloads(*done.sink, "speed").empty());

    auto runs = payloads(*done.sink, "trigger-run");
    ASSERT_EQ(runs.size(), 24u);  // 12 sampled frames x 2 triggers
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto& run = runs[i];
        // One thread serves both triggers: frame by frame, in the order of the job.
        uint64_t frame = i / 2;
        EXPECT_EQ(run.dump().substr(0, 12), R"({"frameNum":)");  // keys in their fixed order
        EXPECT_EQ(run["frameNum"], frame);
        EXPECT_DOUBLE_EQ(run["timestamp"].get<double>(), static_cast<double>(frame) / 2);
        EXPECT_TRUE(run["stats"].is_null());
        EXPECT_EQ(run["triggerId"], i % 2 == 0 ? "kill" : "corner");
        bool banner = run["triggerId"] == "kill" && frame >= 6 && frame <= 8;
        if (banner) {
            EXPECT_NE(run["value"].get<std::string>().find("KILL"), std::string::npos) << run.dump();
        } else {
            EXPECT_EQ(run["value"], "") << run.dump();
        }
    }
    EXPECT_EQ(count(done.stdout_text, "Crop function: Crop { left_percent: 0.0, top_percent: 0.0, "
                                      "width_percent: 60.0, height_percent: 40.0 }"), 1u);
    EXPECT_EQ(count(done.stdout_text, "[tesseract] using datapath"), 1u);
    EXPECT_EQ(count(done.stdout_text, "[trigger_thread] Listening"), 1u);
    EXPECT_NE(done.stdout_text.find("[main] Stopped tesseract thread\n"), std::string::npos);
    EXPECT_NE(done.stdout_text.find("[main] Job complete.\n"), std::string::npos);
}

// The job's "samplesPerSecond" is the pipeline's sampling rate, with or without the fast
// scan: 4 gives twice the trigger runs of 2, at quarter-second timestamps; a missing rate
// is 2. A rate FFmpeg could not sample at refuses the job before anything starts.
TEST(JobControl, SamplesPerSecondSetsTheSamplingRate) {
    const auto video = testing::banner_video();  // 6 s
    struct Case {
        json rate;  // null: the field left out
        bool fast;
        size_t runs;
    };
    const Case cases[] = {{2, false, 12}, {4, false, 24}, {nullptr, false, 12}, {2, true, 12}, {4, true, 24}};
    for (const auto& c : cases) {
        json doc = job(video, {ocr_trigger("kill", 0, 0, 60, 40)});
        if (c.rate.is_null()) doc.erase("samplesPerSecond");
        else doc["samplesPerSecond"] = c.rate;
        doc["fastScan"] = c.fast;
        auto done = run_to_end(doc);
        auto runs = payloads(*done.sink, "trigger-run");
        ASSERT_EQ(runs.size(), c.runs) << doc["samplesPerSecond"] << (c.fast ? " fast" : "");
        const double rate = c.runs / 6.0;
        for (size_t i = 0; i < runs.size(); ++i)
            EXPECT_DOUBLE_EQ(runs[i]["timestamp"].get<double>(), static_cast<double>(i) / rate) << runs[i].dump();
    }
    for (double bad : {0.0, -0.5, 1001.0}) {
        json doc = job(video, {ocr_trigger("kill", 0, 0, 60, 40)});
        doc["samplesPerSecond"] = bad;
        PipelineState state;
        auto sink = std::make_shared<RecordingSink>();
        ::testing::internal::CaptureStdout();
        auto started = start_job(decode(doc), state, sink, JobEnvironment::defaults());
        ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(started) << bad;
        EXPECT_EQ(started.error().message().rfind("samplesPerSecond: ", 0), 0u) << started.error().message();
        EXPECT_FALSE(state.stdin.has_value());
        EXPECT_TRUE(sink->deliveries().empty());
    }
}

// The job description's language reaches the engine: a copy of the English data under
// another code, alone in its directory, reads the banner. A language whose data is
// neither there nor downloadable refuses the job, naming the language.
TEST(JobControl, JobRecognisesInItsOwnLanguageOrFailsNamingIt) {
    const auto dir = testing::fixture_dir() / ("language-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(tessdata_dir("eng") / "eng.traineddata", dir / "eng_copy.traineddata");
    std::vector<std::string> asked;
    auto run = [&](const std::string& language, std::thread& worker, std::shared_ptr<RecordingSink> sink, std::string& out) {
        auto doc = job(testing::banner_video(), {ocr_trigger("kill", 0, 0, 60, 40)});
        doc["language"] = language;
        auto env = test_env(&worker);
        env.tessdata_dir = [&](std::string_view l) {
            asked.emplace_back(l);
            return dir;
        };
        PipelineState state;
        ::testing::internal::CaptureStdout();
        auto started = start_job(decode(doc), state, sink, env);
        if (started) worker.join();
        out = ::testing::internal::GetCapturedStdout();
        return started;
    };

    {
        std::thread worker;
        auto sink = std::make_shared<RecordingSink>();
        std::string out;
        auto started = run("eng_copy", worker, sink, out);
        ASSERT_TRUE(started) << started.error().message();
        EXPECT_NE(out.find("[tesseract] using language eng_copy\n[tesseract] found traineddata\n"), std::string::npos)
            << out;
        std::set<uint64_t> read;
        for (const auto& r : payloads(*sink, "trigger-run"))
            if (r["value"].get<std::string>().find("KILL") != std::string::npos) read.insert(r["frameNum"].get<uint64_t>());
        EXPECT_EQ(read, (std::set<uint64_t>{6, 7, 8}));
        EXPECT_EQ(payloads(*sink, "done").size(), 1u);
    }
    {
        const char* before = std::getenv("ZELVANE_TESSDATA_BASE_URL");
        const std::string saved = before ? before : "";
        ::setenv("ZELVANE_TESSDATA_BASE_URL", "http://127.0.0.1:9", 1);  // nothing listens there
        std::thread worker;
        auto sink = std::make_shared<RecordingSink>();
        std::string out;
        auto started = run("zz_missing", worker, sink, out);
        if (before) ::setenv("ZELVANE_TESSDATA_BASE_URL", saved.c_str(), 1); else ::unsetenv("ZELVANE_TESSDATA_BASE_URL");
        ASSERT_FALSE(started);
        EXPECT_TRUE(started.error().message().starts_with("text recognition language \"zz_missing\" is not available: "))
            << started.error().message();
        EXPECT_TRUE(sink->deliveries().empty());
        EXPECT_FALSE(std::filesystem::exists(dir / "zz_missing.traineddata"));
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"eng_copy", "zz_missing"}));
    std::filesystem::remove_all(dir);
}

TEST(JobControl, DoneWaitsForDetectionsStillQueued) {
    // OCR is far slower than decoding this small video, so when FFmpeg's output ends the
    // trigger thread still has a long queue; none of its detections may follow "done".
    auto video = testing::make_fixture("long-banner.mp4",
        {"-f", "lavfi", "-i", "color=c=black:s=320x240:r=10:d=40", "-vf",
         "drawtext=fontfile=" + testing::font_file() + ":text=KILL:fontsize=48:fontcolor=white:x=20:y=20",
         "-c:v", "libx264", "-pix_fmt", "yuv420p"});
    auto done = run_to_end(job(video, {ocr_trigger("a", 0, 0, 60, 40), ocr_trigger("b", 0, 0, 99, 99),
                                       ocr_trigger("c", 10, 10, 50, 50)}));
    {
        SCOPED_TRACE("OCR job");
        std::vector<std::string> events;
        for (const auto& d : done.sink->deliveries()) events.push_back(d.event);
        expect_done_after_every_detection(events, done.stdout_text, 80u * 3, "[main] Stopped tesseract thread");
    }

    // The classifier thread likewise, with no TensorFlow needed: a stand-in library
    // (tests/tensorflow/stand_in.cpp) whose model takes 20 ms a frame. A process loads one
    // TensorFlow library for good, so this job runs in the headless detector.
    const auto model = testing::fixture_dir() / ("stand-in-model-" + std::to_string(getpid()));
    std::filesystem::create_directories(model);
    std::ofstream(model / "stand-in-model") << "20\n";
    auto detector = run_detector(job(video, {classifier_trigger("left", model.string(), 0, 0, 50, 100),
                                             classifier_trigger("right", model.string(), 50, 0, 50, 100)}),
                                 std::string("ZELVANE_TENSORFLOW_LIB=") + ZELVANE_TF_STAND_IN);
    SCOPED_TRACE("classifier job (stand-in)");
    EXPECT_EQ(detector.status, 0) << detector.console;
    EXPECT_EQ(count(detector.console, "[tensorflow] finished test run"), 2u) << detector.console;
    expect_done_after_every_detection(detector.events, detector.console, 80u * 2, "[main] Stopped tensorflow thread");
    std::filesystem::remove_all(model);
}

TEST(JobControl, RefusedJobsLeaveNoTraceAndKeepTheRunningJob) {
    auto video = testing::banner_video();
    auto without_filters = ocr_trigger("x", 0, 0, 50, 50);
    without_filters["filters"] = json::array();
    auto screenshot = ocr_trigger("s", 0, 0, 50, 50);
    screenshot["ai"] = "screenshot";
    auto capital = ocr_trigger("t", 0, 0, 50, 50);
    capital["ai"] = "Tesseract";
    struct Case {
        json doc;
        std::string ffmpeg;
        std::string message;
    };
    const Case cases[] = {
        {job(video, {screenshot}), "", "screenshot triggers are no longer supported"},
        {job(video, {capital}), "", "unknown ai type: Tesseract"},
        {job(video, {without_filters}), "", "OCR trigger \"x\" has no colour filter: \"filters\" must not be empty"},
        {job(video, json::array()), "/nonexistent/ffmpeg", "No such file or directory"},
    };

    // A running job whose FFmpeg waits on its standard input's quit request.
    PipelineState state;
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    close(pipes[0]);
    state.stdin.emplace(platform::UniqueFd(pipes[1]));

    for (const auto& c : cases) {
        auto sink = std::make_shared<RecordingSink>();
        auto env = JobEnvironment::defaults();
        env.ffmpeg_exe = c.ffmpeg.empty() ? testing::ffmpeg_exe() : c.ffmpeg;
        ::testing::internal::CaptureStdout();
        auto started = start_job(decode(c.doc), state, sink, env);
        auto out = ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message(), c.message);
        EXPECT_TRUE(sink->deliveries().empty());
        EXPECT_NE(out.find("[main] a previous job will be replaced"), std::string::npos);
        ASSERT_TRUE(state.stdin);
        EXPECT_TRUE(state.stdin->is_open());
    }
}

TEST(JobControl, StopRules) {
    signal(SIGPIPE, SIG_IGN);
    PipelineState state;
    {
        auto stopped = stop_job(state);
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().message(), "no job running");
    }

    // A long job slowed down by OCR: the stop request ends it early with one "done".
    auto video = testing::make_fixture("long-black.mp4", {"-f", "lavfi", "-i", "color=c=black:s=160x120:r=5:d=300",
                                                          "-c:v", "libx264", "-pix_fmt", "yuv420p"});
    auto sink = std::make_shared<RecordingSink>();
    std::thread worker;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(start_job(decode(job(video, {ocr_trigger("a", 0, 0, 90, 90)})), state, sink, test_env(&worker)));
    auto stopped = stop_job(state);
    worker.join();
    auto out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_NE(out.find("[main] Received stop command 🛑\n"), std::string::npos);
    EXPECT_NE(out.find("[main] Stopped.\n"), std::string::npos);
    EXPECT_FALSE(state.stdin);
    EXPECT_EQ(payloads(*sink, "done").size(), 1u);
    EXPECT_LT(payloads(*sink, "trigger-run").size(), 600u);
    EXPECT_EQ(sink->deliveries().back().event, "done");
    EXPECT_EQ(stop_job(state).error().message(), "no job running");

    // A job that ended by itself keeps its handle: stopping it meets the broken pipe, and
    // the next start replaces it.
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(start_job(decode(job(testing::banner_video(), json::array())), state, sink, test_env(&worker)));
    worker.join();
    auto broken = stop_job(state);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "Broken pipe");
    EXPECT_TRUE(state.stdin);
    ASSERT_TRUE(start_job(decode(job(testing::banner_video(), json::array())), state, sink, test_env(&worker)));
    worker.join();
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(out, "[main] a previous job will be replaced"), 1u);
}

TEST(JobControl, InputThatCannotBeOpenedEndsWithoutDone) {
    auto sink = std::make_shared<RecordingSink>();
    PipelineState state;
    std::thread worker;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(start_job(decode(job("/nonexistent/input.mp4", {ocr_trigger("a", 0, 0, 50, 50)})), state, sink,
                          test_env(&worker)));
    worker.join();
    ::testing::internal::GetCapturedStdout();
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ffmpeg] file:/nonexistent/input.mp4: No such file or directory"), std::string::npos) << err;
    EXPECT_TRUE(payloads(*sink, "done").empty());
    EXPECT_TRUE(payloads(*sink, "trigger-run").empty());
    // The page hears that this input failed, with FFmpeg's reason.
    auto failed = payloads(*sink, "job-failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0]["message"].get<std::string>().find("No such file or directory"), std::string::npos) << failed[0];
}

TEST(JobControl, InputsNoJobMayReadAreRefusedBeforeFfmpegStarts) {
    const std::string video = testing::banner_video().string();
    struct Case {
        std::string input;
        std::string message;
    };
    const Case cases[] = {
        {"banner.mp4", "inputVideo: Not an absolute file path: banner.mp4"},
        {"concat:" + video + "|" + video, "inputVideo: Not an absolute file path: concat:" + video + "|" + video},
        {"subfile,,start,0,end,10,,:" + video, "inputVideo: Not an absolute file path: subfile,,start,0,end,10,,:" + video},
        {"file:" + video, "inputVideo: Not an absolute file path: file:" + video},
        {"ftp://127.0.0.1/a.mp4", "inputVideo: Not an absolute file path: ftp://127.0.0.1/a.mp4"},
        {video + std::string(1, '\0') + ".txt", "inputVideo: Not a valid path: it holds a NUL byte"},
        {"/dev/zero", "inputVideo: Not a regular file: /dev/zero"},
        {testing::fixture_dir().string(), "inputVideo: Not a regular file: " + testing::fixture_dir().string()},
    };
    for (const auto& c : cases) {
        auto sink = std::make_shared<RecordingSink>();
        PipelineState state;
        std::thread worker;
        ::testing::internal::CaptureStdout();
        auto started = start_job(decode(job(c.input, json::array())), state, sink, test_env(&worker));
        ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(started) << c.input;
        EXPECT_EQ(started.error().message(), c.message);
        EXPECT_FALSE(worker.joinable());
        EXPECT_TRUE(sink->deliveries().empty());
    }
}

TEST(JobControl, APlaylistOverHttpIsReadButNeverTheLocalFilesItNames) {
    // A web input's protocol whitelist must let through all that a playlist and its
    // segments need, and nothing local.
    const auto segment = testing::make_fixture(
        "banner.ts", {"-i", testing::banner_video().string(), "-c", "copy", "-f", "mpegts"});
    std::string bytes;
    {
        std::ifstream in(segment, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto playlist = [](const std::string& uri) {
        return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:6.0,\n" + uri +
               "\n#EXT-X-ENDLIST\n";
    };
    platform::http::Server server([&](const platform::http::Request& r) {
        platform::http::Response answer;
        if (r.url == "/remote.m3u8" || r.url == "/local.m3u8") {
            answer.headers = {{"Content-Type", "application/vnd.apple.mpegurl"}};
            answer.body = playlist(r.url == "/remote.m3u8" ? "segment.ts" : "file://" + segment.string());
        } else if (r.url == "/segment.ts") {
            answer.headers = {{"Content-Type", "video/mp2t"}};
            answer.body = bytes;
        } else {
            answer.status = 404;
        }
        return answer;
    });
    auto port = server.bind("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error();
    std::thread serving([&] { server.run(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(*port);
    for (const auto& [name, readings] : {std::pair{"/remote.m3u8", 12u}, std::pair{"/local.m3u8", 0u}}) {
        SCOPED_TRACE(name);
        auto sink = std::make_shared<RecordingSink>();
        PipelineState state;
        std::thread worker;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        auto started = start_job(decode(job(base + name, {ocr_trigger("kill", 0, 0, 60, 40)})), state, sink,
                                 test_env(&worker));
        if (started) worker.join();
        ::testing::internal::GetCapturedStdout();
        auto err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(started) << started.error().message();
        EXPECT_EQ(payloads(*sink, "trigger-run").size(), readings) << err;
        if (readings == 0) EXPECT_NE(err.find("not on whitelist"), std::string::npos) << err;
    }
    server.stop();
    serving.join();
}

TEST(JobControl, LineBreaksInTheInputNameKeepItsDuration) {
    // FFmpeg writes the name as it is inside its report: the report still belongs to the
    // input, and a name that reads like a report line is only a name.
    for (const std::string name : {"line\nbreak.mp4", "fake\n  Duration: 00:00:24.00, start: 0.000000\nname.mp4"}) {
        SCOPED_TRACE(name);
        auto link = testing::fixture_dir() / ("job-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::remove(link);
        std::filesystem::create_symlink(testing::banner_video(), link);
        auto done = run_to_end(job(link.string(), json::array()));
        std::filesystem::remove(link);
        auto durations = payloads(*done.sink, "duration");
        ASSERT_EQ(durations.size(), 1u);
        EXPECT_DOUBLE_EQ(durations[0].get<double>(), 6.0);
        EXPECT_EQ(payloads(*done.sink, "done").size(), 1u);
    }
}

TEST(JobControl, InputThatIsNotAVideoFailsAndAGoodOneDoesNot) {
    auto text = testing::fixture_dir() / "not-a-video.mp4";
    { std::ofstream(text) << "this is a text file, not a video\n"; }
    for (const auto& [input, fails] : {std::pair{text.string(), true}, std::pair{testing::banner_video().string(), false}}) {
        auto sink = std::make_shared<RecordingSink>();
        PipelineState state;
        std::thread worker;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(start_job(decode(job(input, json::array())), state, sink, test_env(&worker)));
        worker.join();
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(payloads(*sink, "job-failed").size(), fails ? 1u : 0u) << input;
        EXPECT_EQ(payloads(*sink, "done").size(), fails ? 0u : 1u) << input;
    }
}

TEST(JobControl, LogLinesReachTheTerminalWindowOnly) {
    auto sink = std::make_shared<RecordingSink>(std::set<std::string>{"main", "terminal"});
    PipelineState state;
    std::thread worker;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(start_job(decode(job(testing::banner_video(), json::array())), state, sink, test_env(&worker)));
    worker.join();
    ::testing::internal::GetCapturedStdout();
    auto lines = sink->terminal_lines();
    ASSERT_FALSE(lines.empty());
    // FFmpeg's lines keep their level tag (the terminal colours lines by it); the stream
    // mapping is logged as its text.
    EXPECT_TRUE(lines.front().starts_with("[info] ffmpeg version ")) << lines.front();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Stream mapping:"), lines.end());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](auto& l) { return l.starts_with("[info]   Duration: 00:00:06.00"); }));
}

// A five-minute input with text on every frame: a job with one OCR trigger reads it far
// more slowly than FFmpeg decodes it, so FFmpeg is still running (waiting on its full
// output pipe) while the first seconds are recognized.
std::filesystem::path long_text_video() {
    return testing::make_fixture("long-text.mp4",
        {"-f", "lavfi", "-i", "color=c=black:s=320x240:r=5:d=300", "-vf",
         "drawtext=fontfile=" + testing::font_file() + ":text=KILL:fontsize=48:fontcolor=white:x=20:y=20",
         "-c:v", "libx264", "-pix_fmt", "yuv420p"});
}

// A 20-second Matroska file (a moving test pattern).
std::filesystem::path whole_mkv() {
    return testing::make_fixture("whole.mkv", {"-f", "lavfi", "-i", "testsrc=s=320x240:r=25:d=20", "-c:v", "libx264",
                                               "-pix_fmt", "yuv420p"});
}

TEST(JobControl, FfmpegEndedBySignalFailsTheJobButAStopIsNormal) {
    signal(SIGPIPE, SIG_IGN);
    // A name of this test's own, so that only its own FFmpeg is found and ended.
    auto video = testing::fixture_dir() / ("job-control-" + std::to_string(::getpid()) + ".mp4");
    std::filesystem::remove(video);
    std::filesystem::create_symlink(long_text_video(), video);
    enum class End { Kill, Terminate, UserStop };
    for (End end : {End::Kill, End::Terminate, End::UserStop}) {
        SCOPED_TRACE(static_cast<int>(end));
        auto sink = std::make_shared<RecordingSink>();
        PipelineState state;
        std::thread worker;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(start_job(decode(job(video.string(), {ocr_trigger("kill", 0, 0, 60, 40)})), state, sink,
                              test_env(&worker)));
        // Three seconds into the input (frame 6), end FFmpeg the way this case asks.
        for (int i = 0; i < 600; ++i) {
            auto runs = payloads(*sink, "trigger-run");
            if (!runs.empty() && runs.back()["frameNum"].get<uint64_t>() >= 6) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        auto pids = processes_mentioning(video.string());
        if (end == End::UserStop) {
            EXPECT_TRUE(stop_job(state));
        } else {
            EXPECT_EQ(pids.size(), 1u);
            for (pid_t pid : pids) ::kill(pid, end == End::Kill ? SIGKILL : SIGTERM);
        }
        worker.join();
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();

        auto runs = payloads(*sink, "trigger-run");
        EXPECT_LT(runs.size(), 600u) << "FFmpeg was ended early";
        auto deliveries = sink->deliveries();
        ASSERT_FALSE(deliveries.empty());
        if (end == End::UserStop) {
            EXPECT_EQ(deliveries.back().event, "done");
            EXPECT_TRUE(payloads(*sink, "job-failed").empty());
            continue;
        }
        // The input was not read to its end: no "done", one "job-failed" with the reason,
        // after every detection of the frames FFmpeg did deliver.
        EXPECT_TRUE(payloads(*sink, "done").empty());
        auto failed = payloads(*sink, "job-failed");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(deliveries.back().event, "job-failed");
        std::string message = failed[0]["message"].get<std::string>();
        EXPECT_NE(message.find(end == End::Kill ? "FFmpeg was killed by signal 9" : "FFmpeg exited with status 255"),
                  std::string::npos) << message;
        EXPECT_NE(message.find("before the end of " + video.string()), std::string::npos) << message;
    }
    std::filesystem::remove(video);
}

TEST(JobControl, StalledInputFailsAfterTheLimitWithoutProgress) {
    // FFmpeg opening a named pipe that nobody writes waits for ever (and ignores SIGTERM
    // while it does); one that was fed half a file and then left open waits for more data
    // after decoding what it got.
    auto fifo = testing::fixture_dir() / ("stall-" + std::to_string(::getpid()) + ".fifo");
    (void)whole_mkv();
    for (bool fed : {false, true}) {
        SCOPED_TRACE(fed);
        std::filesystem::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        auto sink = std::make_shared<RecordingSink>();
        PipelineState state;
        std::thread worker;
        auto env = test_env(&worker);
        env.stall_limit = std::chrono::milliseconds(1500);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(start_job(decode(job(fifo.string(), json::array())), state, sink, env));
        int writer = -1;
        if (fed) {
            writer = ::open(fifo.c_str(), O_WRONLY);  // waits for FFmpeg to open its end
            ASSERT_GE(writer, 0);
            std::ifstream in(whole_mkv(), std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            ASSERT_EQ(::write(writer, bytes.data(), bytes.size() / 2), static_cast<ssize_t>(bytes.size() / 2));
        }
        auto started = std::chrono::steady_clock::now();
        worker.join();
        auto waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (writer >= 0) ::close(writer);
        ::testing::internal::GetCapturedStdout();
        auto err = ::testing::internal::GetCapturedStderr();
        std::printf("stalled input (%s) failed %.1f s after start\n", fed ? "fed half a file" : "never written", waited);

        EXPECT_TRUE(payloads(*sink, "done").empty());
        auto failed = payloads(*sink, "job-failed");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0]["message"], "No progress reading " + fifo.string() +
                                            " for 1.5 s: the input stalled and FFmpeg was stopped");
        EXPECT_TRUE(processes_mentioning(fifo.string()).empty()) << "FFmpeg is gone";
    }
    std::filesystem::remove(fifo);
}

TEST(JobControl, DamagedInputEndsWithAWarningNamingIt) {
    // A Matroska file cut in the middle: FFmpeg decodes what is there, reports the damage
    // with an error line and exits successfully.
    auto whole = whole_mkv();
    auto cut = testing::fixture_dir() / "cut-in-half.mkv";
    {
        std::ifstream in(whole, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    for (const auto& [input, damaged] : {std::pair{cut, true}, std::pair{whole, false}}) {
        auto sink = std::make_shared<RecordingSink>(std::set<std::string>{"main", "terminal"});
        PipelineState state;
        std::thread worker;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(start_job(decode(job(input.string(), json::array())), state, sink, test_env(&worker)));
        worker.join();
        ::testing::internal::GetCapturedStdout();
        auto err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(sink->deliveries().back().event, "done") << input;
        const std::string warning = "[main] Warning: FFmpeg reported damaged data in " + input.string() + ": ";
        auto lines = sink->terminal_lines();
        bool logged = std::any_of(lines.begin(), lines.end(), [&](auto& l) { return l.starts_with(warning); });
        if (damaged) {
            EXPECT_NE(err.find(warning), std::string::npos) << err;
            EXPECT_NE(err.find("File ended prematurely"), std::string::npos) << err;
            EXPECT_TRUE(logged) << "the terminal window shows the warning too";
        } else {
            EXPECT_EQ(err.find("[main] Warning"), std::string::npos) << err;
            EXPECT_FALSE(logged);
        }
    }
}

// Classifier jobs need the TensorFlow library and the generated test models.
std::filesystem::path tf_models() {
    const char* dir = std::getenv("ZELVANE_TF_MODELS");
    return dir ? dir : "";
}

TEST(JobControl, ClassifierJobReportsClassAndConfidence) {
    auto models = tf_models();
    if (models.empty() || !std::filesystem::exists(models / "colour"))
        GTEST_SKIP() << "TensorFlow test models not installed (scripts/setup-tensorflow.sh)";
    // Blue frames with a red square in the top-left quarter.
    auto video = testing::make_fixture("red-on-blue.mp4",
        {"-f", "lavfi", "-i", "color=c=blue:s=320x240:r=10:d=2", "-vf", "drawbox=x=0:y=0:w=160:h=120:color=red:t=fill",
         "-c:v", "libx264", "-pix_fmt", "yuv444p", "-qp", "0"});
    auto classifier = [&](const std::string& id, double x, double y, double w, double h) {
        return classifier_trigger(id, (models / "colour").string(), x, y, w, h);
    };
    auto done = run_to_end(job(video, {classifier("red", 0, 0, 50, 50), classifier("blue", 50, 50, 50, 50)}));
    EXPECT_EQ(done.stdout_text.find("[tesseract]"), std::string::npos) << "a classifier-only job starts no OCR";
    EXPECT_EQ(count(done.stdout_text, "Crop function: "), 2u);
    EXPECT_EQ(count(done.stdout_text, "[tensorflow] finished test run"), 2u);
    auto runs = payloads(*done.sink, "trigger-run");
    ASSERT_EQ(runs.size(), 8u);  // 4 frames x 2 triggers
    for (const auto& run : runs) {
        EXPECT_EQ(run.dump().substr(0, 14), R"({"confidence":)");
        EXPECT_EQ(run["value"], run["triggerId"] == "red" ? 0 : 2) << run.dump();
        EXPECT_GT(run["confidence"].get<double>(), 0.9);
    }
    EXPECT_EQ(done.sink->deliveries().back().event, "done");

    // A model that cannot be loaded refuses the job with TensorFlow's reason.
    auto broken = classifier("x", 0, 0, 50, 50);
    broken["modelDir"] = (models / "does-not-exist").string();
    PipelineState state;
    ::testing::internal::CaptureStdout();
    auto started = start_job(decode(job(video, {broken})), state, std::make_shared<RecordingSink>());
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().message().starts_with("Unable to initialize tensorflow trigger: ")) << started.error().message();
}

}  // namespace
}  // namespace zelvane::app

namespace zelvane::app {
namespace {

// A text trigger's readings say whether they matched its pattern, as the page would match
// them; a pattern that would backtrack without end answers false instead of holding the
// recognition thread.
TEST(JobControl, TextReadingsSayWhetherTheyMatchedThePattern) {
    struct Case {
        const char* name;
        ParseFunction parser;
        std::string text;
        json matched;  // null: no answer in the event
    };
    const Case cases[] = {
        {"a match", {"regex", "(?ims)kill"}, "2 KILLS", true},
        {"no match", {"regex", "(?ims)kill"}, "ASSIST", false},
        {"multi-line", {"regex", "(?ims)^eliminated$"}, "x\nEliminated\n", true},
        {"endless backtracking", {"regex", "(?ims)(a+)+$"}, std::string(4000, 'a') + "b", false},
        {"no pattern", {"none", ""}, "KILL", nullptr},
        {"empty pattern", {"regex", ""}, "KILL", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sink = std::make_shared<testing::RecordingSink>();
        // A plain reading never carries "robust"; a robust one carries it as true.
        convert_tesseract("t", sink, c.parser)(TesseractResult{12.5, 25, c.text});
        convert_tesseract("t", sink, c.parser)(TesseractResult{12.5, 25, c.text, true});
        auto runs = payloads(*sink, "trigger-run");
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_FALSE(runs[0].contains("robust")) << runs[0].dump();
        EXPECT_EQ(runs[1]["robust"], true) << runs[1].dump();
        runs[1].erase("robust");
        EXPECT_EQ(runs[0], runs[1]);
        EXPECT_EQ(runs[0]["value"], c.text);
        EXPECT_EQ(runs[0]["triggerId"], "t");
        if (c.matched.is_null())
            EXPECT_FALSE(runs[0].contains("matched")) << runs[0].dump();
        else
            EXPECT_EQ(runs[0]["matched"], c.matched) << runs[0].dump();
    }
}

}  // namespace
}  // namespace zelvane::app
