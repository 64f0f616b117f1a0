#include "app/startup.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string_view>

namespace zelvane::app {

std::optional<uint16_t> pick_free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    std::optional<uint16_t> port;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

Result<std::string> make_access_token() {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // 248 = 4 * 62: bytes at or above it are redrawn so every character is equally likely.
    static constexpr unsigned kLimit = 4 * kAlphabet.size();
    std::string token;
    std::array<unsigned char, 64> bytes{};
    while (token.size() < 32) {
        ssize_t got = ::getrandom(bytes.data(), bytes.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        for (ssize_t i = 0; i < got && token.size() < 32; ++i)
            if (bytes[i] < kLimit) token.push_back(kAlphabet[bytes[i] % kAlphabet.size()]);
    }
    return token;
}

}  // namespace zelvane::app
