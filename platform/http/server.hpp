// A small HTTP/1.1 server that hands each request (method, raw request target, headers in
// arrival order, client address) to one handler and writes the handler's answer back with
// its headers in exactly the order given. It knows nothing of the routes behind the
// handler.
//
// All of it is ours (listening socket, event loop, request exchange): handlers see the raw
// Range header (no range slicing or 416 answers of a library) and choose the header order.
//
// Threads: `run()` is the event loop and blocks its caller. It accepts connections and reads
// every request, head and body, itself, without blocking, so a client that sends slowly
// holds a descriptor and a small buffer but never a thread: a whole request must arrive
// within `Limits::request_timeout` of its first byte, and the longest-waiting connection of
// an address (or of all) is closed when a new one would pass the limits. Each complete
// request is then handled on a thread of its own (at most `Limits::max_busy` at once; more
// wait without a thread, and are dropped when their client leaves meanwhile), which also
// writes the answer and hands a kept-alive connection back to the loop. `stop()` may be
// called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvane::platform::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;       // as sent, e.g. "GET"
    std::string url;          // the request target exactly as received: "/file//a%20b.mp4?x=1"
    HeaderList headers;       // in arrival order, names as sent
    std::string remote_addr;  // numeric client address: "127.0.0.1", "::1"
    // True once the client has closed or reset its connection, so nobody waits for the
    // answer any more (a look at the socket that does not block; any thread, while the
    // handler runs; a handler that waits long should ask every so often and give up).
    // Empty for requests that did not come from a connection.
    std::function<bool()> client_gone = {};

    // Value of the first header called `name` in any letter case; null when absent.
    // The pointer lives as long as the request.
    const std::string* header(std::string_view name) const;
};

struct Response {
    int status = 200;
    HeaderList headers;  // written in this order; the server adds only Content-Length
                         // (and "Connection: close" when it closes and none is given)
    std::string body;    // bytes; not sent for HEAD, 1xx, 204 and 304 answers

    // A body made piece by piece while it is sent, instead of `body`, when set: the answer
    // declares `body_length` bytes, and each call appends the next piece to its argument
    // (answering false when it cannot). Runs on the connection's thread after the handler
    // has returned, so it must own what it reads. The connection is closed when fewer than
    // `body_length` bytes could be sent.
    std::function<bool(std::string&)> body_source;
    uint64_t body_length = 0;
    // With `body_source`, a body whose length is not known beforehand: `body_length` is
    // ignored and the source ends the body with an empty piece. It goes out in chunks to an
    // HTTP/1.1 client and until the connection closes to an HTTP/1.0 one; a source that
    // fails midway closes the connection without the last chunk, so the client sees it cut.
    bool body_length_unknown = false;
};

// The generic error page of a failed request: status 500, a short HTML body.
Response error_page();

// Standard reason phrase for a status ("Partial Content"), "Unknown" for others.
const char* reason_phrase(int status);

// ---- the server ----

// What one server holds at most, and how long it waits for its clients.
struct Limits {
    int max_connections = 256;             // open connections in all
    int max_connections_per_address = 64;  // ... from one client address
    int max_busy = 128;                    // requests being handled at once
    // A whole request, head and body, from its first byte; also the wait for the first byte
    // of a connection's first request.
    std::chrono::milliseconds request_timeout{10'000};
    std::chrono::milliseconds idle_timeout{5'000};  // between requests on one connection
    std::chrono::milliseconds write_timeout{10'000};  // an answer that makes no progress
};

class Server {
public:
    using Handler = std::function<Response(const Request&)>;

    // `handler` is called on request threads, concurrently; it must be thread-safe and
    // outlive the server. An exception escaping it answers that request with error_page().
    explicit Server(Handler handler, Limits limits = {});
    ~Server();  // stops and waits for the accept loop and every connection thread
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the listening socket on the numeric address `host` (IPv4 or IPv6) with the
    // system's normal listen backlog; port 0 picks a free port. Returns the bound port,
    // or a text naming the address. Call once, before run().
    std::expected<uint16_t, std::string> bind(const std::string& host, uint16_t port);

    // Serves connections until stop(); returns after every request thread has ended.
    void run();

    // Ends the accept loop and asks open connections to close after their current
    // request. Safe from any thread, also before run() has started (run() then returns
    // at once).
    void stop();

    // True while the accept loop is running.
    bool running() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelvane::platform::http
