// Blocking HTTP requests for the page, restricted to http and https (also on redirects).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelvane::platform::shell {

struct HttpRequest {
    std::string url;
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    // Limits of the exchange, redirects included; 0 is none.
    long timeout_seconds = 0;      // the whole transfer
    long low_speed_seconds = 0;    // ended after this long below one byte per second
    size_t max_body_bytes = 0;     // a longer response body fails the request
};

struct HttpResponse {
    long status = 0;
    // The final response's headers (after redirects), names lower-cased, in arrival order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Performs the request on the calling thread, following redirects. Fails with a text when
// the URL is not http(s) ("only http and https URLs are allowed: <url>"), the body is
// longer than the request allows ("response body larger than <n> bytes: <url>") or the
// transfer fails (curl's description, a time-out among them). An HTTP error status is a response, not a failure.
// Any thread; blocks for the whole transfer, so never call it on the GTK main thread.
std::expected<HttpResponse, std::string> http_fetch(const HttpRequest& request);

}  // namespace zelvane::platform::shell
