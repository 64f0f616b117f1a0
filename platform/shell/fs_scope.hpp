// The page's narrowed file system: where listing, creating, writing and removing are
// allowed. Existence checks are allowed anywhere and need no scope.
//
// Thread-safe: the scope has its own lock; dialogs add to it on the main thread while
// file services read it.
#pragma once

#include <filesystem>
#include <mutex>
#include <vector>

namespace zelvane::platform::shell {

class FsScope {
public:
    // Allows `dir` and everything below it (the application's cache folder, a folder the
    // user picked in a dialog).
    void allow_tree(const std::filesystem::path& dir);
    // Allows exactly this one file (a file the user picked in an open or save dialog).
    void allow_file(const std::filesystem::path& file);

    // True when `path` is absolute and, with every symbolic link of its existing part
    // resolved and every "." and ".." removed, is an allowed file or lies in an allowed
    // tree. A link inside a tree that points outside it is therefore outside.
    bool allows(const std::filesystem::path& path) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> trees_;  // resolved; guarded by mutex_
    std::vector<std::filesystem::path> files_;  // resolved; guarded by mutex_
};

// `path` with its existing part's links resolved and the rest normalized lexically;
// empty for a relative path.
std::filesystem::path resolve_path(const std::filesystem::path& path);

}  // namespace zelvane::platform::shell
