/*
 * UniqueFd closes whatever descriptor it holds on reset or destruction. write_all and read_full
 * loop over partial transfers and retry calls interrupted with EINTR.
 */
#include "platform/fd.hpp"

#include <unistd.h>

namespace zelvane::platform {

void UniqueFd::reset(int fd) {
    // Any error from close is ignored here; call close() to learn of it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::expected<void, std::error_code> UniqueFd::close() {
    // Closing an empty handle reports EBADF instead of succeeding silently.
    if (fd_ < 0) return std::unexpected(errno_code(EBADF));
    // The descriptor is gone after close() even when it reports an error: never retry.
    if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(errno_code());
    return {};
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
    if (fd < 0) return std::unexpected(errno_code(EBADF));
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_code());
        }
        // After a short write only the unwritten tail is sent again.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

std::expected<size_t, std::error_code> read_full(int fd, uint8_t* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = ::read(fd, buf + got, len - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_code());
        }
        // A read of 0 means end of input, so a returned count below len means the input ended
        // early.
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

}  // namespace zelvane::platform
