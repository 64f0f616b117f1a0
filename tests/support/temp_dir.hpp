#pragma once
// A private folder for one test, removed with everything in it when the test ends, and a
// whole file read into memory (defined in window.cpp).

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace zelvane::testing {

struct TempDir {
    std::filesystem::path path;
    // `prefix` names the folder ("<prefix>-XXXXXX" in the system's temporary folder) so a
    // folder left by a killed test tells whose it was.
    explicit TempDir(const std::string& prefix = "zelvane-test") {
        std::string templ = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(templ.data())) path = templ;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// The whole file (empty when it cannot be read).
std::string read_file(const std::filesystem::path& path);

}  // namespace zelvane::testing
