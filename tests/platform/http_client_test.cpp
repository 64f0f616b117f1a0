/*
 * Tests http::fetch against a loopback httplib server started by the fixture. The cases cover a
 * whole 1000-byte body, a max_body limit that ends in TooLarge, an on_body callback that takes the
 * bytes instead of the response body, a file: URL rejected as NotHttp, and a redirect to file:
 * that fails as a Transfer error. SetUp starts the server thread before each test, and TearDown
 * stops and joins it.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <thread>

#include "platform/http/client.hpp"

namespace http = zelvane::platform::http;

namespace {

// A loopback server answering "/big" with 1000 bytes, and redirecting "/to-file" to a
// file: URL.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(1000, 'x'), "application/octet-stream");
        });
        server_.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("file:///etc/hostname");
        });
        // The port is chosen by the system, so url() must be built from port_ after this call.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // The loop below waits until the server runs, so the test's first fetch cannot reach a
        // port not yet listening.
        thread_ = std::thread([&] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    // stop() must come first, or listen_after_bind never returns and join blocks.
    void TearDown() override {
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace

TEST_F(ClientTest, BodyLimitStreamingAndTheSchemeRule) {
    auto whole = http::fetch({.url = url("/big")});
    ASSERT_TRUE(whole) << whole.error().text;
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body.size(), 1000u);
    EXPECT_EQ(whole->content_type, "application/octet-stream");

    http::ClientOptions limited;
    // 999 is one byte short of the 1000-byte body, so the limit is just exceeded.
    limited.max_body = 999;
    auto cut = http::fetch({.url = url("/big")}, limited);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, http::ClientError::Kind::TooLarge);

    std::string streamed;
    http::ClientOptions streaming;
    streaming.on_body = [&](std::string_view bytes) {
        streamed += bytes;
        return true;
    };
    auto sent = http::fetch({.url = url("/big")}, streaming);
    ASSERT_TRUE(sent);
    // With on_body set, the bytes reach only the callback, so body stays empty.
    EXPECT_TRUE(sent->body.empty());
    EXPECT_EQ(streamed, std::string(1000, 'x'));

    auto file = http::fetch({.url = "file:///etc/hostname"});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind, http::ClientError::Kind::NotHttp);
    EXPECT_EQ(file.error().text, "Protocol \"file\" not supported");
    auto redirected = http::fetch({.url = url("/to-file")});
    ASSERT_FALSE(redirected) << "a redirect to another scheme is not followed";
    EXPECT_EQ(redirected.error().kind, http::ClientError::Kind::Transfer);
}
