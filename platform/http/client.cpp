/*
 * Performs blocking HTTP requests through libcurl and checks URLs with libcurl's URL parser. fetch
 * refuses non-http(s) URLs and faulty requests before anything is sent, prepares libcurl once,
 * builds the header list and configures one easy handle per call. During the transfer, on_body
 * routes body bytes through a BodyTarget, which enforces max_body and calls on_head once, and
 * on_header collects the headers. After the transfer, fetch turns the outcome into a response or a
 * ClientError.
 */
#include "platform/http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "platform/text.hpp"

namespace zelvane::platform::http {

namespace {

// These deleters let unique_ptr free libcurl objects on every early return of fetch and
// absolute_http_url.
struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Where the body goes while a transfer runs.
struct BodyTarget {
    // Points at the caller's options, which must outlive curl_easy_perform.
    const ClientOptions* options;
    std::string* buffer;
    CURL* curl = nullptr;
    // Counts only bytes already accepted, so it never exceeds max_body.
    size_t received = 0;
    // Records why the write callback refused bytes; libcurl reports any refusal as a write error.
    bool too_large = false;
    bool head_told = false;
};

// Tells the caller the final response's head (libcurl hands on no body of a redirect it follows).
bool tell_head(BodyTarget& target) {
    target.head_told = true;
    ClientHead head;
    // Redirects are followed, so at the first body write the handle reports the final response.
    curl_easy_getinfo(target.curl, CURLINFO_RESPONSE_CODE, &head.status);
    char* content_type = nullptr;
    curl_easy_getinfo(target.curl, CURLINFO_CONTENT_TYPE, &content_type);
    if (content_type) head.content_type = content_type;
    curl_off_t length = -1;
    if (curl_easy_getinfo(target.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        head.content_length = static_cast<uint64_t>(length);
    return target.options->on_head(head);
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* target = static_cast<BodyTarget*>(user);
    const size_t n = size * count;
    // A false from on_head returns 0, which aborts the transfer; too_large stays false, so fetch
    // reports a Transfer error.
    if (target->options->on_head && !target->head_told && !tell_head(*target)) return 0;
    // Subtracting instead of adding avoids overflow with the default max_body. Example: max_body
    // 100, received 90, n 20 gives 20 > 10, so the transfer stops.
    if (n > target->options->max_body - target->received) {
        target->too_large = true;
        return 0;  // anything but n stops the transfer
    }
    target->received += n;
    // When on_body is set, response.body stays empty and a false return aborts the transfer as a
    // Transfer error.
    if (target->options->on_body) return target->options->on_body(std::string_view(data, n)) ? n : 0;
    target->buffer->append(data, n);
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* options = static_cast<const ClientOptions*>(user);
    // The progress callback is installed only when cancelled is set (see fetch).
    return options->cancelled() ? 1 : 0;  // anything but 0 stops the transfer
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
    std::string_view line(data, size * count);
    // A status line starts the headers of the next response (a redirect or 100-continue).
    if (line.starts_with("HTTP/")) {
        // Headers of a redirect or interim response are dropped, so only the final response's
        // headers remain.
        headers->clear();
        return size * count;
    }
    auto colon = line.find(':');
    // Lines without a colon, including the blank line that ends the headers, are skipped.
    if (colon == std::string_view::npos) return size * count;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    headers->emplace_back(std::move(name), std::string(text::trim(value)));
    return size * count;
}

bool is_http_url(std::string_view url) {
    std::string lower(url.substr(0, 8));
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.starts_with("http://") || lower.starts_with("https://");
}

// Bytes outside printable ASCII would make an invalid URL; encode them as %XX (a "%"
// that is already there stays).
std::string encode_unsafe(std::string_view url) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : url) {
        auto c = static_cast<unsigned char>(ch);
        // Example: a space (0x20) becomes "%20" and byte 0xC3 becomes "%C3"; "%" is not in this
        // list, so existing escapes pass through unchanged.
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

// RFC 9110's "tchar": what a method or a header name may consist of.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
    });
}

// A printable form of a caller's text for an error message (line breaks shown as \r, \n).
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        // Quotes and backslashes are escaped so that the quoted text cannot end early.
        if (ch == '"' || ch == '\\') out += {'\\', ch};
        else if (ch == '\r') out += "\\r";
        else if (ch == '\n') out += "\\n";
        else if (c < 0x20 || c == 0x7F) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
        } else out += ch;
    }
    return out + "\"";
}

}  // namespace

// Checks the method first, then each header in order; only the first fault is returned.
std::optional<std::string> request_fault(const ClientRequest& request) {
    if (!is_token(request.method))
        return "the method " + quoted(request.method) + " is not an HTTP method name";
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name)) return "the header name " + quoted(name) + " is not an HTTP header name";
        // The explicit length 3 makes the NUL byte part of the searched set.
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return "the value of header " + quoted(name) + " holds a line break or NUL character";
    }
    return std::nullopt;
}

void init_client() {
    static std::once_flag once;
    // call_once runs curl_global_init only once, even when the first requests come from several
    // threads at the same time.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> absolute_http_url(std::string_view target) {
    std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
    if (!u) return std::nullopt;
    std::string encoded = encode_unsafe(target);
    // Parsing fails for relative or malformed targets, and they yield nothing.
    if (curl_url_set(u.get(), CURLUPART_URL, encoded.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* raw = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return std::nullopt;
    std::unique_ptr<char, CurlFree> scheme(raw);
    if (!text::iequals(scheme.get(), "http") && !text::iequals(scheme.get(), "https")) return std::nullopt;
    raw = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return std::nullopt;
    std::unique_ptr<char, CurlFree> host(raw);
    if (!host || !*host) return std::nullopt;
    raw = nullptr;
    // Returns libcurl's normalised rendering of the URL, not the encoded input.
    if (curl_url_get(u.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK) return std::nullopt;
    std::unique_ptr<char, CurlFree> full(raw);
    return std::string(full.get());
}

std::expected<ClientResponse, ClientError> fetch(const ClientRequest& request, const ClientOptions& options) {
    if (!is_http_url(request.url)) {
        // libcurl's own wording for a scheme it is not allowed to use.
        auto colon = request.url.find(':');
        std::string scheme = colon == std::string::npos ? std::string() : request.url.substr(0, colon);
        return std::unexpected(ClientError{ClientError::Kind::NotHttp, "Protocol \"" + scheme + "\" not supported", {}});
    }
    if (auto fault = request_fault(request))
        return std::unexpected(ClientError{ClientError::Kind::Malformed, *fault, {}});
    init_client();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return std::unexpected(ClientError{ClientError::Kind::Transfer, "could not start an HTTP request", {}});

    ClientResponse response;
    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    for (const auto& [name, value] : request.headers) {
        // On failure, header_list still owns the old list and frees it on return.
        curl_slist* grown = curl_slist_append(header_list.get(), (name + ": " + value).c_str());
        if (!grown) return std::unexpected(ClientError{ClientError::Kind::Transfer, "out of memory", {}});
        (void)header_list.release();
        header_list.reset(grown);
    }
    // libcurl receives this stack object's address; it stays valid because perform finishes before
    // fetch returns.
    BodyTarget target{&options, &response.body, curl.get()};
    // Zero-filled so that detail is empty when libcurl writes no message.
    char message[CURL_ERROR_SIZE] = {};

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    const char* protocols = options.https_only ? "https" : "http,https";
    // Setting the same list for redirects keeps https_only in force after a Location header.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects);
    // Keeps libcurl from using signals for timeouts, because requests run on any thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
    if (options.total_timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(options.total_timeout->count()));
    if (options.stall_timeout) {
        // A rate below 1 byte per second for stall_timeout seconds aborts the transfer.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout->count()));
    }
    // An empty string asks for every encoding libcurl supports and makes it decode them.
    if (options.decode_content) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &target);
    if (options.cancelled) {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &options);
    }
    if (options.keep_headers) {
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.headers);
    }
    if (header_list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    // A GET with a body still gets CUSTOMREQUEST, because POSTFIELDS alone would turn it into a
    // POST.
    if (request.method == "HEAD")
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    else if (request.method != "GET" || request.body)
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body) {
        // The explicit size lets bodies with NUL bytes be sent whole; the data is read from
        // request.body during perform.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }

    CURLcode rc = curl_easy_perform(c);
    // Checked before rc, because a size abort shows up only as a write error.
    if (target.too_large)
        return std::unexpected(ClientError{ClientError::Kind::TooLarge,
                                           "response body larger than " + std::to_string(options.max_body) + " bytes", {}});
    if (rc != CURLE_OK) return std::unexpected(ClientError{ClientError::Kind::Transfer, curl_easy_strerror(rc), message});
    // Error statuses such as 404 are returned as ordinary responses, not as ClientErrors.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    char* content_type = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type);
    if (content_type) response.content_type = content_type;
    return response;
}

}  // namespace zelvane::platform::http
