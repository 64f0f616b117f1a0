// shell.fs.*: existence checks anywhere; listing, creating, writing and removing only
// inside the shell's file scope (the cache folder and what the user picked in dialogs).
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"
#include "platform/shell/args.hpp"
#include "platform/shell/services/services.hpp"

namespace zelvane::platform::shell {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string error_text(const std::string& what, const fs::path& path, const std::error_code& ec) {
    return what + " " + path.string() + ": " + ec.message();
}

// The real path the scoped services must use for `path`; rejects the call when it is
// outside the scope. The operation then works on exactly this path, so that no link met
// after the check can lead it elsewhere.
std::optional<fs::path> in_scope(Shell& shell, Call& call, const std::string& path, bool follow_last = true) {
    if (auto real = shell.fs_scope().resolve(path, follow_last)) return real;
    call.reject("path not allowed: " + path);
    return std::nullopt;
}

// Makes `target` hold `contents`: they go to a hidden file in the same folder first,
// which is synced and then renamed over the target, and the folder is synced. The target
// is thus either its old self or the whole new file, also after a crash or a full disk; a
// failure removes the hidden file and leaves the target as it was.
std::expected<void, std::error_code> replace_file(const fs::path& target, std::string_view contents) {
    const fs::path dir = target.parent_path();
    platform::UniqueFd fd;
    fs::path staged;
    // Our own random name rather than mkstemp: open() with 0666 lets the umask decide the
    // mode, as for any file the program makes.
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != sizeof random) return std::unexpected(platform::errno_code());
        std::string suffix;
        for (unsigned char b : random) suffix += "0123456789abcdef"[b & 15];
        staged = dir / ("." + target.filename().string() + "." + suffix + ".tmp");
        fd.reset(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!fd && errno != EEXIST) return std::unexpected(platform::errno_code());
    }
    if (!fd) return std::unexpected(platform::errno_code(EEXIST));
    const auto discard = [&](std::error_code ec) -> std::expected<void, std::error_code> {
        fd.reset();
        ::unlink(staged.c_str());
        return std::unexpected(ec);
    };
    if (auto written = platform::write_all(fd.get(), contents); !written) return discard(written.error());
    // A file that is replaced keeps its permissions.
    struct stat old{};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(fd.get(), old.st_mode & 07777) != 0)
        return discard(platform::errno_code());
    if (::fsync(fd.get()) != 0) return discard(platform::errno_code());
    if (auto closed = fd.close(); !closed) return discard(closed.error());
    if (::rename(staged.c_str(), target.c_str()) != 0) return discard(platform::errno_code());
    platform::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder && ::fsync(folder.get()) != 0) return std::unexpected(platform::errno_code());
    return {};
}

}  // namespace

void add_fs_services(Shell::Impl& impl) {
    Shell& shell = impl.shell;
    shell.add_command("shell.fs.exists", [](Call call) {
        ArgReader args(call.args(), call.name());
        auto path = args.path("path");
        if (auto bad = args.error()) return call.reject(*bad);
        std::error_code ec;
        call.resolve(fs::exists(fs::path(path), ec));
    });
    shell.add_command("shell.fs.readDir", [&shell](Call call) {
        ArgReader args(call.args(), call.name());
        auto path = args.path("path");
        if (auto bad = args.error()) return call.reject(*bad);
        auto real = in_scope(shell, call, path);
        if (!real) return;
        std::error_code ec;
        json entries = json::array();
        std::vector<fs::directory_entry> list;
        for (fs::directory_iterator it(*real, ec), end; !ec && it != end; it.increment(ec)) list.push_back(*it);
        if (ec) return call.reject(error_text("cannot read directory", path, ec));
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
        for (const auto& e : list) {
            std::error_code dir_ec;
            // Entries are named below the folder as the page gave it.
            entries.push_back({{"name", e.path().filename().string()},
                               {"path", (fs::path(path) / e.path().filename()).string()},
                               {"isDirectory", e.is_directory(dir_ec)}});
        }
        call.resolve(std::move(entries));
    });
    shell.add_command("shell.fs.mkdir", [&shell](Call call) {
        ArgReader args(call.args(), call.name());
        auto path = args.path("path");
        auto recursive = args.optional<bool>("recursive");
        if (auto bad = args.error()) return call.reject(*bad);
        auto real = in_scope(shell, call, path);
        if (!real) return;
        std::error_code ec;
        if (recursive.value_or(false))
            fs::create_directories(*real, ec);
        else if (!fs::create_directory(*real, ec) && !ec)
            ec = std::make_error_code(std::errc::file_exists);
        if (ec) return call.reject(error_text("cannot create directory", path, ec));
        call.resolve(nullptr);
    });
    shell.add_command("shell.fs.writeTextFile", [&shell](Call call) {
        ArgReader args(call.args(), call.name());
        auto path = args.path("path");
        // The contents are written byte for byte: a line that names a file (a concat list)
        // keeps the file's name exactly.
        auto contents = args.bytes("contents");
        if (auto bad = args.error()) return call.reject(*bad);
        auto real = in_scope(shell, call, path);
        if (!real) return;
        if (auto written = replace_file(*real, contents); !written)
            return call.reject(error_text("cannot write file", path, written.error()));
        call.resolve(nullptr);
    });
    shell.add_command("shell.fs.remove", [&shell](Call call) {
        ArgReader args(call.args(), call.name());
        auto path = args.path("path");
        auto recursive = args.optional<bool>("recursive");
        if (auto bad = args.error()) return call.reject(*bad);
        // A link in the last place is removed itself, never what it leads to.
        auto real = in_scope(shell, call, path, false);
        if (!real) return;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(*real, ec)))
            return call.reject(
                error_text("cannot remove", path, std::make_error_code(std::errc::no_such_file_or_directory)));
        if (recursive.value_or(false))
            fs::remove_all(*real, ec);
        else
            fs::remove(*real, ec);
        if (ec) return call.reject(error_text("cannot remove", path, ec));
        call.resolve(nullptr);
    });
}

}  // namespace zelvane::platform::shell
