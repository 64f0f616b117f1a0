/*
 * Makes the run's access token from kernel random bytes, using rejection sampling.
 */
#include "app/startup.hpp"

#include <cerrno>
#include <sys/random.h>

#include <array>
#include <string_view>

namespace zelvane::app {

Result<std::string> make_access_token() {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // 248 = 4 * 62: bytes at or above it are redrawn so every character is equally likely.
    static constexpr unsigned kLimit = 4 * kAlphabet.size();
    std::string token;
    std::array<unsigned char, 64> bytes{};
    // Rejected bytes shorten a round, so the loop reads again until 32 characters are taken; a
    // read interrupted by a signal is simply retried.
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
