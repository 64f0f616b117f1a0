// The application's language data provider against a loopback HTTP server of the test's
// own standing in for the language-data host: data found on disk is used as it is,
// missing or unusable data is downloaded (with its messages and progress), a failed
// download says why and leaves nothing behind, and downloads of one process never run
// twice for the same file.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/language_data.hpp"
#include "core/tesseract.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace zelvane;
using namespace zelvane::app;

namespace {

using zelvane::testing::read_file;
using zelvane::testing::TempDir;

const fs::path kSystemEng = "/usr/share/tesseract-ocr/5/tessdata/eng.traineddata";
constexpr const char* kRaw = "/tesseract-ocr/tessdata/raw/4.00/";

// A loopback HTTP server that answers on its own thread for the life of the object.
struct LocalServer {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::atomic<int> requests{0};

    explicit LocalServer(const std::function<void(httplib::Server&)>& routes) {
        server.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
            ++requests;
            return httplib::Server::HandlerResponse::Unhandled;
        });
        routes(server);
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        // A stop() that comes before the server listens is lost, and the join then waits for ever.
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LocalServer() {
        server.stop();
        thread.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Points the downloads at `url` for the life of the object.
struct BaseUrl {
    explicit BaseUrl(const std::string& url) { setenv("ZELVANE_TESSDATA_BASE_URL", url.c_str(), 1); }
    ~BaseUrl() { unsetenv("ZELVANE_TESSDATA_BASE_URL"); }
};

int unused_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

const std::string kPortal = "<html><body>Please log in to use the network.</body></html>";

}  // namespace

// The job's way to its engine through the application's provider: found, missing,
// unusable, and not to be had, each with the lines a user sees in the terminal.
TEST(TessdataProvider, FindsDataOnDiskOrDownloadsItWithItsMessages) {
    const std::string good = read_file(kSystemEng);
    ASSERT_FALSE(good.empty());
    LocalServer server([&](httplib::Server& s) {
        // Like the public host: the raw path answers with a redirect to the content.
        s.Get(std::string(kRaw) + "eng.traineddata", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/content/eng.traineddata");
        });
        s.Get("/content/eng.traineddata", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(good, "application/octet-stream");
        });
        s.Get(std::string(kRaw) + "zzz.traineddata", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("Not Found", "text/plain");
        });
    });
    BaseUrl base(server.base() + "/");
    struct Case {
        const char* what;
        std::string language;
        std::optional<std::string> present;  // the file there before
        int requests;                        // HTTP requests made (a redirect is two)
        std::string printed;                 // after the "using" lines; @ stands for the file
        std::string error;                   // empty: an engine is made
    };
    const Case cases[] = {
        {"found on disk", "eng", good, 0, "[tesseract] found traineddata\n", ""},
        {"missing", "eng", std::nullopt, 2,
         "[tesseract] could not find traineddata at @\n[tesseract] downloading traineddata...\n"
         "[tesseract] traineddata downloaded!\n",
         ""},
        {"unusable", "eng", kPortal, 2,
         "[tesseract] found traineddata\n[tesseract] traineddata at @ cannot be loaded, downloading it again...\n"
         "[tesseract] traineddata downloaded!\n",
         ""},
        {"not published", "zzz", std::nullopt, 1,
         "[tesseract] could not find traineddata at @\n[tesseract] downloading traineddata...\n",
         "language data download failed: HTTP 404 from " + server.base() + kRaw + "zzz.traineddata"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path datapath = dir.path / "data\\tessdata";
        fs::create_directories(datapath);
        const fs::path path = datapath / (c.language + ".traineddata");
        if (c.present) std::ofstream(path, std::ios::binary) << *c.present;
        std::vector<std::string> asked;
        std::vector<DownloadProgress> progress;
        TessdataProvider provider(
            [&](std::string_view language) {
                asked.emplace_back(language);
                return datapath;
            },
            [&](const DownloadProgress& p) { progress.push_back(p); });
        const int before = server.requests.load();
        ::testing::internal::CaptureStdout();
        auto engine = init_tesseract(provider, c.language);
        std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(server.requests.load() - before, c.requests);
        EXPECT_EQ(asked, std::vector<std::string>{c.language});
        std::string expected = c.printed;
        if (auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, path.string());
        EXPECT_EQ(printed, "[tesseract] using datapath " + datapath.string() + "\n[tesseract] using language " +
                               c.language + "\n" + expected);
        if (c.error.empty()) {
            ASSERT_TRUE(engine.has_value()) << engine.error().message();
            EXPECT_EQ(read_file(path), good);
            // Nothing staged is left beside it.
            EXPECT_EQ(std::distance(fs::directory_iterator(datapath), fs::directory_iterator()), 1);
        } else {
            ASSERT_FALSE(engine.has_value());
            EXPECT_EQ(engine.error().message(), c.error);
            EXPECT_TRUE(fs::is_empty(datapath));
        }
        if (c.requests == 2) {
            // Progress counts up to the announced size, which the last report reaches.
            ASSERT_FALSE(progress.empty());
            for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].received, progress[i - 1].received);
            EXPECT_EQ(progress.back().received, good.size());
            EXPECT_EQ(progress.back().total, std::optional<uint64_t>(good.size()));
        } else {
            EXPECT_TRUE(progress.empty()) << "no body bytes of a refused download count as progress";
        }
    }
}

TEST(DownloadLanguageData, FailuresWriteNothing) {
    LocalServer server([](httplib::Server& s) {
        s.Get(std::string(kRaw) + "missing.traineddata", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("Not Found", "text/plain");
        });
        s.Get(std::string(kRaw) + "cut.traineddata", [](const httplib::Request&, httplib::Response& res) {
            // Announces 1 MB, sends 4 bytes, then drops the connection.
            res.set_content_provider(1 << 20, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
                sink.write("tess", 4);
                return false;
            });
        });
        s.Get(std::string(kRaw) + "elsewhere.traineddata",
              [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/hostname"); });
        // A captive portal: success, with a page of its own.
        s.Get(std::string(kRaw) + "portal.traineddata", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kPortal, "text/html");
        });
        // One byte a second, never stalled long enough to look dead.
        s.Get(std::string(kRaw) + "slow.traineddata", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(100, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                return sink.is_writable() && sink.write("t", 1);
            });
        });
    });
    const int closed = unused_port();
    struct Case {
        std::string base, name, error;
        std::chrono::seconds limit = kLanguageDataTimeLimit;
    };
    const Case cases[] = {
        {server.base(), "missing.traineddata",
         "language data download failed: HTTP 404 from " + server.base() + kRaw + "missing.traineddata"},
        {server.base(), "cut.traineddata", "transfer closed with"},
        {server.base(), "elsewhere.traineddata", "Protocol \"file\" not supported"},
        {"http://127.0.0.1:" + std::to_string(closed), "eng.traineddata",
         "Failed to connect to 127.0.0.1 port " + std::to_string(closed)},
        {"ftp://127.0.0.1:" + std::to_string(server.port), "eng.traineddata", "Protocol \"ftp\" not supported"},
        {server.base(), "portal.traineddata",
         "the downloaded language data for portal cannot be loaded (59 bytes from " + server.base() + kRaw +
             "portal.traineddata)"},
        {server.base(), "slow.traineddata", "Operation timed out after", std::chrono::seconds(2)},
    };
    for (const auto& c : cases) {
        BaseUrl base(c.base);
        TempDir dir;
        const fs::path path = dir.path / "nested" / c.name;
        auto done = download_language_data(path, c.limit);
        ASSERT_FALSE(done.has_value()) << c.name;
        if (c.error.starts_with("language data") || c.error.starts_with("the downloaded"))
            EXPECT_EQ(done.error().message(), c.error);
        else
            EXPECT_NE(done.error().message().find(c.error), std::string::npos) << done.error().message();
        // Nothing under the name, and nothing staged is left.
        EXPECT_TRUE(!fs::exists(dir.path / "nested") || fs::is_empty(dir.path / "nested")) << c.name;
    }

    // A path without a file name has nothing to fetch.
    auto nameless = download_language_data("/");
    ASSERT_FALSE(nameless.has_value());
    EXPECT_EQ(nameless.error().message(), "called unwrap() on None");
}

// The picker's download: a language already there needs nothing, a missing one arrives
// with "language-download" events that end at its size, a code that is not one is
// refused before any path is made of it, and two asking at once cause one download.
TEST(EnsureLanguageData, DownloadsOnceWithProgressEvents) {
    const std::string good = read_file(kSystemEng);
    LocalServer server([&](httplib::Server& s) {
        s.Get(std::string(kRaw) + "deu.traineddata", [&](const httplib::Request&, httplib::Response& res) {
            // A copy of the English data under another code, sent in 40 slow pieces.
            res.set_content_provider(good.size(), "application/octet-stream",
                                     [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                         std::this_thread::sleep_for(std::chrono::milliseconds(15));
                                         const size_t n = std::min(length, good.size() / 40 + 1);
                                         return sink.write(good.data() + offset, n);
                                     });
        });
    });
    BaseUrl base(server.base());
    TempDir dir;
    const auto locate = [&](std::string_view) { return dir.path; };
    std::ofstream(dir.path / "eng.traineddata", std::ios::binary) << good;

    ::testing::internal::CaptureStdout();
    auto sink = std::make_shared<zelvane::testing::RecordingSink>();
    auto there = ensure_language_data("eng", language_download_events(sink, "eng"), locate);
    ASSERT_TRUE(there.has_value()) << there.error().message();
    EXPECT_EQ(*there, dir.path);
    EXPECT_EQ(server.requests.load(), 0);

    auto bad = ensure_language_data("../eng", {}, locate);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(),
              "invalid text recognition language \"../eng\", expected a language code (3 to 16 of a-z and _, "
              "starting with a letter)");

    // Two at once (the page's download, then a job's start while it runs): one request,
    // the second waits for the first and finds its file.
    Result<fs::path> first, second;
    std::thread downloading([&] { first = ensure_language_data("deu", language_download_events(sink, "deu"), locate); });
    for (int i = 0; i < 1000 && server.requests.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    second = ensure_language_data("deu", {}, locate);
    downloading.join();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(server.requests.load(), 1) << printed;
    EXPECT_EQ(read_file(dir.path / "deu.traineddata"), good);
    EXPECT_TRUE(language_data_loads(dir.path, "deu"));

    std::vector<nlohmann::json> events;
    for (const auto& d : sink->deliveries()) {
        EXPECT_EQ(d.event, "language-download");
        events.push_back(d.payload);
    }
    ASSERT_FALSE(events.empty());
    {
        EXPECT_EQ(events.front()["language"], "deu");
        EXPECT_EQ(events.back(), (nlohmann::json{{"language", "deu"}, {"received", good.size()}, {"total", good.size()}}));
        // Throttled: fewer events than the pieces sent.
        EXPECT_LT(events.size(), 40u);
        for (size_t i = 1; i < events.size(); ++i)
            EXPECT_GT(events[i]["received"].get<uint64_t>(), events[i - 1]["received"].get<uint64_t>());
    }
}
