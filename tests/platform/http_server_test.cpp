#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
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

UniqueFd connect_now(uint16_t port) {
    UniqueFd fd = start_connect(port);
    if (!connected_within(fd.get(), std::chrono::milliseconds(1000))) fd.reset();
    return fd;
}

void send_text(int fd, std::string_view text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// What the server sent before it closed the connection, waiting at most `limit` for the
// close; `closed` tells whether it came.
std::string read_until_closed(int fd, std::chrono::milliseconds limit, bool& closed) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string got;
    closed = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return got;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) {
            closed = n == 0 || errno == ECONNRESET;
            if (closed) return got;
            continue;
        }
        got.append(buf, static_cast<size_t>(n));
    }
}

// A server on a free loopback port, run on a thread of its own.
class Running {
public:
    Running(http::Server::Handler handler, http::Limits limits) : server_(std::move(handler), limits) {
        auto port = server_.bind("127.0.0.1", 0);
        if (!port) ADD_FAILURE() << port.error();
        port_ = port.value_or(0);
        thread_ = std::thread([this] { server_.run(); });
    }
    ~Running() {
        server_.stop();
        thread_.join();
    }
    uint16_t port() const { return port_; }

private:
    http::Server server_;
    uint16_t port_ = 0;
    std::thread thread_;
};

http::Response ok_answer(const http::Request& request) {
    http::Response r;
    r.body = "ok " + request.url;
    return r;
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

// A request has one deadline for all of it, head and body, however steadily its bytes
// trickle in; the server then answers 408 and closes, and the handler never sees it.
TEST(HttpServer, ARequestMustArriveWholeWithinItsTime) {
    std::atomic<int> handled{0};
    http::Limits limits;
    limits.request_timeout = std::chrono::milliseconds(600);
    Running server([&](const http::Request& r) { return ++handled, ok_answer(r); }, limits);
    struct Row {
        const char* what;
        std::string start;
        std::string drip;  // sent every 100 ms
    };
    const std::vector<Row> rows = {
        {"a head a byte at a time", "GET / HTTP/1.1\r\n", "X"},
        {"a head of empty lines", "", "\r\n"},
        {"a body a byte at a time", "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", "x"},
        {"a chunked body a chunk at a time", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        UniqueFd fd = connect_now(server.port());
        ASSERT_TRUE(fd);
        send_text(fd.get(), row.start);
        std::atomic<bool> done{false};
        std::thread drip([&] {
            while (!done.load()) {
                (void)::send(fd.get(), row.drip.data(), row.drip.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        const auto start = std::chrono::steady_clock::now();
        bool closed = false;
        const std::string got = read_until_closed(fd.get(), std::chrono::seconds(3), closed);
        const auto took = std::chrono::steady_clock::now() - start;
        done = true;
        drip.join();
        EXPECT_TRUE(closed) << "still open after 3 s";
        EXPECT_GE(took, std::chrono::milliseconds(500));
        if (row.drip != "\r\n") EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << got;
    }
    EXPECT_EQ(handled.load(), 0);
}

// One client address holds at most so many connections: past the limit, the one that has
// waited longest for its request makes room, so a client with a whole request is always
// served, however many idle connections came before it.
TEST(HttpServer, ANewConnectionPastTheLimitClosesTheLongestWaiting) {
    http::Limits limits;
    limits.max_connections_per_address = 4;
    Running server(ok_answer, limits);
    std::vector<UniqueFd> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(connect_now(server.port()));
        ASSERT_TRUE(idle.back());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a clear order of age
    }
    send_text(idle[1].get(), "GET /half");  // started but not whole: still waiting
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        UniqueFd fd = connect_now(server.port());
        ASSERT_TRUE(fd);
        send_text(fd.get(), "GET /now HTTP/1.1\r\nConnection: close\r\n\r\n");
        bool closed = false;
        EXPECT_TRUE(read_until_closed(fd.get(), std::chrono::seconds(2), closed).starts_with("HTTP/1.1 200 OK\r\n"));
        // The oldest waiting connections were closed, one per new connection, oldest first.
        bool gone = false;
        read_until_closed(idle[round].get(), std::chrono::milliseconds(500), gone);
        EXPECT_TRUE(gone);
        // Back at the limit with a connection younger than all the others.
        idle.push_back(connect_now(server.port()));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bool gone = false;
    read_until_closed(idle[2].get(), std::chrono::milliseconds(100), gone);
    EXPECT_FALSE(gone) << "a younger connection was closed";
}

// With every request thread busy, whole requests wait without a thread, in order; one
// whose client leaves meanwhile is never handed to the handler.
TEST(HttpServer, QueuedRequestsOfClientsThatLeftAreNotRun) {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::vector<std::string> handled;
    http::Limits limits;
    limits.max_busy = 1;
    Running server(
        [&](const http::Request& r) {
            std::unique_lock lock(m);
            handled.push_back(r.url);
            if (r.url == "/block") cv.wait(lock, [&] { return released; });
            return ok_answer(r);
        },
        limits);
    auto ask = [&](const std::string& target) {
        UniqueFd fd = connect_now(server.port());
        send_text(fd.get(), "GET " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        return fd;
    };
    UniqueFd blocker = ask("/block");
    for (int i = 0; i < 100; ++i) {
        std::lock_guard lock(m);
        if (!handled.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    UniqueFd first = ask("/stays-1");
    ask("/left");  // closed at once
    UniqueFd last = ask("/stays-2");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(handled, std::vector<std::string>{"/block"}) << "more than one request thread";
        released = true;
    }
    cv.notify_all();
    for (auto* fd : {&blocker, &first, &last}) {
        bool closed = false;
        EXPECT_TRUE(read_until_closed(fd->get(), std::chrono::seconds(2), closed).starts_with("HTTP/1.1 200 OK\r\n"));
    }
    std::lock_guard lock(m);
    EXPECT_EQ(handled, (std::vector<std::string>{"/block", "/stays-1", "/stays-2"}));
}
