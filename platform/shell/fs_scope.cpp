#include "platform/shell/fs_scope.hpp"

#include <algorithm>

namespace zelvane::platform::shell {

namespace fs = std::filesystem;

fs::path resolve_path(const fs::path& path) {
    if (!path.is_absolute()) return {};
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(path.lexically_normal(), ec);
    if (ec) return path.lexically_normal();
    return resolved.lexically_normal();
}

namespace {

bool is_within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        // A trailing separator of the root shows as one empty element.
        if (r->empty() && std::next(r) == root.end()) return true;
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

}  // namespace

void FsScope::allow_tree(const fs::path& dir) {
    fs::path resolved = resolve_path(dir);
    if (resolved.empty()) return;
    std::lock_guard lock(mutex_);
    trees_.push_back(std::move(resolved));
}

void FsScope::allow_file(const fs::path& file) {
    fs::path resolved = resolve_path(file);
    if (resolved.empty()) return;
    std::lock_guard lock(mutex_);
    files_.push_back(std::move(resolved));
}

bool FsScope::allows(const fs::path& path) const {
    fs::path resolved = resolve_path(path);
    if (resolved.empty()) return false;
    std::lock_guard lock(mutex_);
    if (std::find(files_.begin(), files_.end(), resolved) != files_.end()) return true;
    return std::any_of(trees_.begin(), trees_.end(), [&](const fs::path& root) { return is_within(resolved, root); });
}

}  // namespace zelvane::platform::shell
