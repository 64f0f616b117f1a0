#include "app/server/proxy.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace zelvane::app {

namespace {

constexpr std::string_view kPrefix = "/proxy/";

http::Response with_cors(int status, std::string body) {
    http::Response r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Access-Control-Allow-Origin", "*"}};
    r.body = std::move(body);
    return r;
}

// Bytes outside printable ASCII would make an invalid URL; encode them as %XX (a "%"
// that is already there stays, the URL arrives decoded once as it should be).
std::string encode_unsafe(std::string_view url) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : url) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || ch == '"' || ch == '<' || ch == '>' || ch == '\\' || ch == '^' ||
            ch == '`' || ch == '{' || ch == '|' || ch == '}') {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
};

// The absolute http(s) URL to fetch, or empty when `target` is not one.
std::optional<std::string> checked_url(const std::string& target) {
    std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
    if (!u) return std::nullopt;
    std::string encoded = encode_unsafe(target);
    if (curl_url_set(u.get(), CURLUPART_URL, encoded.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* raw = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return std::nullopt;
    std::unique_ptr<char, CurlFree> scheme(raw);
    std::string s(scheme.get());
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (s != "http" && s != "https") return std::nullopt;
    raw = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return std::nullopt;
    std::unique_ptr<char, CurlFree> host(raw);
    if (!host || !*host) return std::nullopt;
    raw = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK) return std::nullopt;
    std::unique_ptr<char, CurlFree> full(raw);
    return std::string(full.get());
}

size_t collect_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// A header value is usable text when it is visible ASCII, spaces and tabs.
bool is_header_text(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c < 0x7F);
    });
}

}  // namespace

void init_proxy_client() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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
    auto url = checked_url(decoded_path.substr(kPrefix.size()));
    if (!url) {
        http::print_line("[proxy] Blocked proxy request to a URL that is not http or https");
        return http::error_page();
    }

    init_proxy_client();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return http::error_page();
    CURL* c = curl.get();
    std::string body;
    curl_easy_setopt(c, CURLOPT_URL, url->c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 300L);
    // A remote that stops sending for a minute is given up.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    const std::string& method = request.method;
    if (method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
        if (method == "POST" || method == "PUT" || method == "PATCH") {
            // The incoming body is not relayed; send an empty one with its length.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
        }
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        http::print_line(std::string("[proxy] remote request failed: ") + curl_easy_strerror(rc));
        return http::error_page();
    }
    long status = 0;
    char* content_type = nullptr;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type);
    if (status < 100 || status > 999 || !content_type || !is_header_text(content_type)) return http::error_page();

    http::Response r;
    r.status = static_cast<int>(status);
    r.headers = {{"Content-Type", content_type}, {"Access-Control-Allow-Origin", "*"}};
    r.body = std::move(body);
    return r;
}

}  // namespace zelvane::app
