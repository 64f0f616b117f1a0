#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/fd.hpp"
#include "platform/http/server.hpp"

namespace http = zelvane::platform::http;
using zelvane::platform::UniqueFd;

namespace {

// Starts a non-blocking connection to 127.0.0.1:port.
UniqueFd start_connect(uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

bool connected_within(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace

// A burst of connections (a page opening many media requests at once) waits in the
// system's listen queue while the accept loop is busy; a backlog of a handful would leave
// the rest unconnected until the client's SYN retry, a second later.
TEST(HttpServer, ABurstOfConnectionsIsQueuedByTheSystemWhileNoneIsAccepted) {
    http::Server server([](const http::Request&) { return http::Response{}; });
    auto port = server.bind("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error();
    // run() is not started: nothing accepts, everything waits in the listen queue.
    std::vector<UniqueFd> clients;
    for (int i = 0; i < 64; ++i) clients.push_back(start_connect(*port));
    int connected = 0;
    for (auto& c : clients) connected += connected_within(c.get(), std::chrono::milliseconds(500)) ? 1 : 0;
    EXPECT_EQ(connected, 64);
}

TEST(HttpServer, ATakenPortAndANonNumericAddressFailToBind) {
    http::Server first([](const http::Request&) { return http::Response{}; });
    auto port = first.bind("127.0.0.1", 0);
    ASSERT_TRUE(port);
    http::Server second([](const http::Request&) { return http::Response{}; });
    auto again = second.bind("127.0.0.1", *port);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "could not bind 127.0.0.1:" + std::to_string(*port));
    EXPECT_EQ(second.bind("localhost", 0).error(), "could not bind localhost on a free port");
}
