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
#include <map>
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
constexpr int kPollSliceMs = 100;      // how quickly a stop is noticed
constexpr int kAcceptsPerRound = 64;   // connections taken before the others are looked at again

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

// ---- reading a request (on the event loop, never blocking) ----

namespace {

using Clock = std::chrono::steady_clock;

// A chunk-size line's number; none when it is not one.
std::optional<uint64_t> chunk_size(std::string_view line) {
    std::string_view s = trim(line.substr(0, line.find(';')));
    if (s.empty() || s.size() > 15) return std::nullopt;
    uint64_t size = 0;
    for (char c : s) {
        int h = hex_value(c);
        if (h < 0) return std::nullopt;
        size = size * 16 + static_cast<uint64_t>(h);
    }
    return size;
}

// Reads past a request body as its bytes come (no route uses one), keeping none of them:
// nothing, a body of a declared length, or a chunked body with its trailer.
class BodySkipper {
public:
    enum class State { More, Done, Bad };

    static BodySkipper length(uint64_t n) { return BodySkipper(n > 0 ? Mode::Length : Mode::Done, n); }
    static BodySkipper chunked() { return BodySkipper(Mode::ChunkSize, 0); }
    BodySkipper() = default;

    // Takes what belongs to the body from the front of `buf`.
    State feed(std::string& buf) {
        for (;;) {
            switch (mode_) {
            case Mode::Done: return State::Done;
            case Mode::Length:
            case Mode::ChunkData: {
                auto take = static_cast<size_t>(std::min<uint64_t>(remaining_, buf.size()));
                buf.erase(0, take);
                remaining_ -= take;
                if (remaining_ > 0) return State::More;
                mode_ = mode_ == Mode::Length ? Mode::Done : Mode::ChunkSize;
                break;
            }
            case Mode::ChunkSize:
            case Mode::Trailer: {
                auto nl = buf.find('\n');
                if (nl == std::string::npos) return buf.size() > kMaxHeadBytes ? State::Bad : State::More;
                std::string_view l(buf.data(), nl);
                if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
                if (mode_ == Mode::Trailer) {
                    trailer_bytes_ += nl + 1;
                    if (trailer_bytes_ > kMaxHeadBytes) return State::Bad;
                    if (l.empty()) mode_ = Mode::Done;
                } else {
                    auto size = chunk_size(l);
                    if (!size || (total_ += *size) > kMaxDiscardedBody) return State::Bad;
                    remaining_ = *size + 2;  // data and its CR LF
                    mode_ = *size == 0 ? Mode::Trailer : Mode::ChunkData;
                }
                buf.erase(0, nl + 1);
                break;
            }
            }
        }
    }

private:
    enum class Mode { Done, Length, ChunkSize, ChunkData, Trailer };
    BodySkipper(Mode mode, uint64_t remaining) : mode_(mode), remaining_(remaining) {}

    Mode mode_ = Mode::Done;
    uint64_t remaining_ = 0;
    uint64_t total_ = 0;
    size_t trailer_bytes_ = 0;
};

// A request head as read, with what the connection needs to know of it.
struct Parsed {
    Request request;
    bool http10 = false;
    bool close = false;  // close the connection after the answer
    bool expects_continue = false;
    BodySkipper body;
};

// The length of the head at the front of `buf`, through its empty line; 0 while incomplete.
size_t head_length(std::string_view buf) {
    for (size_t nl = buf.find('\n'); nl != std::string_view::npos; nl = buf.find('\n', nl + 1)) {
        std::string_view rest = buf.substr(nl + 1);
        if (rest.starts_with('\n')) return nl + 2;
        if (rest.starts_with("\r\n")) return nl + 3;
    }
    return 0;
}

// Parses a whole head (`head` ends with its empty line); 0, or the status of the refusal.
int parse_head(std::string_view head, Parsed& out) {
    auto next_line = [&head] {
        auto nl = head.find('\n');
        std::string_view l = head.substr(0, nl);
        head.remove_prefix(nl + 1);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        return l;
    };
    Request& req = out.request;
    {
        std::string_view rl = next_line();
        // The target is everything between the first and the last space: FFmpeg sends
        // playlist URLs with their spaces as written.
        auto sp1 = rl.find(' ');
        auto sp2 = rl.rfind(' ');
        if (sp1 == std::string_view::npos || sp1 == sp2) return 400;
        req.method = std::string(rl.substr(0, sp1));
        req.url = std::string(rl.substr(sp1 + 1, sp2 - sp1 - 1));
        std::string_view version = rl.substr(sp2 + 1);
        if (req.method.empty() || !std::all_of(req.method.begin(), req.method.end(), is_tchar) || req.url.empty())
            return 400;
        if (version != "HTTP/1.1" && version != "HTTP/1.0") return 505;
        out.http10 = version == "HTTP/1.0";
    }
    for (std::string_view h = next_line(); !h.empty(); h = next_line()) {
        auto colon = h.find(':');
        if (colon == std::string_view::npos || colon == 0) return 400;
        if (h.front() == ' ' || h.front() == '\t' || req.headers.size() >= kMaxHeaders) return 431;
        std::string_view name = h.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), is_tchar)) return 400;
        req.headers.emplace_back(std::string(name), std::string(trim(h.substr(colon + 1))));
    }

    out.close = out.http10;
    if (auto* c = req.header("Connection")) {
        if (has_token(*c, "close")) out.close = true;
        if (out.http10 && has_token(*c, "keep-alive")) out.close = false;
    }
    const std::string* te = req.header("Transfer-Encoding");
    const std::string* cl = req.header("Content-Length");
    if (te && cl) return 400;
    bool expects_continue = false;
    if (auto* e = req.header("Expect")) expects_continue = iequals(*e, "100-continue");
    if (te) {
        if (!has_token(*te, "chunked")) return 501;
        out.body = BodySkipper::chunked();
        out.expects_continue = expects_continue;
    } else if (cl) {
        if (cl->empty() || cl->size() > 19 || !std::all_of(cl->begin(), cl->end(), ::isdigit)) return 400;
        uint64_t length = std::stoull(*cl);
        if (length > kMaxDiscardedBody) return 413;
        out.body = BodySkipper::length(length);
        out.expects_continue = expects_continue && length > 0;
    }
    return 0;
}

std::string peer_address(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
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

// Sends a short text only if the socket takes all of it at once.
bool send_now(int fd, std::string_view text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(text.size());
}

// A refusal sent from the event loop; the connection is closed after it.
void send_refusal(int fd, int status) {
    send_now(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

bool has_hung_up(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// One client connection: read by the event loop while it waits for a request, handed to a
// request thread once a whole request is here, and back to the loop when kept alive.
struct Connection {
    enum class Phase { Head, Body, Ready, Busy };

    UniqueFd fd;
    std::string addr;
    std::string buf;  // received, not yet consumed bytes
    Phase phase = Phase::Head;
    Clock::time_point since;     // began waiting for this request (the oldest goes first)
    Clock::time_point deadline;  // closed when the request is not whole by then
    bool started = false;        // a byte of this request has come
    uint64_t ready_order = 0;    // requests are handled in the order they became whole
    Parsed parsed;
    int served = 0;
    bool keep = false;  // set by the request thread: the connection serves another request

    ~Connection() {
        // Lets the client read the last answer before the connection goes.
        if (fd) ::shutdown(fd.get(), SHUT_WR);
    }
};

// ---- answering a request (on its request thread) ----

class Writer {
public:
    Writer(int fd, const std::atomic<bool>& stopping, std::chrono::milliseconds timeout, bool http10)
        : fd_(fd), stopping_(stopping), timeout_(timeout), http10_(http10) {}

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

private:
    // Waits until the socket takes more; false on a stop, an error or no progress in time.
    bool writable() {
        const auto deadline = Clock::now() + timeout_;
        for (;;) {
            if (stopping_.load()) return false;
            pollfd p{fd_, POLLOUT, 0};
            int rc = ::poll(&p, 1, kPollSliceMs);
            if (rc > 0) return (p.revents & POLLOUT) != 0;
            if (rc < 0 && errno != EINTR) return false;
            if (Clock::now() >= deadline) return false;
        }
    }

    bool send_all(std::string_view data) {
        while (!data.empty()) {
            if (!writable()) return false;
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return false;
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    int fd_;
    const std::atomic<bool>& stopping_;
    std::chrono::milliseconds timeout_;
    bool http10_;
};

}  // namespace

struct Server::Impl {
    Impl(Handler h, Limits l) : handler(std::move(h)), limits(l) {}

    using ConnPtr = std::unique_ptr<Connection>;

    // ---- event loop thread only ----

    int open_connections() const { return static_cast<int>(waiting.size()) + busy; }

    // Closes a connection the loop holds; the sweep drops it from `waiting`.
    void close(Connection& c) {
        if (auto it = per_address.find(c.addr); it != per_address.end() && --it->second <= 0) per_address.erase(it);
        if (c.fd) ::shutdown(c.fd.get(), SHUT_WR);
        c.fd.reset();
    }

    void sweep() {
        std::erase_if(waiting, [](const ConnPtr& c) { return !c->fd; });
    }

    // Closes the connection of `addr` (of any address when null) that has waited longest for
    // its request; false when none waits (all have a whole request).
    bool evict_oldest(const std::string* addr) {
        Connection* oldest = nullptr;
        for (auto& c : waiting) {
            if (!c->fd || c->phase == Connection::Phase::Ready || (addr && c->addr != *addr)) continue;
            if (!oldest || c->since < oldest->since) oldest = c.get();
        }
        if (!oldest) return false;
        close(*oldest);
        return true;
    }

    // Moves a connection's request on with what it has received; false when the
    // connection is to be closed (a refusal has been sent).
    bool advance(Connection& c) {
        if (c.phase == Connection::Phase::Head) {
            // Stray empty lines before a request line are allowed.
            c.buf.erase(0, std::min(c.buf.find_first_not_of("\r\n"), c.buf.size()));
            if (c.buf.empty()) return true;
            const size_t length = head_length(c.buf);
            if (length == 0 ? c.buf.size() > kMaxHeadBytes : length > kMaxHeadBytes) {
                const size_t nl = c.buf.find('\n');
                send_refusal(c.fd.get(), nl == std::string::npos || nl > kMaxHeadBytes ? 414 : 431);
                return false;
            }
            if (length == 0) return true;
            c.parsed = Parsed{};
            const int refused = parse_head(std::string_view(c.buf).substr(0, length), c.parsed);
            c.buf.erase(0, length);
            if (refused) {
                send_refusal(c.fd.get(), refused);
                return false;
            }
            if (c.parsed.expects_continue && !send_now(c.fd.get(), "HTTP/1.1 100 Continue\r\n\r\n")) return false;
            c.phase = Connection::Phase::Body;
        }
        if (c.phase == Connection::Phase::Body) {
            switch (c.parsed.body.feed(c.buf)) {
            case BodySkipper::State::Bad: send_refusal(c.fd.get(), 400); return false;
            case BodySkipper::State::More: return true;
            case BodySkipper::State::Done:
                c.phase = Connection::Phase::Ready;
                c.ready_order = ++ready_count;
                return true;
            }
        }
        return true;
    }

    // Reads what a waiting connection has; false when it is to be closed.
    bool read_some(Connection& c) {
        char chunk[16 * 1024];
        ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
        if (n == 0) return false;
        // The whole request has its time from its first byte, however slowly the rest comes.
        if (!c.started) c.deadline = Clock::now() + limits.request_timeout;
        c.started = true;
        c.buf.append(chunk, static_cast<size_t>(n));
        return advance(c);
    }

    void accept_new() {
        for (int i = 0; i < kAcceptsPerRound; ++i) {
            UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!client) {
                // Out of descriptors: the longest-waiting connection makes room, or running
                // requests are given a moment to end.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    if (evict_oldest(nullptr)) continue;
                    std::this_thread::sleep_for(std::chrono::milliseconds(kPollSliceMs));
                }
                return;
            }
            std::string addr = peer_address(client.get());
            // At a limit, the connection that has waited longest for its request makes room.
            const bool room = (per_address[addr] < limits.max_connections_per_address || evict_oldest(&addr)) &&
                              (open_connections() < limits.max_connections || evict_oldest(nullptr));
            if (!room) {
                if (per_address[addr] == 0) per_address.erase(addr);
                send_refusal(client.get(), 503);
                ::shutdown(client.get(), SHUT_WR);
                continue;
            }
            auto c = std::make_unique<Connection>();
            c->fd = std::move(client);
            c->addr = std::move(addr);
            c->since = Clock::now();
            c->deadline = c->since + limits.request_timeout;
            ++per_address[c->addr];
            waiting.push_back(std::move(c));
        }
    }

    // Takes back the connections whose request threads have ended.
    void take_returned() {
        std::vector<ConnPtr> back;
        {
            std::lock_guard lock(m);
            back.swap(returned);
        }
        const auto now = Clock::now();
        for (auto& c : back) {
            --busy;
            if (!c->keep || stopping.load()) {
                close(*c);
                continue;
            }
            c->phase = Connection::Phase::Head;
            c->since = now;
            c->started = !c->buf.empty();
            c->deadline = now + (c->buf.empty() ? limits.idle_timeout : limits.request_timeout);
            if (!advance(*c)) {
                close(*c);
                continue;
            }
            waiting.push_back(std::move(c));
        }
    }

    // Starts request threads for whole requests, oldest first, while there is room.
    void dispatch() {
        while (busy < limits.max_busy) {
            Connection* next = nullptr;
            for (auto& c : waiting)
                if (c->fd && c->phase == Connection::Phase::Ready && (!next || c->ready_order < next->ready_order))
                    next = c.get();
            if (!next) return;
            // Nobody waits for the answer of a client that has left while its request queued.
            if (has_hung_up(next->fd.get())) {
                close(*next);
                continue;
            }
            auto it = std::find_if(waiting.begin(), waiting.end(), [&](const ConnPtr& c) { return c.get() == next; });
            Connection* raw = it->release();  // owned by the request thread from here
            waiting.erase(it);
            raw->phase = Connection::Phase::Busy;
            ++busy;
            try {
                std::thread([this, raw] {
                    pthread_setname_np(pthread_self(), "localhost-req");
                    ConnPtr c(raw);
                    serve(*c);
                    {
                        std::lock_guard lock(m);
                        returned.push_back(std::move(c));
                    }
                    cv.notify_all();
                    wake();
                }).detach();
            } catch (const std::system_error&) {
                // No thread to be had: the connection is closed unanswered.
                --busy;
                ConnPtr c(raw);
                close(*c);
            }
        }
    }

    void wake() {
        if (!wake_write) return;
        const char byte = 1;
        (void)!::write(wake_write.get(), &byte, 1);
    }

    // ---- request threads ----

    void serve(Connection& c) {
        Request& req = c.parsed.request;
        req.remote_addr = c.addr;
        req.client_gone = [fd = c.fd.get()] { return has_hung_up(fd); };
        bool ok = false;
        bool close_after = c.parsed.close;
        {
            Response res;
            try {
                res = handler(req);
            } catch (...) {
                // A request that hits an impossible condition ends with the generic page.
                res = error_page();
            }
            if (stopping.load()) close_after = true;
            // An HTTP/1.0 client learns where a body of unknown length ends only from the close.
            if (res.body_source && res.body_length_unknown && c.parsed.http10) close_after = true;
            ok = Writer(c.fd.get(), stopping, limits.write_timeout, c.parsed.http10)
                     .write_response(res, req.method, close_after);
        }  // the answer (and whatever its body source holds) goes before the connection is handed back
        c.parsed = Parsed{};
        c.keep = ok && !close_after && ++c.served < kMaxRequestsPerConnection;
    }

    Handler handler;
    const Limits limits;
    std::atomic<bool> stopping{false};
    std::atomic<bool> running{false};
    UniqueFd listener;
    UniqueFd wake_read, wake_write;  // a byte written here ends the event loop's wait

    // Event loop thread only.
    std::vector<ConnPtr> waiting;  // connections without a request thread
    std::map<std::string, int> per_address;  // open connections by client address
    int busy = 0;  // connections on request threads
    uint64_t ready_count = 0;

    std::mutex m;  // guards returned
    std::condition_variable cv;
    std::vector<ConnPtr> returned;  // from request threads that have ended
};

Server::Server(Handler handler, Limits limits) : impl_(std::make_unique<Impl>(std::move(handler), limits)) {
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
    UniqueFd sock(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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
    std::vector<pollfd> fds;
    while (impl.listener && !impl.stopping.load()) {
        impl.take_returned();
        impl.dispatch();
        impl.sweep();

        const auto now = Clock::now();
        // Without a wake pipe, returned connections and a stop are noticed within one slice.
        auto wait = impl.wake_read ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(kPollSliceMs);
        fds.clear();
        fds.push_back({impl.listener.get(), POLLIN, 0});
        fds.push_back({impl.wake_read.get(), POLLIN, 0});
        for (auto& c : impl.waiting) {
            // A whole request waiting for a thread is only watched for its client leaving.
            const bool ready = c->phase == Connection::Phase::Ready;
            fds.push_back({c->fd.get(), static_cast<short>(ready ? POLLRDHUP : POLLIN), 0});
            if (!ready)
                wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(std::max(c->deadline - now, Clock::duration{})));
        }
        int rc = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
        if (rc < 0 && errno != EINTR) break;
        if (impl.stopping.load()) break;
        if (rc > 0 && (fds[1].revents & POLLIN)) {
            char drain[256];
            while (::read(impl.wake_read.get(), drain, sizeof drain) > 0) {
            }
        }
        // Connections first: accepting may close some of them to make room.
        const size_t watched = fds.size() - 2;
        for (size_t i = 0; rc > 0 && i < watched; ++i) {
            Connection& c = *impl.waiting[i];
            const short revents = fds[i + 2].revents;
            if (!revents || !c.fd) continue;
            if (c.phase == Connection::Phase::Ready) {
                if (revents & (POLLRDHUP | POLLHUP | POLLERR)) impl.close(c);
            } else if (!impl.read_some(c)) {
                impl.close(c);
            }
        }
        const auto later = Clock::now();
        for (auto& c : impl.waiting) {
            if (!c->fd || c->phase == Connection::Phase::Ready || later < c->deadline) continue;
            if (!c->buf.empty() || c->phase == Connection::Phase::Body) send_refusal(c->fd.get(), 408);
            impl.close(*c);
        }
        impl.sweep();
        if (rc > 0 && (fds[0].revents & POLLIN)) impl.accept_new();
    }
    // Connections without a request thread go at once; the others end their current answer.
    for (auto& c : impl.waiting) impl.close(*c);
    impl.waiting.clear();
    {
        std::unique_lock lock(impl.m);
        while (impl.busy > 0) {
            impl.cv.wait(lock, [&] { return !impl.returned.empty(); });
            impl.busy -= static_cast<int>(impl.returned.size());
            impl.returned.clear();
        }
    }
    impl.listener.reset();
    impl.running.store(false);
}

void Server::stop() {
    impl_->stopping.store(true);
    impl_->wake();
    std::lock_guard lock(impl_->m);
    impl_->cv.notify_all();
}

bool Server::running() const { return impl_->running.load(); }

}  // namespace zelvane::platform::http
