// The local server over real loopback connections: the request gate, the file route with
// byte ranges, and the relay route against a local stand-in for the remote host.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/server/fileserver.hpp"
#include "app/server/http.hpp"
#include "app/server/localhost.hpp"
#include "app/server/media_url.hpp"
#include "platform/fd.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/raw_http.hpp"

namespace zelvane::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using zelvane::testing::raw_request;
using zelvane::testing::RawResponse;
using zelvane::testing::url_path_encode;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kToken = "Zq8XbT3kLm0Pw9RvYc2NfHs4Dj7GaE1u";

// Byte i is i % 251, so byte 300 is 49. With a period of 251, a body copied from the wrong offset
// matches the expected substring only if the two offsets differ by a multiple of 251, so range
// answers that are off by a few bytes show up as mismatches.
std::string pattern_bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

// The stream is a temporary, so it is flushed and closed at the end of this statement and the file
// is complete before the caller goes on. An existing file of that name is truncated first.
void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// The most memory this process has had resident so far (VmHWM), in bytes.
uint64_t peak_resident_bytes() {
    // Reading /proc/self/status ties this measure to Linux; VmHWM only ever rises over a process's
    // life, so a later reading minus an earlier one is how far the peak has grown in between.
    std::ifstream status("/proc/self/status");
    std::string line;
    // The VmHWM value is in kB. For example "VmHWM:   51200 kB" gives stoull("   51200 kB") =
    // 51200, because stoull skips the leading blanks and stops at " kB", and that is 52428800
    // bytes.
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    // The test goes on after this failure, and 0 is returned in place of a reading.
    ADD_FAILURE() << "no VmHWM in /proc/self/status";
    return 0;
}

// This is 1048576. It is used both for limits in bytes and to print byte counts as MiB.
constexpr uint64_t kMiB = 1 << 20;

// The fixture holds one scratch folder per process, shared by every test of the suite, plus a
// fresh LocalhostServer for each test, which SetUp starts. Tests reach the server on
// server_.port(), not on the 0 it is constructed with.
class ServerTest : public ::testing::Test {
protected:
    // A send to a socket whose peer has closed would raise SIGPIPE, and its default action ends
    // the process. Tests here close client connections while the server may still be writing, so
    // the signal is ignored and such writes fail with an error instead.
    static void SetUpTestSuite() {
        std::signal(SIGPIPE, SIG_IGN);
        // The process id in the name keeps two runs of this binary at once from sharing or
        // removing each other's folder.
        dir_ = fs::temp_directory_path() / ("zelvane-server-test-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        // Each name gets the same 1000 pattern bytes. Between them they cover a space in the name,
        // an upper-case extension, a text file, no dot at all, a name that is only ".mp4", and a
        // trailing dot; the refusal and failure rows below rely on each one.
        for (const char* name : {"a.mp4", "my clip.mp4", "clip.MP4", "notes.txt", "noext", ".mp4", "dotted."})
            write_file(dir_ / name, pattern_bytes(1000));
        // A video of zero bytes, for the row where no range can be met.
        write_file(dir_ / "empty.webm", "");
        // The link's own name ends in .mp4 but it points at notes.txt, so the refusal row can show
        // that the target's extension is the one checked.
        fs::create_symlink(dir_ / "notes.txt", dir_ / "shadow-link.mp4");
        // 40 MiB without using 40 MiB of disk.
        int fd = ::open((dir_ / "big.mkv").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // An ASSERT inside a static void function only returns from it, so on failure the suite
        // goes on without big.mkv, and the tests that use that file fail on their own.
        ASSERT_GE(fd, 0);
        // Extending with ftruncate makes a 41943040-byte file whose unwritten bytes read as zeros,
        // without writing 40 MiB of data.
        ASSERT_EQ(::ftruncate(fd, 40 << 20), 0);
        // "END" takes offsets 41943037 to 41943039, the last three bytes. A test can then see that
        // a range said to run to the end really delivered the file's final bytes.
        ASSERT_EQ(::pwrite(fd, "END", 3, (40 << 20) - 3), 3);
        ::close(fd);
    }
    // This also removes files that single tests add to the folder, such as the Latin-1 video and
    // the names with 0xFF.
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // Every test starts with a started server of its own; a failed start stops the test before any
    // request is made.
    void SetUp() override { ASSERT_TRUE(server_.start()); }

    // The default query carries the right token. Rows pass "" to leave the token out, or another
    // query to put it under a different name or value. The folder path is the plain byte path,
    // encoded by url_path_encode before it goes into the target.
    std::string file_target(const std::string& name, const std::string& query = "?access_token=" + kToken) {
        return "/file/" + url_path_encode((dir_ / name).string()) + query;
    }

    // Runs `fn` and returns what the server printed meanwhile.
    template <class F>
    std::string printed(F&& fn) {
        ::testing::internal::CaptureStdout();
        // Only what is printed while fn runs ends up in the returned text, so earlier requests'
        // log lines cannot satisfy a row's HasSubstr check.
        fn();
        return ::testing::internal::GetCapturedStdout();
    }

    // It is static so SetUpTestSuite can set it before any fixture exists, and inline so no
    // definition outside the class is needed.
    static inline fs::path dir_;
    LocalhostServer server_{0, kToken};
};

// ---- the gate's refusals ----

struct Refusal {
    // Each row is one refused request. `what` labels the row in failure messages, `status` and
    // `body` are the expected answer, and the headers are compared as a whole list.
    const char* what;
    std::string method;
    std::string target;
    Headers headers;
    int status;
    Headers answer_headers;  // exactly, in order
    std::string body;
    std::string line;  // printed on standard output
};

TEST_F(ServerTest, RefusalsCarryTheirStatusHeadersBodyAndLine) {
    // Refusals come in two head shapes, with and without a Content-Type line; each row states
    // which one it expects.
    const Headers no_headers = {{"Content-Length", "0"}, {"Connection", "close"}};
    const Headers text_type = {
        {"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", "0"}, {"Connection", "close"}};
    // A valid Range is sent, so the refusal comes from the condition the row is about and not from
    // a missing range.
    const Headers range = {{"Range", "bytes=0-"}};
    const std::string tok = "?access_token=" + kToken;
    // The log line shows the decoded path, not the encoded target that was sent.
    const std::string missing = (dir_ / "missing.mp4").string();
    // The order of checks is part of what is tested. A bad token refuses before the file is looked
    // at, a missing file before its extension is checked. The "empty extension" line ends in "\n",
    // so nothing may follow "extension " on that line. The NUL row matches only the start of its
    // line, because the path printed there holds the NUL.
    const std::vector<Refusal> rows = {
        {"POST to a file", "POST", file_target("a.mp4"), range, 405, text_type, "",
         "[localhost] blocked request with non-GET method"},
        {"no token", "GET", file_target("a.mp4", ""), range, 400, no_headers, "",
         "[localhost] Blocked request with missing access_token"},
        {"token in another parameter", "GET", file_target("a.mp4", "?token=" + kToken), range, 400, no_headers, "",
         "[localhost] Blocked request with missing access_token"},
        {"wrong token", "GET", file_target("a.mp4", "?access_token=x" + kToken), range, 403, text_type, "",
         "[localhost] Blocked request with incorrect access_token"},
        {"missing file", "GET", file_target("missing.mp4"), range, 404, no_headers, "",
         "[localhost] Blocked request with invalid path \"" + missing + "\""},
        {"empty Range value", "GET", file_target("a.mp4"), {{"Range", ""}}, 403, text_type, "",
         "[localhost] Blocked request with missing range"},
        {"upper-case extension", "GET", file_target("clip.MP4"), range, 403, text_type, "",
         "[fileserver] Blocked request with unsupported extension MP4"},
        {"text file", "GET", file_target("notes.txt"), range, 403, text_type, "",
         "[fileserver] Blocked request with unsupported extension txt"},
        {"empty extension", "GET", file_target("dotted."), range, 403, text_type, "",
         "[fileserver] Blocked request with unsupported extension \n"},
        // The file behind a link decides, not the link's own name.
        {"link named .mp4 to a text file", "GET", file_target("shadow-link.mp4"), range, 403, text_type, "",
         "[fileserver] Blocked request with unsupported extension txt"},
        // A NUL must not cut the name short: notes.txt must not be served as video.
        {"NUL inside the path", "GET", "/file/" + url_path_encode((dir_ / "notes.txt").string()) + "%00.mp4" + tok,
         range, 404, no_headers, "", "[localhost] Blocked request with invalid path"},
        {"unknown route", "GET", "/files/x.mp4" + tok, {}, 500,
         {{"Content-Type", "text/plain"}, {"Content-Length", "20"}, {"Connection", "close"}}, "Unrecognized request",
         "[localhost] Received request."},
        {"root", "GET", "/" + tok, {}, 500,
         {{"Content-Type", "text/plain"}, {"Content-Length", "20"}, {"Connection", "close"}}, "Unrecognized request",
         "[localhost] Received request."},
    };
    // Each row runs on a new raw connection against the same server, so a refusal must not leave
    // the server unable to take the next row.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RawResponse res;
        // The request is sent inside the capture, so `out` holds exactly the lines the server
        // printed for this row.
        std::string out = printed([&] { res = raw_request(server_.port(), row.method, row.target, row.headers); });
        EXPECT_EQ(res.status, row.status);
        // The headers are compared as an ordered list. An extra, missing or reordered header fails
        // the row.
        EXPECT_EQ(res.headers, row.answer_headers);
        EXPECT_EQ(res.body, row.body);
        // Every request, refused or not, is logged as received before any blocking line.
        EXPECT_THAT(out, HasSubstr("[localhost] Received request.\n"));
        EXPECT_THAT(out, HasSubstr(row.line));
    }
}

// These requests pass the gate, with the right token, a non-empty Range and an existing file, and
// then fail. All of them get the same HTML 500 page, whatever the cause.
TEST_F(ServerTest, FailuresAfterOpeningAnswerTheGenericPage) {
    // The causes are malformed ranges (not a number, another unit, reversed, a stray extra dash),
    // ranges that cannot be met (starting at or past byte 1000 of the 1000-byte file, or any range
    // of the empty file), and names that have no extension.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"a.mp4", "bytes=abc"},
        {"a.mp4", "items=0-1"},
        {"a.mp4", "bytes=5-2"},
        {"a.mp4", "bytes=-5-10"},
        {"a.mp4", "bytes=1000-"},                   // starts past the end
        {"a.mp4", "bytes=99999999999999999999999-"},  // far past the end
        {"empty.webm", "bytes=0-"},                 // nothing to send
        {"noext", "bytes=0-"},
        {".mp4", "bytes=0-"},  // a hidden file's name has no extension
    };
    // Each row is sent on a new connection, and the final request after the loop checks that a run
    // of failures leaves the server serving.
    for (auto& [name, range] : rows) {
        SCOPED_TRACE(name + " " + range);
        auto res = raw_request(server_.port(), "GET", file_target(name), {{"Range", range}});
        EXPECT_EQ(res.status, 500);
        EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_THAT(res.body, HasSubstr("500 Internal Server Error"));
    }
    // The server goes on serving.
    EXPECT_EQ(raw_request(server_.port(), "GET", file_target("a.mp4"), {{"Range", "bytes=0-0"}}).status, 206);
}

// Requests are handed straight to handle(), so remote_addr can be any text, including an empty
// one, without a real socket.
TEST_F(ServerTest, OnlyLoopbackClientsPass) {
    struct Row {
        std::string addr;
        int status;
    };
    // Every 127.x.y.z address and ::1 pass. Private IPv4 addresses, link-local IPv6 and an empty
    // address are refused.
    for (const auto& [addr, status] : std::vector<Row>{
             {"192.168.1.20", 403}, {"10.0.0.1", 403}, {"fe80::1", 403}, {"", 403},
             {"127.0.0.1", 206}, {"127.3.2.1", 206}, {"::1", 206}}) {
        SCOPED_TRACE(addr);
        // The fields go in the order method, url, headers, remote_addr.
        http::Request req{"GET", file_target("a.mp4"), {{"Range", "bytes=0-9"}}, addr};
        http::Response res;
        std::string out = printed([&] { res = server_.handle(req); });
        EXPECT_EQ(res.status, status);
        if (status == 403) {
            EXPECT_THAT(out, HasSubstr("[localhost] Blocked request from unknown remote_addr\n"));
            // Here the answer holds only Content-Type. The same kind of refusal seen on the wire
            // in the refusal rows also carries Content-Length and Connection.
            EXPECT_EQ(res.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"}}));
        }
    }
}

// ---- ranges ----

TEST_F(ServerTest, RangesAnswerTheRequestedBytesWithHeadersInOrder) {
    const std::string content = pattern_bytes(1000);
    struct Row {
        std::string name;
        std::string header_name;
        std::string range;
        uint64_t first;
        uint64_t last;
    };
    // The rows give first and last byte of the expected Content-Range for a 1000-byte file.
    // "bytes=-100" means the last 100 bytes, 900 to 999. "bytes=0-1,5-9" is answered with its
    // first range only. An end past the file, even one too large for 64 bits, is cut to 999. The
    // header name is matched without regard to case. The last row sends no Range header at all.
    const std::vector<Row> rows = {
        {"a.mp4", "Range", "bytes=0-", 0, 999},
        {"a.mp4", "Range", "bytes=500-", 500, 999},
        {"a.mp4", "Range", "bytes=-100", 900, 999},
        {"a.mp4", "Range", "bytes=0-1,5-9", 0, 1},
        {"a.mp4", "Range", "bytes=990-5000", 990, 999},
        {"a.mp4", "rAnGe", "bytes=3-3", 3, 3},
        {"a.mp4", "Range", "bytes=0-99999999999999999999999", 0, 999},
        {"a.mp4", "Range", "bytes=-99999999999999999999999", 0, 999},
        {"my clip.mp4", "Range", "bytes=10-19", 10, 19},
        {"a.mp4", "", "", 0, 999},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name + " " + row.range);
        // No Range header at all (the web view's first request) reads as the open range from 0.
        Headers headers;
        // An empty header_name means no header is sent at all, not a header with an empty value;
        // that case is refused with 403 in the refusal rows.
        if (!row.header_name.empty()) headers = {{row.header_name, row.range}};
        auto res = raw_request(server_.port(), "GET", file_target(row.name), headers);
        // ASSERT stops the row at a wrong status, so the header and body checks below are not run
        // against an error page.
        ASSERT_EQ(res.status, 206);
        // Content-Type follows from the .mp4 extension. Content-Length is last - first + 1, so for
        // 990-999 it is 10.
        const Headers expected = {
            {"Content-Type", "video/mp4"},
            {"Connection", "Keep-Alive"},
            {"Accept-Ranges", "bytes"},
            {"Access-Control-Allow-Origin", "*"},
            {"Content-Range", "bytes " + std::to_string(row.first) + "-" + std::to_string(row.last) + "/1000"},
            {"Content-Length", std::to_string(row.last - row.first + 1)},
        };
        EXPECT_EQ(res.headers, expected);
        // The body must be exactly the named bytes, taken from the pattern at the same offsets.
        EXPECT_EQ(res.body, content.substr(row.first, row.last - row.first + 1));
    }
}

TEST_F(ServerTest, PathsAreDecodedTwiceAndUsedAsDecoded) {
    // The folder path goes into these targets unencoded, so only the parts written as escapes are
    // tested for decoding.
    const std::string dir = dir_.string();
    // "%20" once, "%2520" twice, and an encoded slash after the route all reach the file.
    for (const std::string& target :
         {"/file/" + dir + "/my%20clip.mp4", "/file/" + dir + "/my%2520clip.mp4", "/file%2F" + dir + "/my%20clip.mp4"}) {
        // "%2520" decodes once to "%20" and again to a space. "/file%2F" becomes "/file/" only
        // after decoding, so the route is recognised on the decoded text.
        SCOPED_TRACE(target);
        auto res = raw_request(server_.port(), "GET", target + "?access_token=" + kToken, {{"Range", "bytes=0-3"}});
        EXPECT_EQ(res.status, 206);
        EXPECT_EQ(res.body, pattern_bytes(4));
    }
    // Bytes that are no UTF-8 are the file's own name, encoded once or twice; never U+FFFD.
    write_file(dir_ / "my\xFF" "clip.mp4", pattern_bytes(1000));
    write_file(dir_ / "my\xEF\xBF\xBD" "clip.mp4", "wrong");
    // 0xFF is sent escaped once and escaped twice. Both must reach the file whose name holds the
    // raw byte.
    for (const std::string& target : {"/file/" + dir + "/my%FFclip.mp4", "/file/" + dir + "/my%25FFclip.mp4"}) {
        SCOPED_TRACE(target);
        auto res = raw_request(server_.port(), "GET", target + "?access_token=" + kToken, {{"Range", "bytes=0-3"}});
        EXPECT_EQ(res.status, 206);
        EXPECT_EQ(res.body, pattern_bytes(4));
    }
}

// A real video named in Latin-1 ("caf\xe9.mp4", no UTF-8) is fetched whole by an HTTP
// client at the URL the server's own encoding makes of its byte path.
TEST_F(ServerTest, AVideoNamedInLatin1IsServedByItsBytePath) {
    // The name holds the single byte 0xE9, so it is not valid UTF-8 and exercises the byte path
    // all the way through.
    const fs::path video = dir_ / "caf\xE9.mp4";
    fs::copy_file(zelvane::testing::player_h264_video(), video, fs::copy_options::overwrite_existing);
    std::ifstream in(video, std::ios::binary);
    const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The copy must be larger than 1000 bytes, so a whole-file answer cannot pass by matching one
    // of the small pattern files.
    ASSERT_GT(want.size(), 1000u);
    const std::string url = media_url(server_.port(), "file", video.string());
    // The byte 0xE9 comes out as "%25E9", which is "%E9" escaped a second time. This matches the
    // server's two rounds of decoding tested above.
    EXPECT_THAT(url, HasSubstr("/caf%25E9.mp4"));
    httplib::Client client("127.0.0.1", server_.port());
    // Only the part from "/file/" on is kept, because the client is already set to host and port,
    // and the token is appended as the gate requires.
    auto res = client.Get(url.substr(url.find("/file/")) + "?access_token=" + kToken);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 206);
    EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4");
    // EXPECT_TRUE with a size message is used so that a mismatch prints the two lengths instead of
    // the whole video.
    EXPECT_TRUE(res->body == want) << res->body.size() << " of " << want.size() << " bytes";
}

TEST_F(ServerTest, RangesToTheEndAreSentWholeOthersAtMost32MiB) {
    // 40 << 20 is 41943040, the size given to big.mkv when the suite was set up.
    constexpr uint64_t size = 40 << 20;
    const std::string total = "/" + std::to_string(size);
    // A range that stops short of the end gets at most 32 MiB, and the player asks again.
    auto res = raw_request(server_.port(), "GET", file_target("big.mkv"), {{"Range", "bytes=0-41943038"}});
    ASSERT_EQ(res.status, 206);
    // The type follows from the .mkv extension.
    EXPECT_EQ(res.header("Content-Type"), "video/x-matroska");
    EXPECT_EQ(res.header("Content-Range"), "bytes 0-33554431" + total);
    EXPECT_EQ(res.body.size(), 33554432u);

    // A range to the end, and a request without a Range header (the web view's first
    // request), get everything to the end: the web view never asks for the rest.
    for (const Headers& headers : {Headers{{"Range", "bytes=0-"}}, Headers{}, Headers{{"Range", "bytes=1048577-"}}}) {
        // The expected first byte comes from the headers: none, or "bytes=0-", starts at 0, and
        // the third case starts at 1048577. For that one, Content-Length is 41943040 - 1048577 =
        // 40894463.
        const uint64_t first = headers.empty() ? 0 : headers[0].second == "bytes=0-" ? 0 : 1048577;
        SCOPED_TRACE(first);
        res = raw_request(server_.port(), "GET", file_target("big.mkv"), headers);
        ASSERT_EQ(res.status, 206);
        EXPECT_EQ(res.header("Content-Range"), "bytes " + std::to_string(first) + "-41943039" + total);
        EXPECT_EQ(res.header("Content-Length"), std::to_string(size - first));
        // ASSERT here so the substr below never runs on a body shorter than three bytes.
        ASSERT_EQ(res.body.size(), size - first);
        // The last three bytes are the "END" written at the file's end, so the range really
        // reached it.
        EXPECT_EQ(res.body.substr(res.body.size() - 3), "END");
    }
}

// Clients that ask for large ranges and then read nothing must not make the server hold
// the ranges: it reads the file only as fast as each client takes it.
TEST_F(ServerTest, ClientsThatDoNotReadHoldLittleMemory) {
    // Each request stops short of the end, so each answer is capped at 32 MiB. Holding all 24 in
    // full would take 768 MiB, far above the 128 MiB limit below.
    constexpr int kClients = 24;  // each asks for 32 MiB that does not run to the end
    const std::string request = "GET " + file_target("big.mkv") +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-33554431\r\n\r\n";
    // The high-water mark before any client connects; the growth measured later counts only new
    // peak above it.
    const uint64_t before = peak_resident_bytes();
    std::vector<platform::UniqueFd> clients;
    for (int i = 0; i < kClients; ++i) {
        // UniqueFd closes the socket when it is destroyed. Moving each one into `clients` keeps
        // every connection open, and unread, until the test ends.
        platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(fd);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(server_.port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
        ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        clients.push_back(std::move(fd));
    }
    // Once a client has its answer's head, the server has made that answer.
    for (auto& fd : clients) {
        // The head is read one byte at a time and the loop stops right after the blank line, so no
        // byte of the body is taken and each answer's body stays unread.
        std::string head;
        char c;
        while (!head.ends_with("\r\n\r\n") && ::recv(fd.get(), &c, 1, 0) == 1) head += c;
        ASSERT_THAT(head, HasSubstr("Content-Range: bytes 0-33554431/41943040\r\n"));
    }
    // The peak is read only after all 24 heads have come, so all 24 answers are under way when it
    // is measured.
    const uint64_t growth = peak_resident_bytes() - before;
    std::printf("peak resident growth for %d clients that read nothing: %.1f MiB\n", kClients,
                static_cast<double>(growth) / kMiB);
    EXPECT_LT(growth, 128 * kMiB) << "the server held " << growth / kMiB << " MiB for " << kClients
                                 << " clients that read nothing";
}

// Five single-byte ranges go over one kept-alive connection. Request i must get byte i of the
// pattern, so a connection that went wrong after its first answer would fail a later one.
TEST_F(ServerTest, KeepAliveConnectionServesSeveralRequests) {
    httplib::Client client("127.0.0.1", server_.port());
    client.set_keep_alive(true);
    for (int i = 0; i < 5; ++i) {
        auto res = client.Get(file_target("a.mp4"), {{"Range", "bytes=" + std::to_string(i) + "-" + std::to_string(i)}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 206);
        EXPECT_EQ(res->body, pattern_bytes(1000).substr(static_cast<size_t>(i), 1));
    }
}

// ---- clients that hold connections ----

platform::UniqueFd connect_to(uint16_t port) {
    // If socket fails, fd is empty and connect is not tried.
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On a failed connect the descriptor is closed, and the caller sees an empty UniqueFd.
    if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
    return fd;
}

// This is true only if the whole text went out in one send. MSG_NOSIGNAL turns a closed peer into
// an error return instead of a signal.
bool send_text(int fd, std::string_view text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// The entries of a /proc directory: this process's threads or open descriptors.
size_t proc_entries(const char* dir) {
    // directory_iterator leaves out "." and "..", so the count is the number of threads or open
    // descriptors.
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The threads the local server has started for requests (and what those started in turn,
// which inherit the name), apart from its event loop named "localhost".
size_t request_threads() {
    // Each thread's name is read from its comm file, and only names beginning "localhost-" are
    // counted, so a thread named just "localhost" is not.
    size_t n = 0;
    for (auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string name;
        // getline drops the trailing newline that comm ends with. A thread that exits while the
        // folder is being walked leaves `name` empty, and it is not counted.
        std::getline(std::ifstream(task.path() / "comm"), name);
        n += name.starts_with("localhost-");
    }
    return n;
}

// Sends `request` on a new connection and waits at most `limit` for the answer's status
// line; 0 when none came in time.
int status_within(uint16_t port, const std::string& request, std::chrono::milliseconds limit) {
    auto fd = connect_to(port);
    if (!fd || !send_text(fd.get(), request)) return 0;
    // The limit is split into seconds and microseconds. 2000 ms gives 2 s and 0 µs; 1500 ms gives
    // 1 s and 500000 µs.
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    // The timeout holds for each recv on its own, so a server that trickles bytes could keep this
    // loop going longer than `limit`. The loop ends once a line break has arrived, at end of
    // stream, or at a timeout.
    char buf[512];
    ssize_t n;
    while (got.find("\r\n") == std::string::npos && (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0) got.append(buf, n);
    // In "HTTP/1.1 206 Partial Content" the code is at offsets 9 to 11. The size check makes sure
    // those three characters are there; any other start gives 0.
    return got.starts_with("HTTP/1.1 ") && got.size() >= 12 ? std::stoi(got.substr(9, 3)) : 0;
}

// Many clients that send a request head a byte at a time and need no token must not keep
// the player's requests waiting: each is answered within a second while 256 such
// connections are held open and fed.
TEST_F(ServerTest, SlowClientsDoNotHoldUpThePlayer) {
    // Each slow connection sends only a request line and never a blank line, so its head never
    // ends. It needs no token to be held open.
    constexpr int kSlow = 256;
    std::vector<platform::UniqueFd> slow;
    for (int i = 0; i < kSlow; ++i) {
        slow.push_back(connect_to(server_.port()));
        ASSERT_TRUE(slow.back());
        ASSERT_TRUE(send_text(slow.back().get(), "GET / HTTP/1.1\r\n"));
    }
    std::atomic<bool> done{false};
    // Every 250 ms one more byte is sent on each slow connection, so none of them falls idle.
    // MSG_DONTWAIT keeps a full buffer from blocking the loop, and the result is ignored.
    std::thread feed([&] {
        while (!done.load()) {
            for (auto& fd : slow) (void)::send(fd.get(), "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    // The wait lets the feed make at least one pass before the timed requests start.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string request = "GET " + file_target("a.mp4") +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-9\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < 4; ++i) {
        const auto start = std::chrono::steady_clock::now();
        // status_within waits up to 2 s, so a late answer is still seen and printed; the check
        // below requires less than 1000 ms.
        const int answered = status_within(server_.port(), request, std::chrono::seconds(2));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::printf("request %d beside %d slow connections: status %d after %lld ms; %zu threads, %zu descriptors "
                    "(%d of them the slow clients')\n",
                    i, kSlow, answered, static_cast<long long>(ms.count()), proc_entries("/proc/self/task"),
                    proc_entries("/proc/self/fd"), kSlow);
        EXPECT_EQ(answered, 206);
        EXPECT_LT(ms.count(), 1000);
        // The pause spreads the four requests over about a second, so they are made while the slow
        // connections keep being fed.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The feed thread is joined before `slow` goes out of scope at the end of the test. The thread
    // reads that vector, so it must not outlive it.
    done = true;
    feed.join();
}

// Many players at once, each on a kept-alive connection: every answer is exact, none fails.
TEST_F(ServerTest, ManyClientsAtOnceGetExactBytes) {
    // 32 threads × 40 requests = 1280 answers, each on a kept-alive connection of its own thread.
    constexpr int kClients = 32;
    constexpr int kRequests = 40;
    const std::string file = pattern_bytes(1000);
    // Atomic because every client thread may increment it at once.
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            httplib::Client client("127.0.0.1", server_.port());
            client.set_keep_alive(true);
            // Each thread is seeded with its own index, so every run sends the same ranges.
            std::mt19937 rng(static_cast<unsigned>(i));
            for (int n = 0; n < kRequests; ++n) {
                // first is in 0..999 and rng() % (1000 - first) is in 0..999-first, so last stays
                // in first..999. For example first = 990 gives last in 990..999.
                const size_t first = rng() % 1000, last = first + rng() % (1000 - first);
                auto res = client.Get(file_target("a.mp4"),
                                      {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}});
                const std::string range = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/1000";
                // A missing response, a wrong status, a wrong Content-Range or a wrong body each
                // count as one wrong answer.
                if (!res || res->status != 206 || res->get_header_value("Content-Range") != range ||
                    res->body != file.substr(first, last - first + 1))
                    ++wrong;
            }
        });
    }
    // All threads are joined before the count is read.
    for (auto& t : clients) t.join();
    EXPECT_EQ(wrong.load(), 0) << "of " << kClients * kRequests << " answers";
}

// ---- the range parser and the decoding helpers ----

TEST(RangeParser, Cases) {
    using R = std::vector<ByteRange>;
    // The largest uint64_t, used both as a file size and as the expected length of a whole-range
    // answer.
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    struct Row {
        std::string value;
        uint64_t size;
        std::expected<R, RangeError> want;
    };
    // These two values stand for the two failure kinds of parse_byte_ranges.
    const auto malformed = std::unexpected(RangeError::Malformed);
    const auto unsatisfiable = std::unexpected(RangeError::Unsatisfiable);
    // ByteRange values are written as {first byte, count}: "bytes=0-1,5-9" gives {0,2} and {5,5}.
    // An empty or blank value gives no ranges, not an error. "bytes=-5" on a 3-byte file is the
    // whole file. An end too large for 64 bits is cut to the file's last byte. Blanks are allowed
    // around a range but not before its dash. A start at or past the end, a suffix of 0, or any
    // range on an empty file cannot be met.
    const std::vector<Row> rows = {
        {"", 10, R{}},
        {"   ", 10, R{}},
        {"bytes=0-0", 10, R{{0, 1}}},
        {"bytes=0-1,5-9", 10, R{{0, 2}, {5, 5}}},
        {"bytes= 1-2 , 4-4", 10, R{{1, 2}, {4, 1}}},
        {"bytes=20-30,2-3", 10, R{{2, 2}}},  // a range past the end is left out
        {"bytes=-5", 3, R{{0, 3}}},
        {"bytes=7-", 10, R{{7, 3}}},
        {"bytes=0-99999999999999999999999", 10, R{{0, 10}}},
        {"bytes=-99999999999999999999999", 10, R{{0, 10}}},
        {"bytes=0-18446744073709551615", kMax, R{{0, kMax}}},
        {"bytes=10-", 10, unsatisfiable},
        {"bytes=-0", 10, unsatisfiable},
        {"bytes=0-", 0, unsatisfiable},
        {"bytes=-1", 0, unsatisfiable},
        {"bytes=18446744073709551615-", 10, unsatisfiable},
        {"bytes=99999999999999999999999-", 10, unsatisfiable},
        {"bytes=", 10, malformed},
        {"bytes=5-2", 10, malformed},
        {"bytes=-5-10", 10, malformed},
        {"bytes=--5", 10, malformed},
        {"bytes=+5-", 10, malformed},
        {"bytes=5", 10, malformed},
        {"bytes=0x10-", 10, malformed},
        {"bytes=1-2,", 10, malformed},
        {"bytes=1 -2", 10, malformed},
        {"Bytes=0-1", 10, malformed},
        {"items=0-1", 10, malformed},
    };
    for (const auto& row : rows) {
        // The trace shows the value in quotes, so a blank or empty value can be told apart in a
        // failure.
        SCOPED_TRACE("\"" + row.value + "\" of " + std::to_string(row.size));
        EXPECT_EQ(parse_byte_ranges(row.value, row.size), row.want);
    }
}

TEST(PathText, ExtensionsDecodingAndQueries) {
    // The extension is the text after the last dot of the last path segment, and a trailing slash
    // is passed over. A name that only starts with a dot, a dot in a folder's name, ".." and ""
    // give none; a trailing dot gives an empty extension.
    const std::vector<std::pair<std::string, std::optional<std::string>>> ext = {
        {"/a/b.mp4", "mp4"}, {"b.tar.gz", "gz"}, {"/a/b.", ""},  {"/a/.mp4", std::nullopt},
        {"/a.d/b", std::nullopt}, {"/a/..", std::nullopt}, {"", std::nullopt}, {"/a/b.mkv/", "mkv"},
    };
    for (auto& [path, want] : ext) EXPECT_EQ(path_extension(path), want) << path;

    // Each call decodes one layer only, so "%2525" becomes "%25". '+' stays '+'. A malformed or
    // cut-off escape is kept as written. "%C3%A9" becomes the two raw bytes, not a character.
    const std::vector<std::pair<std::string, std::string>> decoded = {
        {"a%20b", "a b"},           {"%2525", "%25"},        {"a+b", "a+b"},
        {"%zz%4", "%zz%4"},         {"%", "%"},              {"%C3%A9", "\xC3\xA9"},
    };
    for (auto& [in, want] : decoded) EXPECT_EQ(http::percent_decode(in), want) << in;

    const std::string fffd = "\xEF\xBF\xBD";
    // Valid two- and four-byte sequences pass unchanged. Each bad part becomes the three bytes of
    // U+FFFD: one for a lone 0xFF, two for the overlong pair, three for the encoded surrogate, and
    // one for a three-byte sequence cut off after two.
    const std::vector<std::pair<std::string, std::string>> lossy = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xF0\x9F\x8E\xAC", "\xF0\x9F\x8E\xAC"},
        {"a\xFF" "b", "a" + fffd + "b"},
        {"\xC3(", fffd + "("},
        {"\xC0\xAF", fffd + fffd},          // overlong form
        {"\xED\xA0\x80", fffd + fffd + fffd},  // surrogate
        {"\xE2\x82", fffd},                  // cut short
    };
    for (auto& [in, want] : lossy) EXPECT_EQ(http::utf8_lossy(in), want);

    // In a query value both "%2B" and '+' are decoded, '+' to a space, unlike path decoding above.
    EXPECT_EQ(http::query_value("n=3&access_token=a%2Bb+c", "access_token"), "a+b c");
    // A key given without '=' has an empty value, not a missing one.
    EXPECT_EQ(http::query_value("access_token", "access_token"), "");
    // Empty pairs are skipped, and the first "n" wins.
    EXPECT_EQ(http::query_value("x=1&&n=2&n=5", "n"), "2");
    // An absent key gives nullopt, which tells it apart from the empty value above.
    EXPECT_EQ(http::query_value("x=1", "n"), std::nullopt);
}

// ---- the relay ----

// A local stand-in for the remote host that records what reached it.
class Remote {
public:
    // All routes are registered before binding. The constructor returns only once the listening
    // thread reports that it is running, so a test can send requests right away.
    Remote() {
        // Handlers run on the server's own threads while the test reads `seen`, so each entry is
        // appended under m_.
        auto record = [this](const httplib::Request& req) {
            std::lock_guard lock(m_);
            // Each entry is the method and target as they reached this host, so rows can check
            // what the relay forwarded, including whether a query was passed on.
            seen_.push_back(req.method + " " + req.target);
        };
        server_.Get("/a.m3u8", [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content("#EXTM3U\n", "application/vnd.apple.mpegurl");
        });
        server_.Get("/missing", [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = 404;
            res.set_content("<h1>not here</h1>", "text/html");
        });
        // A POST to the same path as the GET above gets a different body, so a row can see that
        // the method was forwarded and not turned into a GET.
        server_.Post("/a.m3u8", [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content("posted", "text/plain");
        });
        // The redirect points to a relative path on this same host, so following it is recorded as
        // a second request, "GET /a.m3u8".
        server_.Get("/moved", [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_redirect("/a.m3u8");
        });
        // A redirect to a file: address, for the check that a relay does not follow redirects to
        // schemes other than http and https.
        server_.Get("/to-file", [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_redirect("file:///etc/passwd");
        });
        // libcurl follows redirects to FTP unless told otherwise; nothing listens on port 1.
        server_.Get("/to-ftp", [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_redirect("ftp://127.0.0.1:1/x");
        });
        // A large reply of known length, and one of unknown length that sends its first
        // part and the rest only once our client has started to receive (or a while has passed).
        server_.Get("/large", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(kLargeReply, "video/mp2t", [](size_t offset, size_t length, httplib::DataSink& sink) {
                return write_pattern(offset, std::min(length, size_t{64} << 10), sink);
            });
        });
        // The chunked reply has no length up front. After its first MiB it stalls until release()
        // is called or about 30 s pass, so the test learns whether the relay passed data on before
        // the reply was complete.
        server_.Get("/large-chunked", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("video/mp2t", [this](size_t offset, httplib::DataSink& sink) {
                // At kLargeReply bytes the reply is complete and the stream is ended.
                if (offset == kLargeReply) {
                    sink.done();
                    return true;
                }
                // Each new reply starts out not released.
                if (offset == 0) released_ = false;
                // The pause happens once per Remote: after 1 MiB has gone out, it waits up to 3000
                // × 10 ms = 30 s for release().
                if (offset >= kMiB && !waited_) {
                    waited_ = true;
                    for (int i = 0; i < 3000 && !released_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    // Whether release() came before the wait ran out is what released_in_time()
                    // later reports.
                    released_in_time_ = released_.load();
                }
                // Each call writes the lesser of what is left and 64 KiB, so the last call ends
                // exactly at kLargeReply.
                return write_pattern(offset, std::min(kLargeReply - offset, size_t{64} << 10), sink);
            });
        });
        // The port is picked at bind time on the loopback address, and base() builds URLs from it.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    // stop() makes listen_after_bind return, so the join does not hang.
    ~Remote() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // A copy is returned under the lock, so callers can use it while handlers keep appending.
    std::vector<std::string> seen() {
        std::lock_guard lock(m_);
        return seen_;
    }
    // 256 << 20 is 268435456 bytes.
    static constexpr size_t kLargeReply = size_t{256} << 20;
    // Lets "/large-chunked" send the rest of its reply.
    void release() { released_ = true; }
    // Whether that came from our client before the remote gave up waiting.
    bool released_in_time() const { return released_in_time_; }

    // Byte i of a large reply is i % 251.
    static bool write_pattern(size_t offset, size_t length, httplib::DataSink& sink) {
        // The pattern is 251 bytes longer than 64 KiB, so starting at offset % 251 (at most 250)
        // there are still 64 KiB to write. Since 251 is the period, the written byte j is (offset
        // + j) % 251. For offset 65536, 65536 % 251 = 25, and the first byte written is 25.
        static const std::string pattern = pattern_bytes(251 + (size_t{64} << 10));
        return sink.write(pattern.data() + offset % 251, length);
    }

private:
    // Atomic because the test thread sets these through release() while server threads read them.
    std::atomic<bool> released_{false};
    std::atomic<bool> released_in_time_{false};
    std::atomic<bool> waited_{false};
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    // m_ guards seen_ alone.
    std::mutex m_;
    std::vector<std::string> seen_;
};

// Each relay test also gets a fresh Remote, built after the fixture's server, with its own port.
class RelayTest : public ServerTest {
protected:
    // By default the right token is sent in the header; refusal rows pass other headers, or none.
    RawResponse relay(const std::string& method, const std::string& target, Headers headers = {{"X-Zelvane-Token", kToken}}) {
        return raw_request(server_.port(), method, target, headers);
    }
    Remote remote_;
};

// A remote host that takes connections and never says a word.
class SilentRemote {
public:
    // The listener is non-blocking, so accept_waiting returns as soon as no connection is pending.
    // It binds to port 0 of the loopback address, and getsockname then reads the port the kernel
    // gave it.
    SilentRemote() {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_.get(), 512) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "no listening socket";
        // If the socket setup failed, this reads whatever addr holds, and the test has already
        // been marked failed.
        port_ = ntohs(addr.sin_port);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Takes the connections made so far; the number taken in all.
    size_t accept_waiting() {
        // Connections are accepted until accept4 fails, which for a non-blocking listener with
        // nothing pending means none are left. The accepted sockets are kept and never written to,
        // so the relay gets no answer.
        for (int fd; (fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
            taken_.emplace_back(fd);
        return taken_.size();
    }
    // How many of the taken connections the relay has closed again.
    size_t closed_by_relay() {
        // Every call counts all taken connections afresh. It first drains whatever the relay sent,
        // such as its request.
        size_t closed = 0;
        char buf[4096];
        for (auto& fd : taken_) {
            ssize_t n;
            while ((n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0) {
            }
            // A recv of 0 means the relay closed its end, and an error other than EAGAIN or
            // EWOULDBLOCK, such as a reset, also counts as closed. EAGAIN means the connection is
            // still open with nothing to read.
            closed += n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        return closed;
    }

private:
    platform::UniqueFd listener_;
    uint16_t port_ = 0;
    std::vector<platform::UniqueFd> taken_;
};

// Polls `done` for up to `limit`; whether it came true.
template <class F>
bool within(std::chrono::milliseconds limit, F&& done) {
    // done is tried at least once, even with a limit of 0, and the wait ends on the first true
    // result, checking every 20 ms.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A relay whose client went away lets its remote go at once, whatever the remote is doing:
// its connection and its threads end, however long the remote would have kept quiet.
TEST_F(RelayTest, RelaysWhoseClientsLeaveAreAbandonedAtOnce) {
    // The silent remote lives for the whole test, so its connections stay open from its side. Only
    // the relay can end them.
    SilentRemote silent;
    constexpr size_t kRelays = 20;
    // The descriptor count before any relay is made, so the printed figure is the growth these
    // relays cause.
    const size_t fds_before = proc_entries("/proc/self/fd");
    const std::string request = "GET /proxy/" + silent.base() + "/never HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Zelvane-Token: " +
                                kToken + "\r\n\r\n";
    std::vector<platform::UniqueFd> clients;
    for (size_t i = 0; i < kRelays; ++i) {
        clients.push_back(connect_to(server_.port()));
        ASSERT_TRUE(clients.back() && send_text(clients.back().get(), request));
    }
    // This waits until all 20 relays have connected to the silent remote, so each one is blocked
    // waiting for a head when its client leaves.
    ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return silent.accept_waiting() == kRelays; }));
    std::printf("%zu relays waiting for a silent remote: %zu request threads, %zu more descriptors\n", kRelays,
                request_threads(), proc_entries("/proc/self/fd") - fds_before);

    // Clearing the vector closes all 20 client sockets at once.
    clients.clear();
    const auto left = std::chrono::steady_clock::now();
    // Within 3 s every remote connection must be closed by the relay, though the remote never
    // answers.
    EXPECT_TRUE(within(std::chrono::seconds(3), [&] { return silent.closed_by_relay() == kRelays; }))
        << silent.closed_by_relay() << " of " << kRelays << " remote connections let go";
    // No "localhost-" thread may be left, so each relay's threads must end too, not just its
    // remote connection.
    EXPECT_TRUE(within(std::chrono::seconds(3), [&] { return request_threads() == 0; }))
        << request_threads() << " request threads left behind";
    std::printf("after the clients left: all let go after %lld ms; %zu request threads\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - left)
                                           .count()),
                request_threads());
}

// The wait for a remote's head has its own limit, shorter than the client library's stall
// limit: a client still waiting is told 504, and the remote connection is let go.
TEST_F(RelayTest, ASilentRemoteIsGivenUpAfterTheHeadLimit) {
    // This test builds a server of its own, since the fixture's server keeps the default head
    // limit.
    SilentRemote silent;
    // The head limit is set to 500 ms, so the 504 comes long before any longer stall limit.
    LocalhostServer server(0, kToken, {}, RelayLimits{.head_timeout = std::chrono::milliseconds(500)});
    ASSERT_TRUE(server.start());
    RawResponse res;
    const auto start = std::chrono::steady_clock::now();
    const std::string out = printed([&] {
        res = raw_request(server.port(), "GET", "/proxy/" + silent.base() + "/never", {{"X-Zelvane-Token", kToken}});
    });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(res.status, 504);
    EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(res.body, "The remote host did not answer in time");
    EXPECT_THAT(out, HasSubstr("[proxy] remote did not answer within 500 ms\n"));
    // The lower bound shows the server waited the full limit. The upper bound shows it did not
    // wait for a longer timeout instead.
    EXPECT_GE(took, std::chrono::milliseconds(500));
    EXPECT_LT(took, std::chrono::seconds(3));
    // Exactly one remote connection was made, so the relay did not retry after giving up.
    EXPECT_EQ(silent.accept_waiting(), 1u);
    // After the 504, the remote connection must also be closed.
    EXPECT_TRUE(within(std::chrono::seconds(3), [&] { return silent.closed_by_relay() == 1; }));
}

TEST_F(RelayTest, PassesStatusBodyAndTypeAndDropsTheQuery) {
    struct Row {
        std::string method;
        std::string target;
        int status;
        std::string type;
        std::string body;
        std::string seen;  // what the remote received
    };
    // Every row relays to the Remote of this test, at its loopback address and port.
    const std::string b = remote_.base();
    // The query is not forwarded. A 404 passes through with its own body and type. HEAD gets an
    // empty body. POST reaches the POST handler. A fully percent-encoded remote URL works after
    // one decoding. A redirect is followed, so the last request the remote saw is the one it was
    // redirected to.
    const std::vector<Row> rows = {
        {"GET", "/proxy/" + b + "/a.m3u8?token=1", 200, "application/vnd.apple.mpegurl", "#EXTM3U\n", "GET /a.m3u8"},
        {"GET", "/proxy/" + b + "/missing", 404, "text/html", "<h1>not here</h1>", "GET /missing"},
        {"HEAD", "/proxy/" + b + "/a.m3u8", 200, "application/vnd.apple.mpegurl", "", "HEAD /a.m3u8"},
        {"POST", "/proxy/" + b + "/a.m3u8", 200, "text/plain", "posted", "POST /a.m3u8"},
        // The URL is percent-decoded once; redirects are followed.
        {"GET", "/proxy/" + url_path_encode(b + "/a.m3u8"), 200, "application/vnd.apple.mpegurl", "#EXTM3U\n",
         "GET /a.m3u8"},
        {"GET", "/proxy/" + b + "/moved", 200, "application/vnd.apple.mpegurl", "#EXTM3U\n", "GET /a.m3u8"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.method + " " + row.target);
        std::string out;
        RawResponse res;
        out = printed([&] { res = relay(row.method, row.target); });
        EXPECT_EQ(res.status, row.status);
        // The first two headers must be Content-Type, with the remote's type, and then the CORS
        // header, in that order.
        EXPECT_EQ(res.headers[0], (std::pair<std::string, std::string>{"Content-Type", row.type}));
        EXPECT_EQ(res.headers[1], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "*"}));
        EXPECT_EQ(res.body, row.body);
        EXPECT_THAT(out, HasSubstr("[proxy] received request\n"));
        // ASSERT first, so back() is never called on an empty list.
        ASSERT_FALSE(remote_.seen().empty());
        EXPECT_EQ(remote_.seen().back(), row.seen);
    }
}

// Large replies pass through with a bounded buffer: the answer starts before the whole
// reply has arrived, and the relay never holds more than a few MiB of it.
TEST_F(RelayTest, LargeRepliesStreamThroughWithLittleMemory) {
    // The reply of known length comes first, then the chunked one whose stall shows whether the
    // relay streams.
    for (const std::string path : {"/large", "/large-chunked"}) {
        SCOPED_TRACE(path);
        // The baseline is taken again for each path, so the growth is measured separately for each
        // reply.
        const uint64_t before = peak_resident_bytes();
        httplib::Client client("127.0.0.1", server_.port());
        // The read timeout is long enough to outlast the chunked remote's stall of up to about 30
        // s.
        client.set_read_timeout(std::chrono::seconds(120));
        size_t received = 0;
        bool intact = true;
        // Each byte received is checked against its overall index % 251. Each arriving piece also
        // calls release(), so the chunked remote learns that our client is already receiving.
        auto res = client.Get("/proxy/" + remote_.base() + path, {{"X-Zelvane-Token", kToken}},
                              [&](const char* data, size_t length) {
                                  for (size_t i = 0; i < length; ++i)
                                      intact = intact && static_cast<unsigned char>(data[i]) == (received + i) % 251;
                                  received += length;
                                  remote_.release();
                                  return true;
                              });
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp2t");
        // Exactly 268435456 bytes must arrive, no more and no fewer.
        EXPECT_EQ(received, Remote::kLargeReply);
        EXPECT_TRUE(intact);
        // If the relay held the whole reply, the peak would grow by about 256 MiB, against a limit
        // of 64 MiB.
        const uint64_t growth = peak_resident_bytes() - before;
        std::printf("peak resident growth relaying %zu MiB: %.1f MiB\n", Remote::kLargeReply / kMiB,
                    static_cast<double>(growth) / kMiB);
#ifndef __SANITIZE_ADDRESS__
        // (AddressSanitizer keeps freed blocks in quarantine, so the peak says nothing there;
        // the early answer below still shows the reply was not held whole.)
        EXPECT_LT(growth, 64 * kMiB) << "relaying " << Remote::kLargeReply / kMiB << " MiB raised the peak by "
                                     << growth / kMiB << " MiB";
#endif
    }
    // The chunked remote stalls after 1 MiB. If the relay passed nothing on until the reply was
    // complete, release() could not come before that stall ran out, and this stays false.
    EXPECT_TRUE(remote_.released_in_time()) << "the relay answered only after the whole reply had arrived";
}

TEST_F(RelayTest, RefusedRequestsNeverReachTheRemote) {
    const std::string b = remote_.base();
    // Relay refusals all start with these two headers, then Content-Length and Connection.
    const Headers text_cors = {{"Content-Type", "text/plain; charset=utf-8"}, {"Access-Control-Allow-Origin", "*"}};
    struct Row {
        std::string what;
        std::string method;
        std::string target;
        Headers headers;
        int status;
        std::string body;
        std::string line;
    };
    const Headers token = {{"X-Zelvane-Token", kToken}};
    // Any access_token in the query is refused with 400, whatever its value. A missing header is
    // refused with 403, even when the token is in the query. A wrong header value is refused with
    // 403 as well.
    const std::vector<Row> rows = {
        {"access_token with the run's value", "GET", "/proxy/" + b + "/a.m3u8?access_token=" + kToken, token, 400,
         "Cannot include an access token in a proxy request", "[proxy] Blocked proxy request with access_token"},
        {"access_token with another value", "GET", "/proxy/" + b + "/a.m3u8?x=1&access_token=anything", token, 400,
         "Cannot include an access token in a proxy request", "[proxy] Blocked proxy request with access_token"},
        {"no token header", "GET", "/proxy/" + b + "/a.m3u8", {}, 403, "",
         "[proxy] Blocked proxy request with missing token"},
        {"token in the query only", "GET", "/proxy/" + b + "/a.m3u8?X-Zelvane-Token=" + kToken, {}, 403, "",
         "[proxy] Blocked proxy request with missing token"},
        {"wrong token", "GET", "/proxy/" + b + "/a.m3u8", {{"X-Zelvane-Token", "nope"}}, 403, "",
         "[proxy] Blocked proxy request with incorrect token"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RawResponse res;
        std::string out = printed([&] { res = relay(row.method, row.target, row.headers); });
        EXPECT_EQ(res.status, row.status);
        // Content-Length must match the body. For the access_token rows the body is 49 bytes long,
        // and it is 0 for the token rows.
        Headers want = text_cors;
        want.emplace_back("Content-Length", std::to_string(row.body.size()));
        want.emplace_back("Connection", "close");
        EXPECT_EQ(res.headers, want);
        EXPECT_EQ(res.body, row.body);
        EXPECT_THAT(out, HasSubstr(row.line + "\n"));
    }
    // None of the refusals reached the remote, so each was decided before any remote request.
    EXPECT_TRUE(remote_.seen().empty());
}

TEST_F(RelayTest, OnlyHttpAndHttpsAreRelayed) {
    // Two guards, each seen on its own: our scheme check refuses an address before libcurl
    // is asked (its line), and libcurl's protocol list refuses where a redirect leads
    // (its "Unsupported protocol", where an unguarded FTP redirect would try to connect).
    const std::string ours = "[proxy] Blocked proxy request to a URL that is not http or https";
    // This is libcurl's own error text, printed for the two redirect rows.
    const std::string refused = "[proxy] remote request failed: Unsupported protocol";
    const std::string b = remote_.base();
    struct Row {
        std::string target;
        std::string line;  // printed on standard output; empty: none of the two
    };
    // A bare "/proxy" gives a 500 with neither line. A closed port gives libcurl's connection
    // error instead of the scheme refusal.
    const std::vector<Row> rows = {
        {"/proxy/file:///etc/passwd", ours},
        {"/proxy/file://localhost/etc/passwd", ours},
        {"/proxy/ftp://127.0.0.1/x", ours},
        {"/proxy/gopher://127.0.0.1:1/x", ours},
        {"/proxy/not a url", ours},
        {"/proxy", ""},
        {"/proxy/" + b + "/to-file", refused},
        {"/proxy/" + b + "/to-ftp", refused},
        {"/proxy/http://127.0.0.1:1/closed-port", "[proxy] remote request failed: Couldn't connect to server"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        RawResponse res;
        std::string out = printed([&] { res = relay("GET", row.target); });
        // Every row ends in the generic 500 page, whichever check refused it.
        EXPECT_EQ(res.status, 500);
        EXPECT_THAT(res.body, HasSubstr("500 Internal Server Error"));
        // Even though /etc/passwd is named in the first rows and the redirect, no text of it
        // reaches the body.
        EXPECT_THAT(res.body, ::testing::Not(HasSubstr("root:")));
        if (!row.line.empty()) {
            EXPECT_THAT(out, HasSubstr(row.line + "\n"));
        }
        // For rows refused by the scheme check, libcurl must not have run at all.
        if (row.line == ours) {
            // Refused by our check: libcurl never ran.
            EXPECT_THAT(out, ::testing::Not(HasSubstr("remote request failed")));
        }
    }
    // Only the redirecting pages themselves were fetched.
    EXPECT_EQ(remote_.seen(), (std::vector<std::string>{"GET /to-file", "GET /to-ftp"}));
}

// The preflight carries no token, yet gets a 204 that allows GET and the token header. The header
// was asked for in lower case and is allowed in mixed case. The remote is never contacted.
TEST_F(RelayTest, PreflightIsAnsweredWithoutToken) {
    auto res = relay("OPTIONS", "/proxy/" + remote_.base() + "/a.m3u8", {{"Origin", "zelvane://app"},
                                                                         {"Access-Control-Request-Method", "GET"},
                                                                         {"Access-Control-Request-Headers", "x-zelvane-token"}});
    EXPECT_EQ(res.status, 204);
    EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "*");
    EXPECT_THAT(res.header("Access-Control-Allow-Methods").value_or(""), HasSubstr("GET"));
    EXPECT_THAT(res.header("Access-Control-Allow-Headers").value_or(""), HasSubstr("X-Zelvane-Token"));
    EXPECT_EQ(res.body, "");
    EXPECT_TRUE(remote_.seen().empty());
}

}  // namespace
}  // namespace zelvane::app

namespace zelvane::app {
namespace {

// holder is started first so its port is taken when spawn_localhost_server is asked for it.
TEST(SpawnLocalhostServer, HoldsThePortItAnswersFromReturnOnAndFailsOnATakenPort) {
    LocalhostServer holder(0, kToken);
    ASSERT_TRUE(holder.start());
    auto taken = spawn_localhost_server(kToken, holder.port());
    // If the call wrongly succeeded, its thread is detached so the test can go on to the assertion
    // below, which then reports the failure.
    if (taken) taken->thread.detach();
    ASSERT_FALSE(taken);
    // A taken port gives this fixed message and no server.
    EXPECT_EQ(taken.error().message(), "Failed to start server");

    ::testing::internal::CaptureStdout();
    // Without a port argument any free port is used, and the port in use is reported in
    // serving->port.
    auto serving = spawn_localhost_server(kToken);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(serving) << serving.error().message();
    // Detached, the spawned server keeps running for the rest of the process.
    serving->thread.detach();
    ASSERT_NE(serving->port, 0);
    // The startup log names the port in use and the token, in that order, on two lines.
    EXPECT_THAT(out, HasSubstr("[localhost] Starting server on port " + std::to_string(serving->port) +
                               "\n[localhost] Access token = " + kToken + "\n"));

    // The answered port is ours already: another socket cannot take it before the page
    // connects, and a request there reaches this server, which knows the token.
    int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(serving->port);
    // Binding the same loopback port must fail with EADDRINUSE, which shows the spawned server
    // already holds it.
    int bound = ::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // errno is saved at once, because close may change it.
    int bind_errno = errno;
    ::close(other);
    EXPECT_EQ(bound, -1);
    EXPECT_EQ(bind_errno, EADDRINUSE);
    ::testing::internal::CaptureStdout();
    // A request with the right token to a path no route knows reaches this server and gets its
    // plain 500 "Unrecognized request", as the unknown-route rows do.
    RawResponse res = raw_request(serving->port, "GET", "/nothing?access_token=" + kToken);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "Unrecognized request");
}

}  // namespace
}  // namespace zelvane::app
