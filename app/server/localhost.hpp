// The local media server: a loopback HTTP server through which the page's video player
// reaches local files ("/file/<path>", byte ranges), local files transcoded to HLS on the
// fly ("/m3u8/<path>", "/transcode/<path>.ts?n=<i>") and remote http(s) resources
// ("/proxy/<url>"). Every request passes the request gate: loopback clients only, GET
// only (except the relay) and the run's access token in the "access_token" query
// parameter (the relay takes it in the X-Zelvane-Token header instead).
//
// Threads: a thread named "localhost" runs the server's event loop, which reads every
// request; each whole request is answered on a thread of its own (see
// platform/http/server.hpp for the limits that keep slow clients from starving others). The shared Transcoder locks for itself (per player, see
// transcode.hpp); file and relay requests take no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/server/http.hpp"
#include "app/server/proxy.hpp"
#include "app/server/transcode.hpp"
#include "core/error.hpp"

namespace zelvane::app {

// The segment length of the shared transcoder, in seconds.
inline constexpr double kSegmentDuration = 10;

class LocalhostServer {
public:
    // Port 0 lets start() pick a free port. The token is the run's 32-character access
    // token. `transcoding` sets up the transcoder (its segment length is always
    // kSegmentDuration), `relay` the relay route's wait and `limits` what the HTTP server
    // holds at most. Nothing is started yet.
    LocalhostServer(uint16_t port, std::string access_token, Transcoder::Options transcoding = {},
                    RelayLimits relay = {}, http::Limits limits = {});
    // Stops the server if it runs (see stop()).
    ~LocalhostServer();
    LocalhostServer(const LocalhostServer&) = delete;
    LocalhostServer& operator=(const LocalhostServer&) = delete;

    // Prints the start lines and binds 127.0.0.1 on the port. Fails with "Failed to
    // start server" when the address cannot be bound. Call once, before run().
    Result<void> bind();

    // Serves requests on the calling thread until stop().
    void run();

    // bind(), then run() on a new thread named "localhost". Call once, from the thread
    // that owns the object.
    Result<void> start();

    // Stops accepting, lets open connections finish their current request and joins the
    // thread that start() made. Any thread; safe to call twice.
    void stop();

    // The bound port (valid after a successful start()).
    uint16_t port() const { return port_; }

    // The request gate and routing for one request; what every connection thread calls.
    // Public so that a request can be handed in directly (for example one whose client
    // address is not on this machine). Any thread.
    http::Response handle(const http::Request& request);

private:
    uint16_t port_;
    std::string access_token_;
    RelayLimits relay_;
    Transcoder transcoder_;
    http::Server server_;
    std::thread thread_;
};

// The local server of the process, bound and serving.
struct ServingLocalhost {
    uint16_t port = 0;   // the port it listens on: the one to hand to the page
    std::thread thread;  // the thread named "localhost" that serves; the shell detaches it
};

// Binds the local server to 127.0.0.1 on `port` (0: a free port the system picks) on the
// calling thread, then serves for the rest of the process on a new thread. The port is
// listening when this returns, so nothing else can take it before the page connects.
// Fails with "Failed to start server" when the port cannot be bound; a thread that cannot
// be started ends the program with "localhost thread".
Result<ServingLocalhost> spawn_localhost_server(std::string access_token, uint16_t port = 0);

}  // namespace zelvane::app
