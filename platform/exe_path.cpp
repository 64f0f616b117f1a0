/*
 * Resolves the running executable by reading the /proc/self/exe link, returning the error code on
 * failure.
 */
#include "platform/exe_path.hpp"

namespace zelvane::platform {

std::expected<std::filesystem::path, std::error_code> current_exe_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec);
    return p;
}

}  // namespace zelvane::platform
