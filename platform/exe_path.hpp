// Where the running program lives.
#pragma once

#include <filesystem>
#include <expected>
#include <system_error>

namespace zelvane::platform {

// Absolute path of the running executable (/proc/self/exe); the OS error on failure.
std::expected<std::filesystem::path, std::error_code> current_exe_path();

}  // namespace zelvane::platform
