// The one HTTP client, over libcurl: blocking requests to http and https URLs only (also
// after redirects), with time-outs and a limit on the body it keeps. Used by the
// language-data download, the page's HTTP service and the local server's relay.
//
// Threads: any thread; a request blocks its caller for the whole transfer. libcurl's
// global set-up runs once, on the first request (or `init_client`).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvane::platform::http {

struct ClientRequest {
    std::string url;
    std::string method = "GET";  // "HEAD" asks for no body; others are sent as given
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::optional<std::string> body = {};  // sent with its length when present
};

struct ClientHead {
    long status = 0;
    std::optional<std::string> content_type;
    std::optional<uint64_t> content_length;  // as the response declared it
};

struct ClientOptions {
    long max_redirects = 10;
    std::chrono::seconds connect_timeout{30};
    std::optional<std::chrono::seconds> total_timeout;  // none: no limit on the whole transfer
    std::optional<std::chrono::seconds> stall_timeout;  // give up after this long without data
    bool decode_content = false;  // ask for compressed bodies and decode them
    bool keep_headers = false;    // fill ClientResponse::headers
    bool https_only = false;      // refuse http, also in redirects
    size_t max_body = std::numeric_limits<size_t>::max();  // a longer body fails the request
    // When set, body bytes go here as they arrive instead of into ClientResponse::body;
    // returning false stops the transfer (the request then fails).
    std::function<bool(std::string_view)> on_body;
    // When set, called once with the final response's head just before its first body
    // bytes are handed on (not at all for a response without a body); returning false
    // stops the transfer (the request then fails).
    std::function<bool(const ClientHead&)> on_head;
    // When set, asked about once a second while the transfer runs (also while it waits for
    // a silent server) and whenever data moves; true stops the transfer (it then fails).
    std::function<bool()> cancelled;
};

struct ClientResponse {
    long status = 0;
    // The final response's headers (after redirects), names lower-cased, in arrival order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> content_type;  // as the final response named it
    std::string body;
};

struct ClientError {
    enum class Kind {
        NotHttp,   // the URL is not http or https: nothing was sent
        Malformed, // the method or a header cannot be sent as given (see request_fault): nothing was sent
        Transfer,  // the transfer failed
        TooLarge,  // the body passed ClientOptions::max_body
    };
    Kind kind = Kind::Transfer;
    std::string text;    // libcurl's short description ("Couldn't connect to server",
                         // 'Protocol "ftp" not supported'), or the size limit
    std::string detail;  // libcurl's longer message for this transfer; may be empty
};

// Why `request` cannot be sent as it is, or nothing: a method that is not an HTTP token
// (letters, digits and !#$%&'*+-.^_`|~), a header name that is not one, or a header value
// holding CR, LF or NUL (either would let the caller write request lines of its own).
std::optional<std::string> request_fault(const ClientRequest& request);

// Performs the request, following redirects. A URL that is not http(s), a request with a
// fault, a failed transfer or a body over the limit is a ClientError; an HTTP error status is a response.
std::expected<ClientResponse, ClientError> fetch(const ClientRequest& request, const ClientOptions& options = {});

// The URL, normalised, when `target` is an absolute http or https URL with a host
// (bytes outside printable ASCII are %-encoded first); empty otherwise.
std::optional<std::string> absolute_http_url(std::string_view target);

// Prepares libcurl (once per process); the first request does it otherwise.
void init_client();

}  // namespace zelvane::platform::http
