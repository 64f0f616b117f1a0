#include "core/debug.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/bmp.hpp"
#include "platform/exe_path.hpp"

namespace zelvane {

namespace {

// Reads and discards one line of standard input byte by byte, so nothing after the
// newline is taken from anyone who reads standard input later. End of input ends it too.
Result<void> discard_stdin_line() {
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        if (c == '\n') return {};
    }
}

}  // namespace

Result<void> debug_image(const RgbaBuffer& image) {
    auto exe = platform::current_exe_path();
    if (!exe) return fail(Error::from_error_code(exe.error()));
    if (!exe->has_parent_path()) return fail(Error::from_none());
    const std::filesystem::path path = exe->parent_path() / "debug-image.bmp";

    if (auto written = write_bmp(image, path.string()); !written) return written;

    const std::string text = "[debug] Preview image saved to " + path.string() +
                             "\n[debug] Press any key to continue...\n";
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);

    return discard_stdin_line();
}

}  // namespace zelvane
