// Bounded randomized checks of the range parser, the path decoding and the file route:
// the same properties as the libFuzzer target, over a fixed-seed stream of inputs built
// from the pieces that matter (so every run checks the same inputs).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "app/server/localhost.hpp"
#include "tests/fuzz/server_properties.hpp"

namespace zelvane::app {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kPieces = {
    "bytes=", "bytes", "=", "-", "-", ",", " ", "\t", "0", "1", "5", "9", "00", "999", "1000",
    "18446744073709551615", "18446744073709551616", "99999999999999999999999", "%", "%2", "%25", "%2F",
    "%00", "%FF", "%C3", "%A9", "%2e", "/", "//", "?", "&", "=", "+", "a", ".mp4", ".", "..",
    "\xC3", "\xA9", "\xFF", "\xED\xA0\x80", "\xF0\x9F", "access_token", "n",
};

std::string random_text(std::mt19937_64& rng, size_t max_pieces) {
    std::string s;
    size_t n = rng() % (max_pieces + 1);
    for (size_t i = 0; i < n; ++i) s += kPieces[rng() % kPieces.size()];
    return s;
}

TEST(ServerRandomized, RangeAndPathPropertiesHold) {
    std::mt19937_64 rng(20261213);
    const uint64_t sizes[] = {0, 1, 2, 10, 1000, 33554433, std::numeric_limits<uint64_t>::max()};
    for (int i = 0; i < 100000; ++i) {
        std::string text = random_text(rng, 12);
        uint64_t size = i % 8 == 7 ? rng() : sizes[rng() % std::size(sizes)];
        if (auto broken = fuzz::check_range(text, size)) FAIL() << *broken << " for \"" << text << "\" of " << size;
        if (auto broken = fuzz::check_path(text)) FAIL() << *broken << " for \"" << text << "\"";
    }
}

// Removes its folder however the test ends.
struct ScratchFolder {
    fs::path path;
    explicit ScratchFolder(fs::path p) : path(std::move(p)) { fs::create_directories(path); }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// What is wrong with one answer of the file route; empty when nothing is.
std::string file_answer_problem(const http::Request& req, http::Response& res, const std::string& content) {
    const std::string at = " for " + req.url + " with " + req.headers[0].second;
    if (res.status != 206 && res.status != 403 && res.status != 404 && res.status != 500)
        return "status " + std::to_string(res.status) + at;
    if (res.status != 206) return "";
    std::string range;
    for (auto& [k, v] : res.headers)
        if (k == "Content-Range") range = v;
    unsigned long long first = 0, last = 0, total = 0;
    if (std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) != 3)
        return "Content-Range \"" + range + "\"" + at;
    if (total != content.size() || first > last)
        return "Content-Range " + range + " of a " + std::to_string(content.size()) + "-byte file" + at;
    // The body is read from the file piece by piece, as the connection would send it.
    std::string body = res.body;
    if (res.body_source) {
        if (res.body_length != last - first + 1)
            return "body length " + std::to_string(res.body_length) + " under Content-Range " + range + at;
        std::string piece;
        while (body.size() < res.body_length) {
            piece.clear();
            if (!res.body_source(piece) || piece.empty()) return "the body ended early under " + range + at;
            body += piece;
        }
        body.resize(static_cast<size_t>(res.body_length));
    }
    if (body != content.substr(first, last - first + 1)) return "other bytes than Content-Range " + range + at;
    return "";
}

TEST(ServerRandomized, FileAnswersNameExactlyTheBytesSent) {
    const ScratchFolder dir(fs::temp_directory_path() / ("zelvane-random-" + std::to_string(getpid())));
    std::string content(1000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 % 256);
    std::ofstream(dir.path / "v.mp4", std::ios::binary) << content;
    std::ofstream(dir.path / "w.txt", std::ios::binary) << content;

    const std::string token = "R4nd0mT0k3nR4nd0mT0k3nR4nd0mT0k3";
    LocalhostServer server(0, token);  // not started: requests are handed in directly
    const std::vector<std::string> names = {"v.mp4", "v%2Emp4", "v.mp%34", "%2576.mp4", "v.MP4", "w.txt",
                                            "..",    "%00",     "v.mp4%00", "",         "v.mp4/", "./v.mp4"};
    std::mt19937_64 rng(7);
    std::set<int> statuses;
    std::string problem;
    // The server logs every answer; a failure is reported once the capture has ended, so
    // that its message is seen.
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 10000 && problem.empty(); ++i) {
        http::Request req;
        req.method = "GET";
        req.url = "/file/" + dir.path.string() + "/" + names[rng() % names.size()] + "?access_token=" + token;
        // Half of the values start like a real range set, so that many of them are one.
        req.headers = {{"Range", (i % 2 ? "bytes=" : "") + random_text(rng, 4)}};
        req.remote_addr = "127.0.0.1";
        http::Response res = server.handle(req);
        statuses.insert(res.status);
        problem = file_answer_problem(req, res, content);
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(problem, "");
    // The stream reached the interesting answers, not only one of them.
    EXPECT_EQ(statuses, (std::set<int>{206, 403, 404, 500}));
}

}  // namespace
}  // namespace zelvane::app
