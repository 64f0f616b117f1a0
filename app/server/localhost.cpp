/*
 * Runs the loopback media server: LocalhostServer owns the HTTP server, whose handler is handle(),
 * and the shared Transcoder, which learns the bound port once bind() has it. handle() checks every
 * request in order: loopback address, then the relay route, then GET and the access_token query
 * parameter, and routes by the first path component after a double percent-decode. start() and
 * spawn_localhost_server both bind on the calling thread before running the event loop on a thread
 * named "localhost".
 */
#include "app/server/localhost.hpp"

#include <arpa/inet.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "app/server/fileserver.hpp"
#include "app/server/proxy.hpp"
#include "platform/text.hpp"

namespace zelvane::app {

namespace {

bool is_loopback(const std::string& addr) {
    in_addr v4{};
    if (::inet_pton(AF_INET, addr.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, addr.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

http::Response refuse(int status) {
    http::Response r;
    r.status = status;
    // The 403 and 405 refusals name a text type; the 400 ones carry no header.
    if (status == 403 || status == 405) r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    return r;
}

// The text without its first character: a whole UTF-8 sequence, or one byte that starts
// none.
std::string_view drop_first_char(std::string_view text) {
    if (text.empty()) return text;
    // At least one byte is dropped, whatever length utf8_length_at reports.
    return text.substr(std::max<size_t>(1, platform::text::utf8_length_at(text, 0)));
}

// The route name and the route's path of R: "file//home/a.mp4" -> ("file", "/home/a.mp4").
std::pair<std::string_view, std::string> split_route(std::string_view r) {
    auto slash = r.find('/');
    // No slash: the whole text is the route and the path is empty.
    if (slash == std::string_view::npos) return {r, {}};
    return {r.substr(0, slash), std::string(r.substr(slash + 1))};
}

}  // namespace

namespace {
Transcoder::Options with_segment_duration(Transcoder::Options options) {
    // Overrides whatever segment length the caller set.
    options.segment_duration = kSegmentDuration;
    return options;
}
}  // namespace

// transcoder_ takes access_token_, not the moved-from parameter; members initialise in declaration
// order, so it is already set. The handler captures this, so the object must stay where it is.
LocalhostServer::LocalhostServer(uint16_t port, std::string access_token, Transcoder::Options transcoding,
                                 RelayLimits relay, http::Limits limits)
    : port_(port),
      access_token_(std::move(access_token)),
      relay_(relay),
      transcoder_(port, access_token_, with_segment_duration(std::move(transcoding))),
      server_([this](const http::Request& r) { return handle(r); }, limits) {}

// A thread from start() still joinable at destruction would end the program, so stop() joins it
// first.
LocalhostServer::~LocalhostServer() { stop(); }

Result<void> LocalhostServer::bind() {
    init_proxy_client();
    auto announce = [&] {
        http::print_line("[localhost] Starting server on port " + std::to_string(port_));
        http::print_line("[localhost] Access token = " + access_token_);
    };
    // A port picked by the system is known only once bound.
    const bool picked = port_ == 0;
    if (!picked) announce();
    // Loopback only: other machines cannot even connect.
    auto bound = server_.bind("127.0.0.1", port_);
    if (!bound) return fail("Failed to start server");
    port_ = *bound;
    if (picked) announce();
    // The transcoder was built with the port given, 0 when the system picks; it gets the bound one
    // here.
    transcoder_.set_port(port_);
    return {};
}

void LocalhostServer::run() { server_.run(); }

Result<void> LocalhostServer::start() {
    // A failed bind starts no thread, so stop() finds nothing to join.
    if (auto bound = bind(); !bound) return bound;
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "localhost");
        run();
    });
    return {};
}

void LocalhostServer::stop() {
    // run() returns only once the server stops, so joining before this would wait forever.
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

http::Response LocalhostServer::handle(const http::Request& request) {
    http::print_line("[localhost] Received request.");
    if (!is_loopback(request.remote_addr)) {
        http::print_line("[localhost] Blocked request from unknown remote_addr");
        return refuse(403);
    }

    auto [raw_path, query] = http::split_target(request.url);
    // The media routes' paths are bytes, decoded exactly: a file's name need not be UTF-8
    // (media_url.hpp). The relay's remote URL is text.
    const std::string once = http::percent_decode(raw_path);
    // Example: "/file//home/a%2520b.mp4" decodes once to "/file//home/a%20b.mp4", loses its "/",
    // decodes again to "file//home/a b.mp4", and splits into ("file", "/home/a b.mp4").
    const std::string r = http::percent_decode(drop_first_char(once));
    auto [route, path] = split_route(r);

    // The relay comes before the method and token checks: it takes any method and checks its own
    // header token, and gets the path decoded once, as text.
    if (route == "proxy") return handle_proxy(request, http::utf8_lossy(once), access_token_, relay_);

    if (request.method != "GET") {
        http::print_line("[localhost] blocked request with non-GET method");
        return refuse(405);
    }
    auto token = http::query_value(query, "access_token");
    if (!token) {
        http::print_line("[localhost] Blocked request with missing access_token");
        return refuse(400);
    }
    if (*token != access_token_) {
        http::print_line("[localhost] Blocked request with incorrect access_token");
        return refuse(403);
    }

    if (route == "m3u8") return transcoder_.handle_m3u8(request, path);
    if (route == "transcode") return transcoder_.handle_segment(request, path);
    if (route == "file") return handle_file(request, path);

    // Reached only with a valid token and an unknown route.
    http::Response r500;
    r500.status = 500;
    r500.headers = {{"Content-Type", "text/plain"}};
    r500.body = "Unrecognized request";
    return r500;
}

Result<ServingLocalhost> spawn_localhost_server(std::string access_token, uint16_t port) {
    auto server = std::make_unique<LocalhostServer>(port, std::move(access_token));
    if (auto bound = server->bind(); !bound) return fail(bound.error());
    // The port is read before the server moves into the thread.
    ServingLocalhost serving{.port = server->port(), .thread = {}};
    try {
        // Serves for the rest of the process; this thread is never joined.
        serving.thread = std::thread([server = std::move(server)] {
            pthread_setname_np(pthread_self(), "localhost");
            server->run();
        });
    } catch (const std::system_error&) {
        http::print_error_line("localhost thread");
        // std::thread throws system_error when no thread can be started.
        std::abort();
    }
    return serving;
}

}  // namespace zelvane::app
