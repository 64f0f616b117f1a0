#include "app/server/proxy.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/http/client.hpp"

namespace zelvane::app {

namespace {

constexpr std::string_view kPrefix = "/proxy/";
// Bounds what one relayed answer can make the program hold.
constexpr size_t kMaxRelayedBody = size_t{512} << 20;

http::Response with_cors(int status, std::string body) {
    http::Response r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Access-Control-Allow-Origin", "*"}};
    r.body = std::move(body);
    return r;
}

// A header value is usable text when it is visible ASCII, spaces and tabs.
bool is_header_text(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c < 0x7F);
    });
}

}  // namespace

void init_proxy_client() { platform::http::init_client(); }

http::Response handle_proxy(const http::Request& request, const std::string& decoded_path,
                            const std::string& access_token) {
    http::print_line("[proxy] received request");
    auto query = http::split_target(request.url).second;
    for (auto& [name, value] : http::parse_query(query)) {
        if (name == "access_token") {
            http::print_line("[proxy] Blocked proxy request with access_token");
            return with_cors(400, "Cannot include an access token in a proxy request");
        }
    }

    // A browser asks before sending the token header across origins; the question itself
    // carries no token.
    const std::string* token = request.header(kTokenHeader);
    if (request.method == "OPTIONS" && !token) {
        http::Response r;
        r.status = 204;
        r.headers = {
            {"Access-Control-Allow-Origin", "*"},
            {"Access-Control-Allow-Methods", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS"},
            {"Access-Control-Allow-Headers", std::string(kTokenHeader) + ", Content-Type, Range"},
            {"Access-Control-Max-Age", "600"},
        };
        return r;
    }
    if (!token) {
        http::print_line("[proxy] Blocked proxy request with missing token");
        return with_cors(403, "");
    }
    if (*token != access_token) {
        http::print_line("[proxy] Blocked proxy request with incorrect token");
        return with_cors(403, "");
    }

    if (!decoded_path.starts_with(kPrefix)) return http::error_page();
    auto url = platform::http::absolute_http_url(decoded_path.substr(kPrefix.size()));
    if (!url) {
        http::print_line("[proxy] Blocked proxy request to a URL that is not http or https");
        return http::error_page();
    }

    platform::http::ClientRequest remote{.url = *url, .method = request.method};
    // The incoming body is not relayed; these methods get an empty one with its length.
    const std::string& method = request.method;
    if (method == "POST" || method == "PUT" || method == "PATCH") remote.body = "";
    platform::http::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(15);
    options.total_timeout = std::chrono::seconds(300);
    // A remote that stops sending for a minute is given up.
    options.stall_timeout = std::chrono::seconds(60);
    options.max_body = kMaxRelayedBody;
    auto response = platform::http::fetch(remote, options);
    if (!response) {
        http::print_line("[proxy] remote request failed: " + response.error().text);
        return http::error_page();
    }
    const long status = response->status;
    const std::optional<std::string>& content_type = response->content_type;
    if (status < 100 || status > 999 || !content_type || !is_header_text(*content_type)) return http::error_page();

    http::Response r;
    r.status = static_cast<int>(status);
    r.headers = {{"Content-Type", *content_type}, {"Access-Control-Allow-Origin", "*"}};
    r.body = std::move(response->body);
    return r;
}

}  // namespace zelvane::app
