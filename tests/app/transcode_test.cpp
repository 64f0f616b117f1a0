// The HLS transcoder behind the local server, with the real FFmpeg both as the encoder
// and as the HLS player, raw HTTP clients for single requests, and a bounded load burst
// on the other routes while a transcode runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/ffmpeg.hpp"
#include "app/server/http.hpp"
#include "app/server/localhost.hpp"
#include "app/server/media_url.hpp"
#include "app/server/transcode.hpp"
#include "core/numfmt.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/raw_http.hpp"

namespace zelvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using zelvane::testing::make_fixture;
using zelvane::testing::raw_request;
using zelvane::testing::RawResponse;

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

// 115 seconds: eleven whole segments and a shorter one, so segment numbers of two digits.
fs::path hundred_fifteen_seconds() {
    return make_fixture("hundred fifteen.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "115", "-c:v",
                                             "libx264", "-pix_fmt", "yuv420p", "-g", "50"});
}

// A 4-second Matroska file whose header claims 1e8 seconds: its Duration element (an
// 8-byte float in milliseconds) overwritten.
fs::path claims_1e8_seconds() {
    const fs::path real = make_fixture("four.mkv", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "4",
                                                    "-c:v", "libx264", "-pix_fmt", "yuv420p"});
    const fs::path out = zelvane::testing::fixture_dir() / "claims 1e8 s.mkv";
    std::ifstream in(real, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = bytes.find(std::string("\x44\x89\x88", 3));
    if (at == std::string::npos) {
        ADD_FAILURE() << "no Duration element in " << real;
        return out;
    }
    const double ms = 1e11;
    uint64_t bits;
    std::memcpy(&bits, &ms, sizeof bits);
    for (int i = 0; i < 8; ++i) bytes[at + 3 + i] = static_cast<char>(bits >> (56 - 8 * i));
    // Written beside and renamed: tests running at the same time read it whole or not at all.
    const fs::path tmp = out.parent_path() / (".tmp-" + std::to_string(::getpid()) + "-" + out.filename().string());
    std::ofstream(tmp, std::ios::binary) << bytes;
    fs::rename(tmp, out);
    return out;
}

// A raw H.264 stream: FFmpeg knows no duration for it.
fs::path no_duration() {
    return make_fixture("raw.h264",
                        {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "2", "-c:v", "libx264", "-f", "h264"});
}

// 12 seconds of noise at 25 frames per second: its transcoded stream is large, so the
// runner's queue holds far less than one segment and a segment cannot be complete before
// the segment request reads FFmpeg's output.
fs::path noise_clip() {
    return make_fixture("noise.mp4", {"-f", "lavfi", "-i", "nullsrc=s=320x240:r=25,geq=lum='random(1)*255':cb=128:cr=128",
                                      "-t", "12", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "20", "-pix_fmt",
                                      "yuv420p"});
}

// The body of a chunked answer; empty when it was cut (no last chunk).
std::optional<std::string> dechunk(const std::string& wire) {
    std::string body;
    size_t pos = 0;
    for (;;) {
        const auto eol = wire.find("\r\n", pos);
        if (eol == std::string::npos) return std::nullopt;
        const size_t size = std::stoul(wire.substr(pos, eol - pos), nullptr, 16);
        if (size == 0) return wire.compare(eol, 4, "\r\n\r\n") == 0 ? std::optional(body) : std::nullopt;
        if (eol + 2 + size + 2 > wire.size()) return std::nullopt;
        body.append(wire, eol + 2, size);
        pos = eol + 2 + size + 2;
    }
}

// First timestamp and duration (seconds) of the video of an MPEG-TS, as ffprobe reads it.
struct Span {
    double start = -1, duration = -1;
};
Span video_span(const std::string& ts) {
    // Names of this process's own: CTest runs several of these tests at once.
    const std::string own = std::to_string(::getpid());
    const fs::path file = zelvane::testing::fixture_dir() / ("segment-" + own + ".ts");
    const fs::path log = zelvane::testing::fixture_dir() / ("segment-" + own + ".probe");
    std::ofstream(file, std::ios::binary) << ts;
    Span s;
    if (zelvane::testing::run_process({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                       "stream=start_time,duration", "-of", "csv=p=0", file.string()},
                                      log.string()) != 0)
        return s;
    std::ifstream in(log);
    char comma = 0;
    in >> s.start >> comma >> s.duration;
    return s;
}

// Live (not yet collected) child processes of this test process called `name`.
std::vector<pid_t> children_named(const std::string& name) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid() && state != 'Z' && stat.substr(open + 1, close - open - 1) == name)
            out.push_back(std::stoi(pid));
    }
    return out;
}

// The children called `name` that were not among `before`.
std::vector<pid_t> new_children_named(const std::string& name, const std::vector<pid_t>& before) {
    auto now = children_named(name);
    std::erase_if(now, [&](pid_t p) { return std::find(before.begin(), before.end(), p) != before.end(); });
    return now;
}

// Waits up to `limit` for every child called `name` to end.
bool children_end(const std::string& name, std::chrono::milliseconds limit) {
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms))
        if (children_named(name).empty()) return true;
    return children_named(name).empty();
}

// Waits up to `limit` for the FFmpeg child `pid` to end.
bool ffmpeg_ends(pid_t pid, std::chrono::milliseconds limit) {
    auto gone = [&] {
        const auto now = children_named("ffmpeg");
        return std::find(now.begin(), now.end(), pid) == now.end();
    };
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms))
        if (gone()) return true;
    return gone();
}

struct Played {
    int rc = -1;
    int frames = 0;  // the last "frame=" count FFmpeg printed
    std::string log;
};

// FFmpeg as the HLS player, with its default settings: it takes a segment only when the
// URL's extension fits its content, and it requests the next segment while it still reads
// the current one. Reads the playlist at `url` and every segment it names, decoding everything.
Played play(const std::string& url, const std::string& tag, std::vector<std::string> input_options = {}) {
    const std::string log = (zelvane::testing::fixture_dir() / ("hls-" + tag + ".log")).string();
    std::vector<std::string> argv{zelvane::testing::ffmpeg_exe(), "-hide_banner", "-nostdin"};
    argv.insert(argv.end(), input_options.begin(), input_options.end());
    for (const auto& a : {"-i", url.c_str(), "-f", "null", "-"}) argv.emplace_back(a);
    Played p;
    p.rc = zelvane::testing::run_process(argv, log);
    std::ifstream in(log);
    p.log.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::regex frame_re(R"(frame=\s*(\d+))");
    for (auto it = std::sregex_iterator(p.log.begin(), p.log.end(), frame_re); it != std::sregex_iterator(); ++it)
        p.frames = std::stoi((*it)[1]);
    return p;
}

// The request target of segment `n` in a playlist (the URL without scheme and host).
std::string segment_target_in(const std::string& playlist, uint64_t n) {
    std::smatch m;
    const std::regex re("http://127\\.0\\.0\\.1:\\d+(/transcode/[^\n]*\\?n=" + std::to_string(n) + "&[^\n]*)");
    if (!std::regex_search(playlist, m, re)) return {};
    return m[1];
}

// Accepts and counts TCP connections on 127.0.0.1 (closing each at once): shows whether
// FFmpeg was made to reach out to the network.
class ConnectionCounter {
public:
    ConnectionCounter() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "cannot listen";
        port = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                int c = ::accept(fd_, nullptr, nullptr);
                if (c >= 0) ++count, ::close(c);
            }
        });
    }
    ~ConnectionCounter() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port = 0;
    std::atomic<int> count{0};

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A client that sends one GET and hangs up without reading the answer.
void request_and_hang_up(uint16_t port, const std::string& target, std::chrono::milliseconds after) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::this_thread::sleep_for(after);
    ::close(fd);
}

class TranscodeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
    void SetUp() override { ASSERT_TRUE(server_->start()); }

    // Restarts the server with other transcoder settings.
    void restart(Transcoder::Options options) {
        server_.reset();
        server_ = std::make_unique<LocalhostServer>(0, kToken, std::move(options));
        ASSERT_TRUE(server_->start());
    }

    uint16_t port() const { return server_->port(); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }
    std::string playlist_target(const fs::path& p) const {
        return "/m3u8/" + media_path_encode(p.string()) + "?access_token=" + kToken;
    }
    RawResponse get(const std::string& target) { return raw_request(port(), "GET", target); }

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

    std::unique_ptr<LocalhostServer> server_ = std::make_unique<LocalhostServer>(0, kToken);
};

TEST(MediaPathEncode, TwoDecodingsOfTheServerGiveBackTheName) {
    struct Row {
        std::string path, encoded;
    };
    const std::vector<Row> rows = {
        {"/v/a b.mp4", "/v/a%2520b.mp4"},
        {"/v/q?m.mp4", "/v/q%253Fm.mp4"},
        {"/v/h#sh.mp4", "/v/h%2523sh.mp4"},
        {"/v/pct%41.mp4", "/v/pct%252541.mp4"},
        {"/v/\xC3\xA9.mp4", "/v/%25C3%25A9.mp4"},
        {"/v/caf\xE9.mp4", "/v/caf%25E9.mp4"},  // Latin-1: no UTF-8, byte for byte all the same
        {"/v/\xFF\xC3/\xED\xA0\x80", "/v/%25FF%25C3/%25ED%25A0%2580"},
        {"/v/a+b&c=d;e.mp4", "/v/a%252Bb%2526c%253Dd%253Be.mp4"},
        {"/Az09-._~/x", "/Az09-._~/x"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const std::string encoded = media_path_encode(row.path);
        EXPECT_EQ(encoded, row.encoded);
        // What the request gate does with the path of a URL: bytes, decoded twice.
        EXPECT_EQ(http::percent_decode(http::percent_decode(encoded)), row.path);
        EXPECT_EQ(encoded.find_first_of("?# "), std::string::npos);
    }
    EXPECT_EQ(media_url(8080, "m3u8", "/v/a b.mp4"), "http://127.0.0.1:8080/m3u8//v/a%2520b.mp4");
}

TEST_F(TranscodeTest, PlaylistDividesTheFileIntoTenSecondSegments) {
    struct Row {
        fs::path file;
        std::vector<std::string> durations;  // one #EXTINF per segment, n = 0, 1, ...
    };
    const std::vector<Row> rows = {
        {long_clip(), {"10", "10", "10", "10", "7.299999999999997"}},
        {forty_seconds(), {"10", "10", "10", "10"}},
        {zelvane::testing::banner_video(), {"6"}},
        {hundred_fifteen_seconds(), {"10", "10", "10", "10", "10", "10", "10", "10", "10", "10", "10", "5"}},
    };
    for (size_t r = 0; r < rows.size(); ++r) {
        const auto& row = rows[r];
        SCOPED_TRACE(row.file.string());
        // Each playlist is a new player: 1, 2, 3.
        const std::string player = std::to_string(r + 1);
        std::string want = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:10\n";
        for (size_t i = 0; i < row.durations.size(); ++i) {
            // The server's own address, and the path encoded so that its decoding gives it back.
            want += "#EXTINF:" + row.durations[i] + ",\nhttp://127.0.0.1:" + std::to_string(port()) + "/transcode/" +
                    media_path_encode(row.file.string()) + ".ts?n=" + std::to_string(i) + "&access_token=" + kToken +
                    "&client=" + player + "\n";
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
    Played p;
    std::string out = printed([&] { p = play(base() + playlist_target(clip), "client"); });
    ASSERT_EQ(p.rc, 0) << p.log;
    // Every one of the 473 frames came through the five segments, joined without a gap.
    EXPECT_EQ(p.frames, 473) << p.log;
    EXPECT_THAT(p.log, Not(HasSubstr("orrupt"))) << p.log;
    for (int n = 0; n < 5; ++n) EXPECT_THAT(out, HasSubstr("[localhost] segment request n = " + std::to_string(n) + "\n"));
    // One FFmpeg per segment; the playlist's makes segment 0.
    EXPECT_EQ(count(out, "[ffmpeg] starting..."), 5u) << out;
}

// Each segment holds exactly its time span, with the input's timestamps, whether the
// encoding is far faster than real time (a small picture) or slow (noise), and in whatever
// order the segments are asked for.
TEST_F(TranscodeTest, EverySegmentHoldsExactlyItsTimeSpan) {
    struct Row {
        fs::path file;
        std::vector<uint64_t> order;     // the segments, in the order they are asked for
        std::vector<double> durations;   // per segment, n = 0, 1, ...
        double frame;                    // one frame's duration
    };
    const std::vector<Row> rows = {
        {forty_seconds(), {0, 1, 2, 3}, {10, 10, 10, 10}, 0.1},
        {long_clip(), {3, 1, 4, 0, 2}, {10, 10, 10, 10, 7.3}, 0.1},
        {noise_clip(), {1, 0}, {10, 2}, 0.04},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file.string());
        RawResponse playlist;
        printed([&] { playlist = get(playlist_target(row.file)); });
        ASSERT_EQ(playlist.status, 200);
        std::vector<Span> spans(row.durations.size());
        for (uint64_t n : row.order) {
            SCOPED_TRACE("n = " + std::to_string(n));
            RawResponse res;
            printed([&] { res = get(segment_target_in(playlist.body, n)); });
            ASSERT_EQ(res.status, 200);
            EXPECT_EQ(res.header("Transfer-Encoding"), "chunked");
            auto body = dechunk(res.body);
            ASSERT_TRUE(body);
            spans[n] = video_span(*body);
            EXPECT_NEAR(spans[n].duration, row.durations[n], row.frame / 2);
        }
        // The transport stream adds one fixed offset to the input's times.
        for (uint64_t n = 0; n < spans.size(); ++n)
            EXPECT_NEAR(spans[n].start - spans[0].start, 10.0 * static_cast<double>(n), row.frame / 2) << "n = " << n;
    }
}

// A player that seeks and then reloads the playlist goes on playing.
TEST_F(TranscodeTest, PlaylistStillWorksAfterAnOutOfOrderSegment) {
    const fs::path clip = long_clip();
    RawResponse playlist = get(playlist_target(clip));
    ASSERT_EQ(playlist.status, 200);
    RawResponse seek = get(segment_target_in(playlist.body, 3));
    EXPECT_EQ(seek.status, 200);
    EXPECT_FALSE(seek.body.empty());

    RawResponse again = get(playlist_target(clip));
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(again.body.substr(0, 60), playlist.body.substr(0, 60));
    EXPECT_EQ(get(segment_target_in(again.body, 0)).status, 200);
    // The seeking player goes on in order too.
    EXPECT_EQ(get(segment_target_in(playlist.body, 4)).status, 200);

    Played p = play(base() + playlist_target(clip), "after-seek");
    EXPECT_EQ(p.rc, 0) << p.log;
    EXPECT_EQ(p.frames, 473) << p.log;
}

TEST_F(TranscodeTest, EachSegmentIsMadeByAnFfmpegRunOverItsSpan) {
    const fs::path clip = long_clip();
    RawResponse playlist = get(playlist_target(clip));
    ASSERT_EQ(playlist.status, 200);
    // Segment n of this player, with "n" written as given.
    auto segment = [&](const std::string& n) {
        return std::regex_replace(segment_target_in(playlist.body, 0), std::regex("\\?n=0&"), "?n=" + n + "&");
    };
    struct Step {
        std::string n;
        int status;
        std::optional<std::string> start_at;  // the "-ss" value when an FFmpeg run starts
    };
    const std::vector<Step> steps = {
        {"0", 200, std::nullopt},  // the playlist's run
        {"1", 200, "10"},
        {"7", 404, std::nullopt},  // past the end of the playlist: no FFmpeg at all
        {"abc", 200, "0"},         // not a number: served as 0
        {"4", 200, "40"},          // the shorter last segment
        {"4", 200, "40"},          // the same segment again
    };
    for (const auto& step : steps) {
        SCOPED_TRACE("n = " + step.n);
        RawResponse res;
        std::string out = printed([&] { res = get(segment(step.n)); });
        ASSERT_EQ(res.status, step.status);
        const std::string shown = step.n == "abc" ? "0" : step.n;
        EXPECT_THAT(out, HasSubstr("[localhost] segment request n = " + shown + "\n"));
        EXPECT_EQ(count(out, "[ffmpeg] starting..."), step.start_at ? 1u : 0u) << out;
        if (step.start_at) {
            // The input goes to FFmpeg as a local file and nothing else.
            EXPECT_THAT(out, HasSubstr("Command: " + get_ffmpeg_exe() +
                                       " -loglevel level+info -hide_banner -copyts -ss " + *step.start_at +
                                       " -t 10 -protocol_whitelist file -i file:" + clip.string() +
                                       " -c:v libx264 -preset ultrafast -mpegts_flags +initial_discontinuity -f mpegts -\n"));
        }
        if (step.status != 200) {
            EXPECT_EQ(res.body, "No such segment");
            continue;
        }
        EXPECT_EQ(res.headers[0], (std::pair<std::string, std::string>{"Content-Type", "video/mp2t"}));
        EXPECT_EQ(res.headers[1], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "*"}));
        auto body = dechunk(res.body);
        ASSERT_TRUE(body);
        ASSERT_FALSE(body->empty());
        EXPECT_EQ((*body)[0], '\x47');  // an MPEG-TS packet starts the stream
        EXPECT_THAT(out, HasSubstr("[transcode] returning segment with len " + std::to_string(body->size()) + "\n"));
    }
}

// A segment that FFmpeg finds empty (past the input's end, for a player whose playlist
// is forgotten) is no 200 either.
TEST_F(TranscodeTest, AnEmptySegmentIsNotFound) {
    Transcoder::Options options;
    options.max_clients = 1;
    restart(options);
    const fs::path clip = long_clip();
    RawResponse first = get(playlist_target(clip));
    ASSERT_EQ(first.status, 200);
    ASSERT_EQ(get(playlist_target(clip)).status, 200);  // ends player 1
    const std::string past_end =
        std::regex_replace(segment_target_in(first.body, 0), std::regex("\\?n=0&"), "?n=7&");
    RawResponse res;
    std::string out = printed([&] { res = get(past_end); });
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "No such segment");
    EXPECT_EQ(count(out, "[ffmpeg] starting..."), 1u) << out;
    EXPECT_THAT(out, HasSubstr("[transcode] segment n = 7 is empty: the input ends before it\n"));
}

// A file whose header claims far more time than its bytes can hold gets the playlist of
// its packets' time: one short segment, not ten million. When reading the packets takes
// too long, the largest duration its size makes plausible stands in.
TEST_F(TranscodeTest, APlaylistFollowsTheTimeAFileHoldsNotWhatItClaims) {
    const fs::path claim = claims_1e8_seconds();
    const double plausible = static_cast<double>(fs::file_size(claim)) / Transcoder::kMinBytesPerSecond;
    ASSERT_LT(plausible, 20);

    RawResponse playlist;
    std::string out = printed([&] { playlist = get(playlist_target(claim)); });
    ASSERT_EQ(playlist.status, 200);
    EXPECT_THAT(out, HasSubstr("cannot hold the claimed 100000000 s; reading the packets\n"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(playlist.body, m, std::regex("#EXTINF:([0-9.]+),\n[^\n]*\n#EXT-X-ENDLIST\n$")))
        << playlist.body;
    EXPECT_NEAR(std::stod(m[1]), 4, 0.35);  // the last packet's time, not its end
    EXPECT_EQ(count(playlist.body, "#EXTINF"), 1u) << playlist.body;
    RawResponse s0 = get(segment_target_in(playlist.body, 0));
    ASSERT_EQ(s0.status, 200);
    auto body = dechunk(s0.body);
    ASSERT_TRUE(body);
    EXPECT_NEAR(video_span(*body).duration, 4, 0.05);
    EXPECT_EQ(get(std::regex_replace(segment_target_in(playlist.body, 0), std::regex("\\?n=0&"), "?n=1&")).status, 404);

    // An FFmpeg that never finishes reading the packets.
    const fs::path dir = fs::temp_directory_path() / ("zelvane-claim-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path exe = dir / "ffmpeg";
    std::ofstream(exe) << "#!/bin/sh\ncase \"$*\" in *' -c copy '*) exec sleep 600;; esac\nexec '" << get_ffmpeg_exe()
                       << "' \"$@\"\n";
    fs::permissions(exe, fs::perms::owner_all);
    Transcoder::Options options;
    options.ffmpeg_exe = exe.string();
    options.measure_time_limit = 2s;
    restart(options);
    out = printed([&] { playlist = get(playlist_target(claim)); });
    ASSERT_EQ(playlist.status, 200);
    EXPECT_THAT(out, HasSubstr("[transcode] reading the packets failed (not done within 2 s); taking "));
    EXPECT_EQ(count(playlist.body, "#EXTINF:10,"), 1u) << playlist.body;
    EXPECT_THAT(playlist.body, HasSubstr("#EXTINF:" + format_number(std::fmod(plausible, 10)) + ","));
    EXPECT_TRUE(children_end("sleep", 10s));
    fs::remove_all(dir);
}

TEST_F(TranscodeTest, FailuresAnswer500AndTheTranscoderStaysUsable) {
    const fs::path clip = long_clip();
    auto generic = [](const RawResponse& r) {
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    };
    // Segment requests that name no player handed out by this server, or no segment.
    const std::string file = "/transcode/" + media_path_encode(clip.string());
    const std::string query = "?n=0&access_token=" + kToken;
    struct Row {
        std::string target;
        int status;
        std::string body;  // empty: the generic error page
    };
    const std::vector<Row> rows = {
        {file + ".ts" + query, 400, "Segment request without a client id"},
        {file + ".ts" + query + "&client=x", 400, "Segment request with an invalid client id"},
        {file + ".ts" + query + "&client=", 400, "Segment request with an invalid client id"},
        {file + ".ts" + query + "&client=1", 500, ""},  // a number never handed out
        {file + query + "&client=1", 404, "No such segment"},  // not a segment URL
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        RawResponse res;
        printed([&] { res = get(row.target); });
        if (row.body.empty()) {
            generic(res);
            continue;
        }
        EXPECT_EQ(res.status, row.status);
        EXPECT_EQ(res.header("Content-Type"), "text/plain");
        EXPECT_EQ(res.body, row.body);
    }

    // A file that does not exist: FFmpeg says so, every time.
    const fs::path missing = zelvane::testing::fixture_dir() / "no such file.mp4";
    for (int i = 0; i < 2; ++i) {
        RawResponse res;
        std::string out = printed([&] { res = get(playlist_target(missing)); });
        EXPECT_EQ(res.status, 500);
        EXPECT_EQ(res.header("Content-Type"), "text/plain");
        EXPECT_THAT(res.body, HasSubstr("No such file or directory"));
        EXPECT_THAT(out, HasSubstr("[ffmpeg] error collecting metadata: "));
    }

    // An input without a duration; its player is not kept.
    generic(get(playlist_target(no_duration())));

    // The good file plays; a request without "n" fails on its own.
    RawResponse first = get(playlist_target(clip));
    ASSERT_EQ(first.status, 200);
    generic(get(std::regex_replace(segment_target_in(first.body, 0), std::regex("\\?n=0&"), "?")));
    RawResponse s0 = get(segment_target_in(first.body, 0));
    EXPECT_EQ(s0.status, 200);
    EXPECT_FALSE(s0.body.empty());

    // Another file's playlist is another player: the first one goes on.
    std::string out = printed([&] { EXPECT_EQ(get(playlist_target(forty_seconds())).status, 200); });
    EXPECT_THAT(out, Not(HasSubstr("[ffmpeg] stopping...")));
    out = printed([&] { EXPECT_EQ(get(segment_target_in(first.body, 1)).status, 200); });
    EXPECT_THAT(out, HasSubstr(" -ss 10 -t 10 -protocol_whitelist file -i file:" + clip.string() + " "));
    EXPECT_THAT(out, Not(HasSubstr("[ffmpeg] stopping...")));
}

// Only an absolute path to an existing regular file is transcoded, and FFmpeg reads it as
// a file: no name makes FFmpeg connect anywhere or read another protocol.
TEST_F(TranscodeTest, InputsThatAreNotRegularFilesNeverReachFfmpeg) {
    ConnectionCounter listener;
    const std::string host = "127.0.0.1:" + std::to_string(listener.port);
    const std::string clip = long_clip().string();
    const fs::path dir = fs::temp_directory_path() / ("zelvane-inputs-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path fifo = dir / "held.ts";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Regular files that name remote resources inside.
    const fs::path remote_list = dir / "remote.m3u8";
    std::ofstream(remote_list) << "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nhttp://" << host
                               << "/seg.ts\n#EXT-X-ENDLIST\n";
    const fs::path concat_list = dir / "list.ffconcat";
    std::ofstream(concat_list) << "ffconcat version 1.0\nfile 'http://" << host << "/a.mp4'\n";

    struct Row {
        std::string input;
        std::string refusal;  // empty: a regular file that FFmpeg itself must fail on
    };
    auto refused = [](std::string why, const std::string& input) { return why + ": " + input; };
    const std::vector<Row> rows = {
        {"http://" + host + "/x.mp4", refused("Not a local file", "http://" + host + "/x.mp4")},
        {"tcp://" + host, refused("Not an absolute file path", "tcp://" + host)},
        {"ftp://" + host + "/x.mp4", refused("Not an absolute file path", "ftp://" + host + "/x.mp4")},
        {"file:" + clip, refused("Not an absolute file path", "file:" + clip)},
        {"concat:" + clip + "|" + clip, refused("Not an absolute file path", "concat:" + clip + "|" + clip)},
        {"long clip.mp4", refused("Not an absolute file path", "long clip.mp4")},
        {clip + std::string(1, '\0') + ".mp4", "Not a valid path: it holds a NUL byte"},
        {dir.string(), refused("Not a regular file", dir.string())},
        {fifo.string(), refused("Not a regular file", fifo.string())},
        {"/dev/zero", refused("Not a regular file", "/dev/zero")},
        {remote_list.string(), ""},
        {concat_list.string(), ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input);
        RawResponse res;
        std::string out = printed([&] { res = get(playlist_target(row.input)); });
        EXPECT_EQ(res.status, 500);
        EXPECT_EQ(res.header("Content-Type"), "text/plain");
        if (!row.refusal.empty()) {
            EXPECT_EQ(res.body, row.refusal);
            EXPECT_EQ(count(out, "[ffmpeg] starting..."), 0u);
        }
    }
    EXPECT_EQ(listener.count.load(), 0);
    fs::remove_all(dir);
}

TEST_F(TranscodeTest, NamesWithUrlCharactersPlayThroughHls) {
    const fs::path dir = fs::temp_directory_path() / ("zelvane-names-" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (const std::string name :
         {"q?m.mp4", "h#sh.mp4", "pct%41.mp4", "a b.mp4", "\xC3\xA9t\xC3\xA9 & co.mp4", "caf\xE9.mp4", "stream.ts", "x.ts.ts"}) {
        SCOPED_TRACE(name);
        fs::copy_file(zelvane::testing::banner_video(), dir / name, fs::copy_options::overwrite_existing);
        Played p;
        std::string out = printed([&] { p = play(base() + playlist_target(dir / name), "names"); });
        EXPECT_EQ(p.rc, 0) << p.log;
        EXPECT_EQ(p.frames, 150) << p.log;  // 6 seconds at 25 frames per second
        EXPECT_THAT(out, HasSubstr("-i file:" + (dir / name).string() + " "));
    }
    fs::remove_all(dir);
}

// An input that never delivers data holds up only its own request, and only up to the
// time limit. FFmpeg stalls there through a stand-in executable that never answers for
// inputs called "stall" and runs the real FFmpeg for every other input.
TEST_F(TranscodeTest, AStalledInputHoldsUpNoOtherFile) {
    const fs::path dir = fs::temp_directory_path() / ("zelvane-hold-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path exe = dir / "ffmpeg";
    std::ofstream(exe) << "#!/bin/sh\ncase \"$*\" in *stall*) exec sleep 600;; esac\nexec '" << get_ffmpeg_exe()
                       << "' \"$@\"\n";
    fs::permissions(exe, fs::perms::owner_all);
    const fs::path stalled = dir / "stall.mp4";
    fs::copy_file(zelvane::testing::banner_video(), stalled);

    Transcoder::Options options;
    options.ffmpeg_exe = exe.string();
    options.metadata_time_limit = 4s;
    restart(options);

    ::testing::internal::CaptureStdout();
    std::atomic<int> finished{0};
    int stalled_place = 0, other_place = 0;
    auto held = std::async(std::launch::async, [&] {
        auto r = get(playlist_target(stalled));
        stalled_place = ++finished;
        return r;
    });
    while (children_named("sleep").empty() && held.wait_for(10ms) != std::future_status::ready) {}
    RawResponse other = get(playlist_target(long_clip()));
    other_place = ++finished;
    RawResponse s0 = get(segment_target_in(other.body, 0));
    const bool held_ended = held.wait_for(60s) == std::future_status::ready;
    std::string out = ::testing::internal::GetCapturedStdout();
    if (!held_ended)
        for (pid_t p : children_named("sleep")) ::kill(p, SIGKILL);
    ASSERT_TRUE(held_ended);
    RawResponse held_res = held.get();

    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(s0.status, 200);
    EXPECT_EQ(other_place, 1);
    EXPECT_EQ(stalled_place, 2);
    EXPECT_EQ(held_res.status, 500);
    EXPECT_EQ(held_res.body, "FFmpeg reported no metadata within 4 s");
    EXPECT_THAT(out, HasSubstr("[ffmpeg] error collecting metadata: FFmpeg reported no metadata within 4 s\n"));
    EXPECT_TRUE(children_end("sleep", 10s));
    fs::remove_all(dir);
}

// Two players reading one playlist at once each get every frame.
TEST_F(TranscodeTest, TwoPlayersOfOneFileEachGetEveryFrame) {
    const std::string url = base() + playlist_target(long_clip());
    ::testing::internal::CaptureStdout();
    auto a = std::async(std::launch::async, [&] { return play(url, "player-a"); });
    auto b = std::async(std::launch::async, [&] { return play(url, "player-b"); });
    Played pa = a.get(), pb = b.get();
    ::testing::internal::GetCapturedStdout();
    for (const Played* p : {&pa, &pb}) {
        EXPECT_EQ(p->rc, 0) << p->log;
        EXPECT_EQ(p->frames, 473) << p->log;
        EXPECT_THAT(p->log, Not(HasSubstr("orrupt"))) << p->log;
    }
}

// A segment whose FFmpeg dies or stalls half-way is never answered as a whole one: an
// error before its first bytes, a cut answer (no last chunk) after them; the next request
// of the player starts afresh.
TEST_F(TranscodeTest, ASegmentThatCannotBeCompletedIsAnErrorNotAShortAnswer) {
    Transcoder::Options options;
    options.stall_time_limit = 3s;
    restart(options);
    const fs::path clip = noise_clip();
    struct Row {
        int signal;
        std::string why;
    };
    const std::vector<Row> rows = {
        {SIGKILL, "FFmpeg was ended by signal 9"},
        {SIGSTOP, "FFmpeg reported nothing for 3 s; stopped"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        ::testing::internal::CaptureStdout();
        const auto before = children_named("ffmpeg");
        RawResponse playlist = get(playlist_target(clip));
        ASSERT_EQ(playlist.status, 200);
        // The playlist's FFmpeg has started on segment 0; stop or kill it there.
        auto ffmpegs = new_children_named("ffmpeg", before);
        ASSERT_EQ(ffmpegs.size(), 1u);
        ::kill(ffmpegs[0], row.signal);
        auto cut = std::async(std::launch::async, [&] { return get(segment_target_in(playlist.body, 0)); });
        const bool answered = cut.wait_for(60s) == std::future_status::ready;
        if (!answered) ::kill(ffmpegs[0], SIGKILL);
        RawResponse res = cut.get();
        RawResponse again = get(segment_target_in(playlist.body, 0));
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(answered);
        if (res.status == 200)
            EXPECT_FALSE(dechunk(res.body));
        else
            EXPECT_EQ(res.status, 500);
        EXPECT_THAT(out, HasSubstr("[transcode] segment n = 0 failed: " + row.why + "\n"));
        EXPECT_EQ(again.status, 200);
        auto whole = dechunk(again.body);
        ASSERT_TRUE(whole);
        EXPECT_NEAR(video_span(*whole).duration, 10, 0.02);
    }
}

// A client that hangs up in the middle of a segment takes its FFmpeg with it, and the next
// client is served at once.
TEST_F(TranscodeTest, AnAbandonedSegmentStopsItsFfmpeg) {
    Transcoder::Options options;
    options.stall_time_limit = 120s;  // only the client's leaving can stop the FFmpeg here
    restart(options);
    const fs::path clip = noise_clip();
    ::testing::internal::CaptureStdout();
    RawResponse playlist = get(playlist_target(clip));
    ASSERT_EQ(playlist.status, 200);
    auto ffmpegs = children_named("ffmpeg");
    ASSERT_EQ(ffmpegs.size(), 1u);
    // FFmpeg cannot finish the segment while it is stopped.
    ::kill(ffmpegs[0], SIGSTOP);
    request_and_hang_up(port(), segment_target_in(playlist.body, 0), 300ms);
    const bool stopped = children_end("ffmpeg", 20s);
    if (!stopped) ::kill(ffmpegs[0], SIGKILL);

    const auto start = std::chrono::steady_clock::now();
    RawResponse next_playlist = get(playlist_target(clip));
    RawResponse next = get(segment_target_in(next_playlist.body, 0));
    const auto took = std::chrono::steady_clock::now() - start;
    std::string out = ::testing::internal::GetCapturedStdout();
    std::printf("[bench] next client's playlist and first segment after an abandoned one: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    EXPECT_TRUE(stopped);
    EXPECT_THAT(out, HasSubstr("[transcode] segment n = 0 failed: the client has gone; FFmpeg stopped\n"));
    EXPECT_EQ(next.status, 200);
    EXPECT_FALSE(next.body.empty());
}

// A player reading ahead asks for the next segment while it still reads the current one,
// which goes on; a seek ends the segments its player still reads.
TEST_F(TranscodeTest, ReadingAheadKeepsTheSegmentBeingReadASeekEndsIt) {
    Transcoder::Options options;
    options.stall_time_limit = 120s;  // only a later request can end a segment here
    restart(options);
    const fs::path clip = noise_clip();
    ::testing::internal::CaptureStdout();
    const auto before = children_named("ffmpeg");
    RawResponse playlist = get(playlist_target(clip));
    ASSERT_EQ(playlist.status, 200);
    auto ffmpegs = new_children_named("ffmpeg", before);
    ASSERT_EQ(ffmpegs.size(), 1u);
    const pid_t first = ffmpegs[0];  // the playlist's run, which makes segment 0
    auto alive = [&] {
        const auto now = children_named("ffmpeg");
        return std::find(now.begin(), now.end(), first) != now.end();
    };

    // Segment 0 is asked for and not read (its answer has begun); FFmpeg waits on its output.
    int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string req = "GET " + segment_target_in(playlist.body, 0) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(held, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    pollfd p{held, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30'000), 1);

    RawResponse next = get(segment_target_in(playlist.body, 1));
    EXPECT_EQ(next.status, 200);
    EXPECT_TRUE(dechunk(next.body));
    EXPECT_TRUE(alive());

    RawResponse seek = get(segment_target_in(playlist.body, 0));
    const bool ended = ffmpeg_ends(first, 2s);
    ::close(held);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(seek.status, 200);
    EXPECT_TRUE(ended);
}

TEST(Transcoder, FfmpegThatCannotStartKeepsNoPlayer) {
    Transcoder::Options options;
    options.ffmpeg_exe = "/nonexistent/ffmpeg";
    Transcoder t(1234, kToken, options);
    const std::string path = long_clip().string();
    http::Request req{"GET", "/m3u8/" + path + "?access_token=" + kToken, {}, "127.0.0.1"};
    ::testing::internal::CaptureStdout();
    auto res = t.handle_m3u8(req, path);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(t.client_count(), 0u);
    EXPECT_THAT(out, HasSubstr("Command: /nonexistent/ffmpeg -loglevel level+info -hide_banner -copyts -ss 0 -t 10 "
                               "-protocol_whitelist file -i file:"));

    // Player 1 was handed out and failed; a segment request for it fails the same way.
    http::Request seg{"GET", "/transcode/" + path + ".ts?n=0&access_token=" + kToken + "&client=1", {}, "127.0.0.1"};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(t.handle_segment(seg, path + ".ts").status, 500);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(t.client_count(), 1u);  // kept, to be started again by its next request
}

TEST(Transcoder, PlayersAreBoundedAndTheLongestUnusedEnds) {
    Transcoder::Options options;
    options.max_clients = 2;
    Transcoder t(1234, kToken, options);
    // A large stream, so every FFmpeg is still running (waiting for its output to be read).
    const std::string path = noise_clip().string();
    http::Request req{"GET", "/m3u8/x?access_token=" + kToken, {}, "127.0.0.1"};
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(t.handle_m3u8(req, path).status, 200);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(t.client_count(), 2u);
    EXPECT_THAT(out, HasSubstr("[transcode] ending player 1\n"));
    EXPECT_EQ(children_named("ffmpeg").size(), 2u);
}

TEST(Transcoder, PathsMatchComponentByComponent) {
    const std::string clip = "/v/long clip.mp4";
    EXPECT_TRUE(same_file_path(clip, clip));
    EXPECT_TRUE(same_file_path(clip, "/v//long clip.mp4"));
    EXPECT_TRUE(same_file_path(clip, "//v/./long clip.mp4"));
    EXPECT_FALSE(same_file_path(clip, "/v/long clip.mp"));
    EXPECT_FALSE(same_file_path(clip, "v/long clip.mp4"));  // relative is not absolute
}

// 2,000 file and relay requests over 32 keep-alive connections while FFmpeg plays a
// transcoded file through the server at its natural speed: none fails, and the player
// still gets every frame. Prints the 99th percentile of the request times.
TEST_F(TranscodeTest, BurstCompletesWhileATranscodeRuns) {
    const fs::path dir = fs::temp_directory_path() / ("zelvane-burst-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::string content(64 * 1024, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7) % 256);
    std::ofstream(dir / "data.mp4", std::ios::binary) << content;

    httplib::Server remote;
    remote.Get("/seg.ts", [](const httplib::Request&, httplib::Response& res) { res.set_content("segment", "video/mp2t"); });
    int remote_port = remote.bind_to_any_port("127.0.0.1");
    std::thread remote_thread([&] { remote.listen_after_bind(); });
    while (!remote.is_running()) std::this_thread::yield();

    ::testing::internal::CaptureStdout();  // thousands of request lines
    const fs::path clip = noise_clip();
    auto player = std::async(std::launch::async, [&] { return play(base() + playlist_target(clip), "burst", {"-re"}); });
    // The burst starts once the player has its playlist.
    while (children_named("ffmpeg").size() < 2 && player.wait_for(10ms) != std::future_status::ready) {}

    constexpr int kConnections = 32;
    constexpr int kRequests = 2000;
    std::atomic<int> ok{0}, failed{0};
    std::vector<std::vector<double>> times(kConnections);
    std::vector<std::thread> clients;
    for (int c = 0; c < kConnections; ++c) {
        clients.emplace_back([&, c] {
            std::mt19937 random(20261213u + static_cast<unsigned>(c));
            httplib::Client client("127.0.0.1", port());
            client.set_keep_alive(true);
            for (int i = c; i < kRequests; i += kConnections) {
                bool good = false;
                const auto start = std::chrono::steady_clock::now();
                if (random() % 10 == 0) {
                    auto res = client.Get("/proxy/http://127.0.0.1:" + std::to_string(remote_port) + "/seg.ts",
                                          {{"X-Zelvane-Token", kToken}});
                    good = res && res->status == 200 && res->body == "segment";
                } else {
                    const size_t first = random() % (content.size() - 100);
                    auto res = client.Get("/file/" + media_path_encode((dir / "data.mp4").string()) +
                                              "?access_token=" + kToken,
                                          {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(first + 99)}});
                    good = res && res->status == 206 && res->body == content.substr(first, 100);
                }
                times[c].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
                (good ? ok : failed)++;
            }
        });
    }
    for (auto& t : clients) t.join();
    const bool transcode_ran_throughout = player.wait_for(0s) != std::future_status::ready;
    Played played = player.get();
    ::testing::internal::GetCapturedStdout();
    remote.stop();
    remote_thread.join();
    fs::remove_all(dir);

    std::vector<double> all;
    for (auto& t : times) all.insert(all.end(), t.begin(), t.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kRequests));
    const auto slow = std::count_if(all.begin(), all.end(), [](double ms) { return ms > 500; });
    std::printf("[bench] %d requests over %d connections during a transcode: p50 %.2f ms, p99 %.2f ms, max %.2f ms, "
                "%lld over 500 ms\n",
                kRequests, kConnections, all[all.size() / 2], all[all.size() * 99 / 100], all.back(),
                static_cast<long long>(slow));

    EXPECT_EQ(ok.load(), kRequests);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_TRUE(transcode_ran_throughout);
    EXPECT_EQ(played.rc, 0) << played.log;
    EXPECT_EQ(played.frames, 300) << played.log;  // 12 seconds at 25 frames per second
}

}  // namespace
}  // namespace zelvane::app
