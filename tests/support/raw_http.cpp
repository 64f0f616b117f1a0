/*
 * Talks HTTP/1.1 to a local server over a plain socket, byte for byte, with no client library in
 * between. raw_request opens one loopback connection per call, sends the request with Connection:
 * close and reads until the server closes. It then splits off the status code, the headers and the
 * body. A failed connection or a reply that does not start with HTTP/1.1 returns the
 * default-constructed response. RawResponse::header looks the parsed headers up by name.
 */
#include "tests/support/raw_http.hpp"

#include "platform/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace zelvane::testing {

namespace {

bool iequals(const std::string& a, const std::string& b) {
    // Compares without regard to case, as HTTP header names require; tolower is given unsigned
    // char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::optional<std::string> RawResponse::header(const std::string& name) const {
    for (auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

RawResponse raw_request(uint16_t port, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
    RawResponse out;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return out;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return out;
    }
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "Connection: close\r\n\r\n";
    for (size_t sent = 0; sent < req.size();) {
        // MSG_NOSIGNAL turns a peer that closed early into an error return instead of SIGPIPE.
        ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string data;
    char buf[65536];
    // With Connection: close the end of the stream marks the end of the reply, so the body is kept
    // exactly as sent, chunked or not.
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);

    auto end = data.find("\r\n\r\n");
    if (end == std::string::npos || !data.starts_with("HTTP/1.1 ")) return out;
    std::string head = data.substr(0, end);
    out.body = data.substr(end + 4);
    size_t pos = head.find("\r\n");
    // Characters 9 to 11 follow "HTTP/1.1 ": "HTTP/1.1 206 Partial Content" gives 206.
    out.status = std::stoi(head.substr(9, 3));
    while (pos != std::string::npos) {
        size_t next = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        // Header lines are split at ": "; a line without that pair is dropped.
        auto colon = line.find(": ");
        if (colon != std::string::npos) out.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        pos = next;
    }
    return out;
}

std::string url_path_encode(const std::string& path) { return platform::text::percent_encode(path, "/"); }

}  // namespace zelvane::testing
