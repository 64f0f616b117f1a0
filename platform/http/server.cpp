#include "platform/http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/fd.hpp"
#include "platform/text.hpp"

namespace zelvane::platform::http {

namespace {

constexpr size_t kMaxHeadBytes = 16 * 1024;
constexpr size_t kMaxHeaders = 100;
constexpr uint64_t kMaxDiscardedBody = 64ull * 1024 * 1024;
constexpr int kMaxRequestsPerConnection = 1000;
constexpr auto kIdleTimeout = std::chrono::seconds(5);  // between requests on one connection
constexpr auto kIoTimeout = std::chrono::seconds(10);   // no progress while reading or writing
constexpr int kPollSliceMs = 100;                       // how quickly a stop is noticed

using platform::text::hex_value;
using platform::text::iequals;
using platform::text::trim;

// Does a comma-separated header value hold `token` (any letter case)?
bool has_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        auto comma = value.find(',');
        if (iequals(trim(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

bool is_tchar(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace


const std::string* Request::header(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (iequals(k, name)) return &v;
    return nullptr;
}

Response error_page() {
    Response r;
    r.status = 500;
    r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    r.body =
        "<!DOCTYPE html>\n<html><head><title>500 Internal Server Error</title></head>\n"
        "<body><h1>500 Internal Server Error</h1><p>The request could not be completed.</p></body></html>\n";
    return r;
}

const char* reason_phrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
    }
}

// ---- one connection ----

namespace {

using Clock = std::chrono::steady_clock;

class Connection {
public:
    Connection(int fd, const std::atomic<bool>& stopping, const Server::Handler& handler)
        : fd_(fd), stopping_(stopping), handler_(handler) {}

    void serve() {
        remote_addr_ = peer_address();
        for (int served = 0; served < kMaxRequestsPerConnection; ++served) {
            if (!serve_one(served == 0 ? kIoTimeout : kIdleTimeout)) break;
        }
        ::shutdown(fd_, SHUT_WR);
    }

private:
    enum class Wait { Ready, TimedOut, Stopped, Failed };

    Wait wait_for(short events, Clock::duration limit) {
        auto deadline = Clock::now() + limit;
        for (;;) {
            if (stopping_.load()) return Wait::Stopped;
            pollfd p{fd_, events, 0};
            int rc = ::poll(&p, 1, kPollSliceMs);
            if (rc > 0) return (p.revents & (events | POLLHUP | POLLERR)) ? Wait::Ready : Wait::Failed;
            if (rc < 0 && errno != EINTR) return Wait::Failed;
            if (Clock::now() >= deadline) return Wait::TimedOut;
        }
    }

    // Appends what the socket has to buf_; false at the end of input, a time-out or a stop.
    bool fill(Clock::duration limit) {
        if (wait_for(POLLIN, limit) != Wait::Ready) return false;
        char chunk[16 * 1024];
        ssize_t n;
        do n = ::recv(fd_, chunk, sizeof chunk, 0);
        while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        buf_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    bool send_all(std::string_view data) {
        while (!data.empty()) {
            if (wait_for(POLLOUT, kIoTimeout) != Wait::Ready) return false;
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return false;
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // Takes one line (without its CR LF) from buf_, reading more as needed.
    std::optional<std::string> line(Clock::duration first_wait, size_t& head_bytes, bool& too_long) {
        size_t searched = 0;
        auto wait = first_wait;
        for (;;) {
            auto nl = buf_.find('\n', searched);
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                head_bytes += nl + 1;
                if (!l.empty() && l.back() == '\r') l.pop_back();
                return l;
            }
            searched = buf_.size();
            if (head_bytes + buf_.size() > kMaxHeadBytes) {
                too_long = true;
                return std::nullopt;
            }
            if (!fill(wait)) return std::nullopt;
            wait = kIoTimeout;
        }
    }

    // Reads and drops `n` body bytes.
    bool discard(uint64_t n) {
        while (n > 0) {
            if (buf_.empty() && !fill(kIoTimeout)) return false;
            auto take = static_cast<size_t>(std::min<uint64_t>(n, buf_.size()));
            buf_.erase(0, take);
            n -= take;
        }
        return true;
    }

    bool discard_chunked() {
        size_t unused = 0;
        bool too_long = false;
        uint64_t total = 0;
        for (;;) {
            unused = 0;
            auto size_line = line(kIoTimeout, unused, too_long);
            if (!size_line) return false;
            std::string_view s = *size_line;
            s = s.substr(0, s.find(';'));
            s = trim(s);
            if (s.empty() || s.size() > 15) return false;
            uint64_t size = 0;
            for (char c : s) {
                int h = hex_value(c);
                if (h < 0) return false;
                size = size * 16 + static_cast<uint64_t>(h);
            }
            total += size;
            if (total > kMaxDiscardedBody) return false;
            if (size == 0) break;
            if (!discard(size + 2)) return false;  // data and its CR LF
        }
        // Trailer fields up to the empty line.
        for (;;) {
            unused = 0;
            auto t = line(kIoTimeout, unused, too_long);
            if (!t) return false;
            if (t->empty()) return true;
        }
    }

    void answer_and_close(int status) {
        Response r;
        r.status = status;
        write_response(r, "GET", true);
    }

    bool write_response(const Response& r, std::string_view method, bool close) {
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
        bool has_length = false, has_connection = false;
        for (auto& [k, v] : r.headers) {
            std::string value = v;
            // A header value never spans lines.
            std::replace_if(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
            head += k + ": " + value + "\r\n";
            has_length = has_length || iequals(k, "Content-Length");
            has_connection = has_connection || iequals(k, "Connection");
        }
        bool no_body = r.status < 200 || r.status == 204 || r.status == 304;
        const bool open_ended = r.body_source && r.body_length_unknown;
        const bool chunked = open_ended && !http10_;
        const uint64_t length = r.body_source ? r.body_length : r.body.size();
        if (chunked && !no_body) head += "Transfer-Encoding: chunked\r\n";
        else if (!has_length && !no_body && !open_ended) head += "Content-Length: " + std::to_string(length) + "\r\n";
        if (close && !has_connection) head += "Connection: close\r\n";
        head += "\r\n";
        if (method == "HEAD" || no_body) return send_all(head);
        if (open_ended) {
            if (!send_all(head)) return false;
            std::string piece;
            for (;;) {
                piece.clear();
                if (!r.body_source(piece)) return false;
                if (piece.empty()) break;
                if (!chunked) {
                    if (!send_all(piece)) return false;
                    continue;
                }
                char size_line[32];
                int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
                piece += "\r\n";
                if (!send_all(std::string_view(size_line, static_cast<size_t>(n))) || !send_all(piece)) return false;
            }
            return !chunked || send_all("0\r\n\r\n");
        }
        if (r.body_source) {
            if (!send_all(head)) return false;
            std::string piece;
            uint64_t sent = 0;
            while (sent < length) {
                piece.clear();
                if (!r.body_source(piece) || piece.empty()) return false;  // short: the client must not wait
                if (piece.size() > length - sent) piece.resize(static_cast<size_t>(length - sent));
                if (!send_all(piece)) return false;
                sent += piece.size();
            }
            return true;
        }
        if (r.body.size() < 64 * 1024) return send_all(head + r.body);
        return send_all(head) && send_all(r.body);
    }

    // Serves one request; false when the connection should be closed.
    bool serve_one(Clock::duration first_wait) {
        size_t head_bytes = 0;
        bool too_long = false;
        // Stray empty lines before a request line are allowed.
        std::optional<std::string> request_line;
        do {
            request_line = line(first_wait, head_bytes, too_long);
            if (!request_line) {
                if (too_long) answer_and_close(414);
                else if (head_bytes + buf_.size() > 0) answer_and_close(400);
                return false;
            }
        } while (request_line->empty() && head_bytes <= 8);

        Request req;
        req.remote_addr = remote_addr_;
        req.client_gone = [fd = fd_] {
            pollfd p{fd, POLLRDHUP, 0};
            return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        };
        {
            std::string_view rl = *request_line;
            // The target is everything between the first and the last space: FFmpeg sends
            // playlist URLs with their spaces as written.
            auto sp1 = rl.find(' ');
            auto sp2 = rl.rfind(' ');
            if (sp1 == std::string_view::npos || sp1 == sp2) return answer_and_close(400), false;
            req.method = std::string(rl.substr(0, sp1));
            req.url = std::string(rl.substr(sp1 + 1, sp2 - sp1 - 1));
            std::string_view version = rl.substr(sp2 + 1);
            if (req.method.empty() || !std::all_of(req.method.begin(), req.method.end(), is_tchar) ||
                req.url.empty())
                return answer_and_close(400), false;
            if (version != "HTTP/1.1" && version != "HTTP/1.0") return answer_and_close(505), false;
            http10_ = version == "HTTP/1.0";
        }
        for (;;) {
            auto h = line(kIoTimeout, head_bytes, too_long);
            if (!h) {
                if (too_long) answer_and_close(431);
                return false;
            }
            if (h->empty()) break;
            auto colon = h->find(':');
            if (colon == std::string::npos || colon == 0 || h->front() == ' ' || h->front() == '\t' ||
                req.headers.size() >= kMaxHeaders)
                return answer_and_close(colon == std::string::npos || colon == 0 ? 400 : 431), false;
            std::string_view name = std::string_view(*h).substr(0, colon);
            if (!std::all_of(name.begin(), name.end(), is_tchar)) return answer_and_close(400), false;
            req.headers.emplace_back(std::string(name), std::string(trim(std::string_view(*h).substr(colon + 1))));
        }

        bool close = http10_;
        if (auto* c = req.header("Connection")) {
            if (has_token(*c, "close")) close = true;
            if (http10_ && has_token(*c, "keep-alive")) close = false;
        }

        // The body is not used by any route; read past it to keep the connection in step.
        const std::string* te = req.header("Transfer-Encoding");
        const std::string* cl = req.header("Content-Length");
        if (te && cl) return answer_and_close(400), false;
        bool expects_continue = false;
        if (auto* e = req.header("Expect")) expects_continue = iequals(*e, "100-continue");
        if (te) {
            if (!has_token(*te, "chunked")) return answer_and_close(501), false;
            if (expects_continue && !send_all("HTTP/1.1 100 Continue\r\n\r\n")) return false;
            if (!discard_chunked()) return answer_and_close(400), false;
        } else if (cl) {
            if (cl->empty() || cl->size() > 19 || !std::all_of(cl->begin(), cl->end(), ::isdigit))
                return answer_and_close(400), false;
            uint64_t length = std::stoull(*cl);
            if (length > kMaxDiscardedBody) return answer_and_close(413), false;
            if (length > 0 && expects_continue && !send_all("HTTP/1.1 100 Continue\r\n\r\n")) return false;
            if (!discard(length)) return false;
        }

        Response res;
        try {
            res = handler_(req);
        } catch (...) {
            // A request that hits an impossible condition ends with the generic page.
            res = error_page();
        }
        if (stopping_.load()) close = true;
        // An HTTP/1.0 client learns where a body of unknown length ends only from the close.
        if (res.body_source && res.body_length_unknown && http10_) close = true;
        if (!write_response(res, req.method, close)) return false;
        return !close;
    }

    std::string peer_address() const {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
        char text[INET6_ADDRSTRLEN] = {};
        if (ss.ss_family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        } else if (ss.ss_family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        }
        return text;
    }

    int fd_;
    const std::atomic<bool>& stopping_;
    const Server::Handler& handler_;
    std::string buf_;  // received, not yet consumed bytes
    std::string remote_addr_;
    bool http10_ = false;
};

}  // namespace

struct Server::Impl {
    explicit Impl(Handler h) : handler(std::move(h)) {}

    // Waits for a free connection slot; false when the server stops meanwhile.
    bool reserve_slot() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return live < kMaxConnections || stopping.load(); });
        if (stopping.load()) return false;
        ++live;
        return true;
    }

    void release_slot() {
        std::lock_guard lock(m);
        --live;
        cv.notify_all();
    }

    // Serves one accepted connection on a thread of its own.
    void hand_over(UniqueFd client) {
        if (!reserve_slot()) return;
        try {
            std::thread([this, fd = client.release()] {
                pthread_setname_np(pthread_self(), "localhost-conn");
                UniqueFd owned(fd);
                Connection(owned.get(), stopping, handler).serve();
                owned.reset();
                release_slot();
            }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: the connection is closed unanswered.
            release_slot();
        }
    }

    Handler handler;
    std::atomic<bool> stopping{false};
    std::atomic<bool> running{false};
    UniqueFd listener;
    UniqueFd wake_read, wake_write;  // a byte written by stop() ends the accept loop's wait

    std::mutex m;  // guards live
    std::condition_variable cv;
    int live = 0;  // connection threads still running
};

Server::Server(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        impl_->wake_read.reset(fds[0]);
        impl_->wake_write.reset(fds[1]);
    }
}

Server::~Server() {
    // The owner has joined the thread of run() by now (or never ran it).
    stop();
}

std::expected<uint16_t, std::string> Server::bind(const std::string& host, uint16_t port) {
    const std::string failure =
        port == 0 ? "could not bind " + host + " on a free port" : "could not bind " + host + ":" + std::to_string(port);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&address); ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
               ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    } else {
        return std::unexpected(failure);
    }
    UniqueFd sock(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) return std::unexpected(failure);
    // Without SO_REUSEPORT: a second server on the same port must fail to bind.
    int yes = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return std::unexpected(failure);
    if (::listen(sock.get(), SOMAXCONN) != 0) return std::unexpected(failure);
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0)
        return std::unexpected(failure);
    const uint16_t bound_port = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                                           : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    impl_->listener = std::move(sock);
    return bound_port;
}

void Server::run() {
    Impl& impl = *impl_;
    impl.running.store(true);
    while (impl.listener && !impl.stopping.load()) {
        pollfd fds[2] = {{impl.listener.get(), POLLIN, 0}, {impl.wake_read.get(), POLLIN, 0}};
        // Without a wake pipe a stop is noticed within one poll slice.
        int rc = ::poll(fds, impl.wake_read ? 2 : 1, impl.wake_read ? -1 : kPollSliceMs);
        if (rc < 0 && errno != EINTR) break;
        if (impl.stopping.load()) break;
        if (rc <= 0 || !(fds[0].revents & POLLIN)) continue;
        UniqueFd client(::accept4(impl.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            // Out of descriptors: give running connections a moment to end.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(kPollSliceMs));
            continue;
        }
        impl.hand_over(std::move(client));
    }
    impl.listener.reset();
    {
        std::unique_lock lock(impl.m);
        impl.cv.wait(lock, [&] { return impl.live == 0; });
    }
    impl.running.store(false);
}

void Server::stop() {
    impl_->stopping.store(true);
    if (impl_->wake_write) {
        const char byte = 1;
        (void)!::write(impl_->wake_write.get(), &byte, 1);
    }
    std::lock_guard lock(impl_->m);
    impl_->cv.notify_all();
}

bool Server::running() const { return impl_->running.load(); }

}  // namespace zelvane::platform::http
