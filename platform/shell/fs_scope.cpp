#include "platform/shell/fs_scope.hpp"

#include <algorithm>
#include <deque>

namespace zelvane::platform::shell {

namespace fs = std::filesystem;

namespace {

// Every link on the way is followed at most this often (as the kernel's own limit).
constexpr int kMaxLinks = 40;

}  // namespace

fs::path resolve_path(const fs::path& path, bool follow_last) {
    if (!path.is_absolute()) return {};
    // Walk the path the way the kernel will: a link is replaced by where it leads before
    // the next element is looked at, so ".." after a link climbs from the link's target.
    std::deque<fs::path> rest;
    for (const auto& element : path.relative_path()) rest.push_back(element);
    fs::path current = path.root_path();
    int links = 0;
    while (!rest.empty()) {
        fs::path element = std::move(rest.front());
        rest.pop_front();
        if (element.empty() || element == ".") continue;
        if (element == "..") {
            current = current.parent_path();
            continue;
        }
        fs::path next = current / element;
        std::error_code ec;
        fs::file_status st = fs::symlink_status(next, ec);
        if (fs::is_symlink(st) && (follow_last || !rest.empty())) {
            if (++links > kMaxLinks) return {};
            fs::path target = fs::read_symlink(next, ec);
            if (ec) return {};
            std::deque<fs::path> expanded;
            for (const auto& e : target.relative_path()) expanded.push_back(e);
            rest.insert(rest.begin(), expanded.begin(), expanded.end());
            if (target.is_absolute()) current = target.root_path();
            continue;
        }
        current = std::move(next);
    }
    return current;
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

std::optional<fs::path> FsScope::resolve(const fs::path& path, bool follow_last) const {
    fs::path resolved = resolve_path(path, follow_last);
    if (resolved.empty()) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (std::find(files_.begin(), files_.end(), resolved) != files_.end()) return resolved;
    if (std::any_of(trees_.begin(), trees_.end(), [&](const fs::path& root) { return is_within(resolved, root); }))
        return resolved;
    return std::nullopt;
}

bool FsScope::allows(const fs::path& path) const { return resolve(path).has_value(); }

}  // namespace zelvane::platform::shell
