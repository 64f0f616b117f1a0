// The page's narrowed file system: where listing, creating, writing and removing are
// allowed. Existence checks are allowed anywhere and need no scope.
//
// Thread-safe: the scope has its own lock; dialogs add to it on the main thread while
// file services read it.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

namespace zelvane::platform::shell {

class FsScope {
public:
    // Allows `dir` and everything below it (the application's cache folder, a folder the
    // user picked in a dialog).
    void allow_tree(const std::filesystem::path& dir);
    // Allows exactly this one file (a file the user picked in an open or save dialog).
    void allow_file(const std::filesystem::path& file);

    // The real path the file services must use for `path`, when it is allowed: `path`
    // made absolute-real the way the kernel walks it (every link followed where it is met,
    // so "<tree>/link/../x" is x beside the link's target; "." and ".." removed; a missing
    // tail taken as written), and that real path is an allowed file or lies in an allowed
    // tree. With `follow_last` false a link in the last place stays itself (removing a
    // link removes the link). Nothing for a relative or disallowed path. Operating on the
    // answer, not on `path`, is what keeps the operation where the check looked.
    std::optional<std::filesystem::path> resolve(const std::filesystem::path& path, bool follow_last = true) const;
    // Whether `resolve(path)` answers a path.
    bool allows(const std::filesystem::path& path) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> trees_;  // resolved; guarded by mutex_
    std::vector<std::filesystem::path> files_;  // resolved; guarded by mutex_
};

// `path` resolved as `FsScope::resolve` describes, without the scope check; empty for a
// relative path or a loop of links.
std::filesystem::path resolve_path(const std::filesystem::path& path, bool follow_last = true);

}  // namespace zelvane::platform::shell
