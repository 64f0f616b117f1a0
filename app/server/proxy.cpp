#include "app/server/proxy.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/http/client.hpp"

namespace zelvane::app {

namespace {

constexpr std::string_view kPrefix = "/proxy/";
// What one relayed answer may hold between the remote and our client: past it, the remote
// transfer waits for the client to read.
constexpr size_t kRelayBufferBytes = size_t{4} << 20;
// Largest piece handed to the connection at once.
constexpr size_t kRelayPieceBytes = size_t{256} << 10;
// How often a waiting relay looks whether its client is still there.
constexpr auto kClientCheck = std::chrono::milliseconds(100);

// A reply on its way from the remote (libcurl's thread) to our client (the connection's
// thread), with at most kRelayBufferBytes waiting between them.
struct Relay {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> pieces;
    size_t buffered = 0;
    std::optional<platform::http::ClientHead> head;
    bool done = false;      // the transfer has ended
    bool failed = false;    // ... without the whole reply
    std::string error;      // why, when failed
    bool abandoned = false; // our client is gone or the answer was refused: stop the transfer

    void abandon() {
        std::lock_guard lock(m);
        abandoned = true;
        cv.notify_all();
    }
};

// Owned by the answer's body source: when the answer is dropped, the transfer stops.
struct RelayOwner {
    std::shared_ptr<Relay> relay;
    ~RelayOwner() { relay->abandon(); }
};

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
                            const std::string& access_token, const RelayLimits& limits) {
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

    // The transfer runs on a thread of its own and hands the reply over piece by piece; the
    // answer starts as soon as the remote's head is here.
    auto relay = std::make_shared<Relay>();
    options.on_head = [relay](const platform::http::ClientHead& head) {
        std::lock_guard lock(relay->m);
        relay->head = head;
        relay->cv.notify_all();
        return !relay->abandoned;
    };
    // Also a remote that says nothing is let go as soon as the relay is abandoned.
    options.cancelled = [relay] {
        std::lock_guard lock(relay->m);
        return relay->abandoned;
    };
    options.on_body = [relay](std::string_view data) {
        std::unique_lock lock(relay->m);
        relay->cv.wait(lock, [&] { return relay->abandoned || relay->buffered < kRelayBufferBytes; });
        if (relay->abandoned) return false;
        relay->pieces.emplace_back(data);
        relay->buffered += data.size();
        relay->cv.notify_all();
        return true;
    };
    std::thread([relay, remote = std::move(remote), options = std::move(options)] {
        auto response = platform::http::fetch(remote, options);
        std::lock_guard lock(relay->m);
        relay->done = true;
        if (!response) {
            relay->failed = true;
            relay->error = response.error().text;
        } else if (!relay->head) {
            // No body: the head comes with the finished response.
            relay->head = platform::http::ClientHead{response->status, response->content_type, 0};
        }
        relay->cv.notify_all();
    }).detach();

    // Nobody waits for the remote's head past the limit or once our client has gone.
    auto gone = [client_gone = request.client_gone] { return client_gone && client_gone(); };
    const auto give_up = std::chrono::steady_clock::now() + limits.head_timeout;
    std::unique_lock lock(relay->m);
    while (!relay->head && !relay->done) {
        const bool late = std::chrono::steady_clock::now() >= give_up;
        if (late || gone()) {
            relay->abandoned = true;
            relay->cv.notify_all();
            lock.unlock();
            if (!late) {
                http::print_line("[proxy] client left before the remote answered");
                return http::error_page();
            }
            http::print_line("[proxy] remote did not answer within " + std::to_string(limits.head_timeout.count()) + " ms");
            return with_cors(504, "The remote host did not answer in time");
        }
        relay->cv.wait_for(lock, kClientCheck);
    }
    if (!relay->head) {
        lock.unlock();
        http::print_line("[proxy] remote request failed: " + relay->error);
        return http::error_page();
    }
    const platform::http::ClientHead head = *relay->head;
    lock.unlock();
    auto owner = std::make_shared<RelayOwner>(relay);
    const long status = head.status;
    const std::optional<std::string>& content_type = head.content_type;
    if (status < 100 || status > 999 || !content_type || !is_header_text(*content_type)) return http::error_page();

    http::Response r;
    r.status = static_cast<int>(status);
    r.headers = {{"Content-Type", *content_type}, {"Access-Control-Allow-Origin", "*"}};
    if (head.content_length) r.body_length = *head.content_length;
    else r.body_length_unknown = true;
    r.body_source = [owner, gone = std::move(gone)](std::string& piece) {
        Relay& relay = *owner->relay;
        std::unique_lock lock(relay.m);
        while (relay.pieces.empty() && !relay.done) {
            // A client that has gone ends the answer (and, through the owner, the transfer).
            if (gone()) return false;
            relay.cv.wait_for(lock, kClientCheck);
        }
        if (relay.pieces.empty()) {
            if (!relay.failed) return true;  // the whole reply has gone out
            std::string error = relay.error;
            lock.unlock();
            http::print_line("[proxy] remote request failed: " + error);
            return false;
        }
        while (!relay.pieces.empty() && piece.size() < kRelayPieceBytes) {
            piece += relay.pieces.front();
            relay.buffered -= relay.pieces.front().size();
            relay.pieces.pop_front();
        }
        relay.cv.notify_all();
        return true;
    };
    return r;
}

}  // namespace zelvane::app
