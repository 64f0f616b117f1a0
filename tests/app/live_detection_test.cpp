// The live detection on the real capture: a virtual X display painted by the test suite's
// X client with an ELIMINATED banner now and then, the capture's own FFmpeg sampling its
// frames, a text trigger over the banner's region. Its readings come as "trigger-run"
// events marked live, the matches at capture-clock times inside the banners; replacing
// it, stopping the capture and a killed capture FFmpeg each end it with one clear event,
// its threads ended and no FFmpeg left behind.
#include "app/capture/live_detection.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/config.hpp"
#include "platform/process/child.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/support/webdriver.hpp"

namespace zelvane::app::capture {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::RecordingSink;

template <class F>
bool eventually(F done, double seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// The region the drawer paints its banner into, read as white text.
Config banner_job() {
    json trigger = {{"id", "elim"}, {"ai", "tesseract"}, {"modelDir", ""}, {"matchesRequired", 1},
                    {"cropFunction", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}, {"xPercent", 40},
                                      {"yPercent", 70}, {"widthPercent", 15}, {"heightPercent", 4}}},
                    {"filters", json::array({{{"r", 255}, {"g", 255}, {"b", 255}, {"threshold", 42}}})},
                    {"parser", {{"_type", "regex"}, {"regex", "(?ims)EL[I1l]M[I1l]NATED"}}},
                    {"children", json::array()}, {"debug", false}};
    json doc = {{"inputVideo", ""}, {"outputFolder", ""}, {"videoWidth", 0}, {"videoHeight", 0},
                {"samplesPerSecond", 2}, {"triggers", json::array({trigger})}, {"saveScreenshots", false}};
    auto config = decode_config(doc);
    EXPECT_TRUE(config) << (config ? "" : config.error().message());
    return config ? *config : Config{};
}

std::vector<json> events_named(const RecordingSink& sink, const std::string& name) {
    std::vector<json> out;
    for (const auto& d : sink.deliveries())
        if (d.event == name) out.push_back(d.payload);
    return out;
}

// The banners the drawer showed, as [on, off] on the capture clock.
std::vector<std::pair<double, double>> banners(const fs::path& log, int64_t epoch_ms) {
    std::vector<std::pair<double, double>> out;
    std::ifstream in(log);
    std::string kind;
    long long ms = 0, on = -1;
    while (in >> kind >> ms) {
        if (kind == "on") on = ms;
        else if (on >= 0) {
            out.emplace_back(static_cast<double>(on - epoch_ms) / 1000.0, static_cast<double>(ms - epoch_ms) / 1000.0);
            on = -1;
        }
    }
    return out;
}

struct Scene {
    testing::VirtualDisplay display;
    fs::path log;
    std::shared_ptr<platform::process::ChildProcess> drawer;

    explicit Scene(const std::string& times) {
        if (display.name().empty()) return;
        ::setenv("DISPLAY", display.name().c_str(), 1);
        log = fs::temp_directory_path() / ("zelvane-live-test-" + std::to_string(::getpid()) + ".log");
        auto d = platform::process::ChildProcess::spawn(ZELVANE_CAPTURE_DRAWER, {"30", log.string(), times});
        if (d) drawer = *d;
    }
    ~Scene() {
        if (drawer) {
            (void)drawer->kill();
            drawer->wait();
        }
        std::error_code ec;
        fs::remove(log, ec);
    }
    CaptureOptions options() const {
        CaptureOptions o;
        o.fps = 30;
        o.sample_fps = 2;
        o.display = display.name();
        o.ffmpeg_exe = ZELVANE_BIN_DIR "/ffmpeg";
        return o;
    }
};

bool gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// A configuration asking for fewer frames a second than the capture samples gets every
// n-th one; one asking for more gets them all; an ended detection takes none.
TEST(CaptureLive, TakesTheConfigurationsShareOfTheSampledFrames) {
    struct Case {
        double config_rate, capture_rate;
        int frames;
        int64_t offered;
    } cases[] = {{2, 2, 12, 12}, {1, 4, 12, 3}, {0.5, 2, 12, 3}, {1.5, 3, 12, 6}, {8, 2, 12, 12}};
    for (const auto& c : cases) {
        Config config = banner_job();
        config.triggers.clear();  // no trigger: the worker takes frames as fast as they come
        config.samples_per_second = c.config_rate;
        auto sink = std::make_shared<RecordingSink>();
        auto detection = LiveDetection::start(config, sink, JobEnvironment::defaults(), c.capture_rate);
        ASSERT_TRUE(detection) << detection.error().message();
        for (int i = 0; i < c.frames; ++i) {
            LiveFrame frame{4, 2, std::vector<uint8_t>(4 * 2 * 3), static_cast<uint32_t>(i), i / c.capture_rate};
            // Waits for the worker so that no frame finds the queue full.
            ASSERT_TRUE(eventually([&] { return (*detection)->stats().run == (*detection)->stats().offered; }, 5));
            (void)(*detection)->offer(std::move(frame));
        }
        ASSERT_TRUE(eventually([&] { return (*detection)->stats().run == (*detection)->stats().offered; }, 5));
        EXPECT_EQ((*detection)->stats().offered, c.offered) << c.config_rate << " of " << c.capture_rate;
        EXPECT_EQ((*detection)->stats().dropped, 0);
        (*detection)->end("stopped", "stopped");
        (*detection)->join();
        LiveFrame late{4, 2, std::vector<uint8_t>(24), 99, 99};
        EXPECT_FALSE((*detection)->offer(std::move(late)));
        EXPECT_EQ((*detection)->stats().offered, c.offered);
        EXPECT_EQ(events_named(*sink, "live-detection-ended").size(), 1u);
    }
}

TEST(CaptureLive, ReadsTheCapturesOwnFramesOnItsClockAndEndsWhenReplacedOrStopped) {
    Scene scene("4,9");
    if (scene.display.name().empty()) GTEST_SKIP() << "Xvfb could not start";
    ASSERT_TRUE(scene.drawer);
    ScreenCapture capture;
    auto started = capture.start(scene.options());
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(started->sample_fps, 2);

    auto sink = std::make_shared<RecordingSink>();
    auto first = LiveDetection::start(banner_job(), sink, JobEnvironment::defaults(), 2);
    ASSERT_TRUE(first) << first.error().message();
    auto replaced = capture.attach(*first);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(*replaced, nullptr);
    EXPECT_TRUE(capture.status().detecting);

    // Both banners read (the second one ends about 11 s after the drawer started).
    const auto matches = [&] {
        std::vector<json> out;
        for (auto& e : events_named(*sink, "trigger-run"))
            if (e.value("matched", false)) out.push_back(e);
        return out;
    };
    ASSERT_TRUE(eventually([&] { return banners(scene.log, started->epoch_ms).size() >= 2; }, 25));
    ASSERT_TRUE(eventually([&] {
        auto m = matches();
        return !m.empty() && m.back()["timestamp"].get<double>() > banners(scene.log, started->epoch_ms)[1].first;
    }, 10)) << matches().size() << " matches";

    // Every reading is marked live, one every half second of the capture clock; every
    // match lies inside a banner. The banners' capture times come from the wall clock
    // less the capture's start (`epochMs`), taken just before FFmpeg starts: FFmpeg's
    // first frame, capture time 0, follows later (a second or more on a busy machine), so
    // a match may seem to come before its banner, never after it.
    const auto shown = banners(scene.log, started->epoch_ms);
    const auto runs = events_named(*sink, "trigger-run");
    ASSERT_GE(runs.size(), 10u);
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].value("live", false), true) << runs[i];
        if (i > 0) {
            EXPECT_NEAR(runs[i]["timestamp"].get<double>() - runs[i - 1]["timestamp"].get<double>(), 0.5, 1e-3);
        }
    }
    for (const auto& m : matches()) {
        const double t = m["timestamp"].get<double>();
        bool inside = false;
        for (auto [on, off] : shown) inside |= t >= on - 2.0 && t <= off + 0.15;
        EXPECT_TRUE(inside) << "a match at " << t << " s, no banner then; banners at " << shown[0].first << ", "
                            << shown[1].first;
    }
    size_t banners_read = 0;
    for (auto [on, off] : shown) {
        bool read = false;
        for (const auto& m : matches()) read |= m["timestamp"].get<double>() >= on - 2.0 && m["timestamp"].get<double>() <= off + 0.15;
        banners_read += read;
    }
    EXPECT_EQ(banners_read, shown.size());
    auto status = capture.status();
    EXPECT_GE(status.sampled, 16);
    EXPECT_EQ(status.sample_fps, 2);

    // Another configuration takes over: the first ends, its threads with it.
    auto second = LiveDetection::start(banner_job(), sink, JobEnvironment::defaults(), 2);
    ASSERT_TRUE(second) << second.error().message();
    auto previous = capture.attach(*second);
    ASSERT_TRUE(previous);
    EXPECT_EQ(*previous, *first);
    (*first)->end("replaced", "Live detection stopped: another configuration took over.");
    (*first)->join();
    EXPECT_TRUE((*first)->stats().ended);
    auto ended = events_named(*sink, "live-detection-ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["reason"], "replaced");
    // The second one reads on.
    const size_t before = events_named(*sink, "trigger-run").size();
    EXPECT_TRUE(eventually([&] { return events_named(*sink, "trigger-run").size() >= before + 2; }, 5));

    // Stopping the capture ends the detection: one event, and nothing runs any more.
    capture.stop();
    (*second)->join();
    EXPECT_TRUE((*second)->stats().ended);
    ended = events_named(*sink, "live-detection-ended");
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[1]["reason"], "stopped");
    EXPECT_NE(ended[1]["message"].get<std::string>().find("the screen capture was stopped"), std::string::npos)
        << ended[1];
    EXPECT_TRUE(gone(status.pid));
    const size_t at_end = events_named(*sink, "trigger-run").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(events_named(*sink, "trigger-run").size(), at_end);
    EXPECT_FALSE(capture.attach(*second)) << "no capture runs";
}

TEST(CaptureLive, AKilledCaptureFfmpegEndsTheDetectionWithAMessage) {
    Scene scene("");
    if (scene.display.name().empty()) GTEST_SKIP() << "Xvfb could not start";
    ASSERT_TRUE(scene.drawer);
    ScreenCapture capture;
    auto started = capture.start(scene.options());
    ASSERT_TRUE(started) << started.error().message();
    auto sink = std::make_shared<RecordingSink>();
    auto detection = LiveDetection::start(banner_job(), sink, JobEnvironment::defaults(), 2);
    ASSERT_TRUE(detection) << detection.error().message();
    ASSERT_TRUE(capture.attach(*detection));
    ASSERT_TRUE(eventually([&] { return events_named(*sink, "trigger-run").size() >= 2; }, 10));

    ::kill(started->pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !events_named(*sink, "live-detection-ended").empty(); }, 10));
    (*detection)->join();
    EXPECT_TRUE((*detection)->stats().ended);
    auto ended = events_named(*sink, "live-detection-ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["reason"], "failed");
    const auto message = ended[0]["message"].get<std::string>();
    EXPECT_NE(message.find("the screen capture ended"), std::string::npos) << message;
    EXPECT_NE(message.find("killed by signal 9"), std::string::npos) << message;
    EXPECT_FALSE(capture.status().detecting);
    capture.stop();
    EXPECT_TRUE(gone(started->pid));
    EXPECT_EQ(events_named(*sink, "live-detection-ended").size(), 1u) << "the stop ends nothing twice";
}

}  // namespace
}  // namespace zelvane::app::capture
