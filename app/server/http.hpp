// The local server's HTTP layer: a small blocking HTTP/1.1 server that hands each request
// (method, raw request target, headers in arrival order, client address) to one handler
// and writes the handler's answer back with its headers in exactly the order given.
//
// cpp-httplib provides the listening socket and the accept loop; the request exchange on
// each accepted connection is ours, because the media routes need the raw Range header
// (no library-side range slicing or 416 answers) and a fixed header order.
//
// Threads: `run()` is the accept loop and blocks its caller. Every accepted connection
// runs on a thread of its own (at most `kMaxConnections` at once; the accept loop waits
// beyond that), and its requests are handled one after another on that thread, so a slow
// request holds up only its own connection. `stop()` may be called from any thread.
#pragma once

#include "core/console.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace zelvane::app::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;       // as sent, e.g. "GET"
    std::string url;          // the request target exactly as received: "/file//a%20b.mp4?x=1"
    HeaderList headers;       // in arrival order, names as sent
    std::string remote_addr;  // numeric client address: "127.0.0.1", "::1"
    // True once the client has closed or reset its connection, so nobody waits for the
    // answer any more (a look at the socket that does not block; any thread, while the
    // handler runs). Empty for requests that did not come from a connection.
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
};

// The generic error page of a failed request: status 500, a short HTML body.
Response error_page();

// Standard reason phrase for a status ("Partial Content"), "Unknown" for others.
const char* reason_phrase(int status);

// Whole console lines (core/console.hpp), also under http:: for the server's modules.
using zelvane::print_error_line;
using zelvane::print_line;

// ---- URL text helpers (pure functions, any thread) ----

// Splits a request target into its path and its query (the text after the first "?";
// empty when there is none).
std::pair<std::string_view, std::string_view> split_target(std::string_view url);

// Decodes %XX escapes into bytes; a "%" not followed by two hex digits stays as it is.
// "+" is left alone. The result may hold any bytes.
std::string percent_decode(std::string_view text);

// The text as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Query pairs in order, names and values form-decoded ("+" is a space, %XX escapes
// decoded, invalid UTF-8 replaced). A pair without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// Value of the first query pair called `name`.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

// ---- the server ----

class Server {
public:
    using Handler = std::function<Response(const Request&)>;

    static constexpr int kMaxConnections = 256;

    // `handler` is called on connection threads, concurrently; it must be thread-safe and
    // outlive the server. An exception escaping it answers that request with error_page().
    explicit Server(Handler handler);
    ~Server();  // stops and waits for the accept loop and every connection thread
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the listening socket on the numeric address `host`; port 0 picks a free port.
    // Returns the bound port. Call once, before run().
    Result<uint16_t> bind(const std::string& host, uint16_t port);

    // Accepts connections until stop(); returns after every connection thread has ended.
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

}  // namespace zelvane::app::http
