/*
 * Turns a page HttpRequest into options for the HTTP client, runs one blocking fetch on the
 * calling thread, and maps the client's error kinds onto the texts the header promises. Redirects
 * are capped at twenty, content decoding is on and response headers are kept.
 */
#include "platform/shell/http_fetch.hpp"

#include <chrono>

#include "platform/http/client.hpp"

namespace zelvane::platform::shell {

namespace {

// Bounds what one page request can make the program hold when the caller sets no limit.
constexpr size_t kMaxBody = size_t{512} << 20;

}  // namespace

std::expected<HttpResponse, std::string> http_fetch(const HttpRequest& request) {
    http::ClientOptions options;
    options.max_redirects = 20;
    options.decode_content = true;
    options.keep_headers = true;
    // A zero limit still leaves the body bounded, at kMaxBody: 512 << 20 = 536870912 bytes.
    options.max_body = request.max_body_bytes ? request.max_body_bytes : kMaxBody;
    if (request.timeout_seconds > 0) options.total_timeout = std::chrono::seconds(request.timeout_seconds);
    if (request.low_speed_seconds > 0) options.stall_timeout = std::chrono::seconds(request.low_speed_seconds);
    auto response = http::fetch({request.url, request.method, request.headers, request.body}, options);
    if (!response) {
        const auto& e = response.error();
        if (e.kind == http::ClientError::Kind::NotHttp)
            return std::unexpected("only http and https URLs are allowed: " + request.url);
        if (e.kind == http::ClientError::Kind::Malformed) return std::unexpected(e.text);
        // The text names options.max_body, so it reports the limit actually applied, including the
        // default.
        if (e.kind == http::ClientError::Kind::TooLarge)
            return std::unexpected("response body larger than " + std::to_string(options.max_body) + " bytes: " + request.url);
        return std::unexpected(e.text + ": " + request.url);
    }
    return HttpResponse{response->status, std::move(response->headers), std::move(response->body)};
}

}  // namespace zelvane::platform::shell
