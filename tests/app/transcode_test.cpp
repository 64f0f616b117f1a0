// The HLS transcoder behind the local server, with the real FFmpeg both as the encoder
// and as an HLS client, plus a bounded load burst on the other routes while a transcoder
// request is held up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/ffmpeg.hpp"
#include "app/server/localhost.hpp"
#include "app/server/transcode.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/raw_http.hpp"

namespace zelvane::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using zelvane::testing::make_fixture;
using zelvane::testing::raw_request;
using zelvane::testing::RawResponse;
using zelvane::testing::url_path_encode;

const std::string kToken = "Hv5Rk2Wc9Qm1Xz7Lp4Ng8Bt3Yd6Fs0Ja";

// 47.3 seconds exactly: 473 frames at 10 frames per second.
fs::path long_clip() {
    return make_fixture("long clip.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-t", "47.3", "-c:v",
                                          "libx264", "-pix_fmt", "yuv420p", "-g", "10"});
}

fs::path forty_seconds() {
    return make_fixture("forty.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "40", "-c:v",
                                      "libx264", "-pix_fmt", "yuv420p", "-g", "10"});
}

// A raw H.264 stream: FFmpeg knows no duration for it.
fs::path no_duration() {
    return make_fixture("raw.h264",
                        {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "2", "-c:v", "libx264", "-f", "h264"});
}

class TranscodeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
    void SetUp() override { ASSERT_TRUE(server_.start()); }

    std::string playlist_target(const fs::path& p) {
        return "/m3u8/" + url_path_encode(p.string()) + "?access_token=" + kToken;
    }
    std::string segment_target(const fs::path& p, const std::string& n) {
        return "/transcode/" + url_path_encode(p.string()) + "?n=" + n + "&access_token=" + kToken;
    }
    RawResponse get(const std::string& target) { return raw_request(server_.port(), "GET", target); }

    template <class F>
    std::string printed(F&& fn) {
        ::testing::internal::CaptureStdout();
        fn();
        return ::testing::internal::GetCapturedStdout();
    }

    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
        return n;
    }

    LocalhostServer server_{0, kToken};
};

TEST_F(TranscodeTest, PlaylistDividesTheFileIntoTenSecondSegments) {
    struct Row {
        fs::path file;
        std::vector<std::string> durations;  // one #EXTINF per segment, n = 0, 1, ...
    };
    const std::vector<Row> rows = {
        {long_clip(), {"10", "10", "10", "10", "7.299999999999997"}},
        {forty_seconds(), {"10", "10", "10", "10"}},
        {zelvane::testing::banner_video(), {"6"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file.string());
        std::string want = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:10\n";
        for (size_t i = 0; i < row.durations.size(); ++i) {
            // The path goes into the URL as it is, spaces included.
            want += "#EXTINF:" + row.durations[i] + ",\nhttp://localhost:" + std::to_string(server_.port()) +
                    "/transcode/" + row.file.string() + "?n=" + std::to_string(i) + "&access_token=" + kToken + "\n";
        }
        want += "#EXT-X-ENDLIST\n";

        RawResponse res;
        std::string out = printed([&] { res = get(playlist_target(row.file)); });
        ASSERT_EQ(res.status, 200);
        EXPECT_EQ(res.body, want);
        EXPECT_EQ(res.headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/vnd.apple.mpegurl"}));
        EXPECT_EQ(res.headers[1], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "*"}));
        EXPECT_THAT(out, HasSubstr("[transcode] m3u8 request, \"" + row.file.string() + "\"\n"));
    }
}

TEST_F(TranscodeTest, FfmpegPlaysTheStreamThroughEverySegment) {
    const fs::path clip = long_clip();
    const std::string log = (zelvane::testing::fixture_dir() / "hls-client.log").string();
    const std::string url = "http://127.0.0.1:" + std::to_string(server_.port()) + playlist_target(clip);
    int rc = 0;
    std::string out = printed([&] {
        rc = zelvane::testing::run_process(
            // One segment at a time, as a player fetches them; segment URLs end in the query,
            // not in an extension.
            {zelvane::testing::ffmpeg_exe(), "-hide_banner", "-nostdin", "-http_multiple", "0", "-extension_picky", "0",
             "-i", url, "-f", "null", "-"},
            log);
    });
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(rc, 0) << text;
    // Every one of the 473 frames came through the five segments.
    const std::regex frame_re(R"(frame=\s*(\d+))");
    std::string last_frame;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), frame_re);
         it != std::sregex_iterator(); ++it)
        last_frame = (*it)[1];
    EXPECT_EQ(last_frame, "473") << text;
    for (int n = 0; n < 5; ++n) EXPECT_THAT(out, HasSubstr("[localhost] segment request n = " + std::to_string(n) + "\n"));
    EXPECT_EQ(count(out, "[ffmpeg] starting..."), 1u) << out;
}

TEST_F(TranscodeTest, InOrderSegmentsReuseFfmpegAndOthersRestartIt) {
    const fs::path clip = long_clip();
    ASSERT_EQ(get(playlist_target(clip)).status, 200);
    struct Step {
        std::string n;
        std::optional<std::string> restart_at;  // the "-ss" value when FFmpeg must restart
        bool has_bytes;
    };
    const std::vector<Step> steps = {
        {"0", std::nullopt, true}, {"1", std::nullopt, false}, {"2", std::nullopt, false},
        {"7", "70", false},  // past the end: FFmpeg writes nothing
        {"8", std::nullopt, false},
        {"8", "80", false},  // the same segment again
        {"abc", "0", true},  // not a number: served as 0
        {"3", "30", true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE("n = " + step.n);
        RawResponse res;
        std::string out = printed([&] { res = get(segment_target(clip, step.n)); });
        ASSERT_EQ(res.status, 200);
        EXPECT_EQ(res.headers[0], (std::pair<std::string, std::string>{"Content-Type", "video/mp2t"}));
        EXPECT_EQ(res.headers[1], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "*"}));
        const std::string shown = step.n == "abc" ? "0" : step.n;
        EXPECT_THAT(out, HasSubstr("[localhost] segment request n = " + shown + "\n"));
        EXPECT_THAT(out, HasSubstr("[transcode] returning segment with len " + std::to_string(res.body.size()) + "\n"));
        if (step.restart_at) {
            EXPECT_EQ(count(out, "[ffmpeg] starting..."), 1u);
            EXPECT_THAT(out, HasSubstr("[ffmpeg] stopping...\n"));
            EXPECT_THAT(out, HasSubstr("Command: " + get_ffmpeg_exe() +
                                       " -loglevel level+info -hide_banner -copyts -ss " + *step.restart_at + " -i " +
                                       clip.string() + " -c:v libx264 -preset ultrafast -f mpegts -\n"));
            EXPECT_THAT(out, HasSubstr("[ffmpeg] started.\n"));
        } else {
            EXPECT_EQ(count(out, "[ffmpeg] starting..."), 0u) << out;
        }
        if (step.has_bytes) {
            ASSERT_FALSE(res.body.empty());
            EXPECT_EQ(res.body[0], '\x47');  // an MPEG-TS packet starts the stream
        }
        if (step.n == "7") {
            EXPECT_TRUE(res.body.empty());
        }
    }
}

TEST_F(TranscodeTest, FailuresAnswer500AndTheTranscoderStaysUsable) {
    const fs::path clip = long_clip();
    auto generic = [](const RawResponse& r) {
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    };
    // No run yet.
    generic(get(segment_target(clip, "0")));

    // A file FFmpeg cannot open: its error text, twice (the failed run stays).
    const fs::path missing = zelvane::testing::fixture_dir() / "no such file.mp4";
    for (int i = 0; i < 2; ++i) {
        RawResponse res;
        std::string out = printed([&] { res = get(playlist_target(missing)); });
        EXPECT_EQ(res.status, 500);
        EXPECT_EQ(res.header("Content-Type"), "text/plain");
        EXPECT_THAT(res.body, HasSubstr("No such file or directory"));
        EXPECT_THAT(out, HasSubstr("[ffmpeg] error collecting metadata: " + res.body + "\n"));
        EXPECT_EQ(count(out, "[ffmpeg] starting..."), i == 0 ? 1u : 0u);
    }

    // An input without a duration.
    generic(get(playlist_target(no_duration())));

    // The good file still plays; a request without "n" fails on its own.
    ASSERT_EQ(get(playlist_target(clip)).status, 200);
    generic(get("/transcode/" + url_path_encode(clip.string()) + "?access_token=" + kToken));
    auto seg = get(segment_target(clip, "0"));
    EXPECT_EQ(seg.status, 200);
    EXPECT_FALSE(seg.body.empty());

    // Another file's playlist stops the first file's FFmpeg.
    std::string out = printed([&] { EXPECT_EQ(get(playlist_target(forty_seconds())).status, 200); });
    EXPECT_THAT(out, HasSubstr("[ffmpeg] stopping...\n[ffmpeg] starting...\n"));
}

TEST(Transcoder, FfmpegThatCannotStartLeavesNoRun) {
    Transcoder t(1234, kToken, 10, "/nonexistent/ffmpeg");
    const std::string path = long_clip().string();
    http::Request req{"GET", "/m3u8/" + path + "?access_token=" + kToken, {}, "127.0.0.1"};
    ::testing::internal::CaptureStdout();
    auto res = t.handle_m3u8(req, path);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(res.status, 500);
    EXPECT_FALSE(t.has_run());
    EXPECT_THAT(out, HasSubstr("Command: /nonexistent/ffmpeg -loglevel level+info -hide_banner -copyts -ss 0 -i "));

    http::Request seg{"GET", "/transcode/" + path + "?n=0&access_token=" + kToken, {}, "127.0.0.1"};
    EXPECT_EQ(t.handle_segment(seg, path).status, 500);
    EXPECT_FALSE(t.has_run());
}

TEST(Transcoder, PathsMatchComponentByComponent) {
    Transcoder t(1234, kToken);
    const fs::path clip = long_clip();
    ASSERT_TRUE(t.start_ffmpeg(clip.string(), 0, 0));
    const std::string dir = clip.parent_path().string();
    EXPECT_TRUE(t.path_matches(clip.string()));
    EXPECT_TRUE(t.path_matches(dir + "//long clip.mp4"));
    EXPECT_TRUE(t.path_matches("/" + dir + "/./long clip.mp4"));
    EXPECT_FALSE(t.path_matches(dir + "/long clip.mp"));
    EXPECT_FALSE(t.path_matches(dir.substr(1) + "/long clip.mp4"));  // relative is not absolute
}

// 2,000 file and relay requests over 32 keep-alive connections complete while a playlist
// request is held inside the transcoder (its FFmpeg waits on a FIFO nobody writes yet).
TEST_F(TranscodeTest, BurstCompletesWhileATranscoderRequestWaits) {
    const fs::path dir = fs::temp_directory_path() / ("zelvane-burst-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path fifo = dir / "held.ts";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string content(64 * 1024, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7) % 256);
    std::ofstream(dir / "data.mp4", std::ios::binary) << content;

    httplib::Server remote;
    remote.Get("/seg.ts", [](const httplib::Request&, httplib::Response& res) { res.set_content("segment", "video/mp2t"); });
    int remote_port = remote.bind_to_any_port("127.0.0.1");
    std::thread remote_thread([&] { remote.listen_after_bind(); });
    while (!remote.is_running()) std::this_thread::yield();

    ::testing::internal::CaptureStdout();  // thousands of request lines
    auto held = std::async(std::launch::async, [&] { return get(playlist_target(fifo)); });

    constexpr int kConnections = 32;
    constexpr int kRequests = 2000;
    std::atomic<int> ok{0}, failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kConnections; ++c) {
        clients.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", server_.port());
            client.set_keep_alive(true);
            for (int i = c; i < kRequests; i += kConnections) {
                bool good = false;
                if (i % 10 == 0) {
                    auto res = client.Get("/proxy/http://127.0.0.1:" + std::to_string(remote_port) + "/seg.ts",
                                          {{"X-Zelvane-Token", kToken}});
                    good = res && res->status == 200 && res->body == "segment";
                } else {
                    size_t first = static_cast<size_t>(i * 31) % (content.size() - 100);
                    auto res = client.Get("/file/" + url_path_encode((dir / "data.mp4").string()) +
                                              "?access_token=" + kToken,
                                          {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(first + 99)}});
                    good = res && res->status == 206 && res->body == content.substr(first, 100);
                }
                (good ? ok : failed)++;
            }
        });
    }
    for (auto& t : clients) t.join();
    // Nothing has been written into the FIFO, so the playlist request cannot have finished.
    const bool held_throughout = held.wait_for(std::chrono::seconds(0)) != std::future_status::ready;

    // Let FFmpeg see an empty input; the held request ends and the transcoder serves on.
    int w = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    ::close(w);
    RawResponse held_res = held.get();
    RawResponse next = get(playlist_target(long_clip()));
    ::testing::internal::GetCapturedStdout();
    remote.stop();
    remote_thread.join();
    fs::remove_all(dir);

    EXPECT_EQ(ok.load(), kRequests);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_TRUE(held_throughout);
    EXPECT_EQ(held_res.status, 500);
    EXPECT_EQ(next.status, 200);
    EXPECT_TRUE(next.body.starts_with("#EXTM3U\n"));
}

}  // namespace
}  // namespace zelvane::app
