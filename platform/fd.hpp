// File descriptors: an owning handle and the loops that read or write all bytes.
// Pure system-call wrappers; any thread (a descriptor itself belongs to its owner).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <system_error>
#include <utility>

namespace zelvane::platform {

// The system error for an errno value.
inline std::error_code errno_code(int err = errno) { return {err, std::system_category()}; }

// Owns one open file descriptor and closes it when destroyed (or reset). Move-only.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the held descriptor (if any) and holds `fd` instead.
    void reset(int fd = -1);
    // Closes now and reports what close() said: for a written file the last chance to
    // learn that its data did not reach the disk. Closed either way.
    std::expected<void, std::error_code> close();

private:
    int fd_ = -1;
};

// Writes every byte, going on after short writes and interruptions. A failure is the
// system's error (EPIPE when the reader has gone and SIGPIPE is ignored).
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// Reads up to `len` bytes, fewer only at the end of the input; the count read, or the
// system's error.
std::expected<size_t, std::error_code> read_full(int fd, uint8_t* buf, size_t len);

}  // namespace zelvane::platform
