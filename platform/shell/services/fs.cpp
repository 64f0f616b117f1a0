// shell.fs.*: existence checks anywhere; listing, creating, writing and removing only
// inside the shell's file scope (the cache folder and what the user picked in dialogs).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace

void add_fs_services(Shell::Impl& impl) {
    Shell& shell = impl.shell;
    shell.add_command("shell.fs.exists", [](Call call) {
        ArgReader args(call.args(), call.name());
        auto path = args.get<std::string>("path");
        if (auto bad = args.error()) return call.reject(*bad);
        std::error_code ec;
        call.resolve(fs::exists(fs::path(path), ec));
    });
    shell.add_command("shell.fs.readDir", [&shell](Call call) {
        ArgReader args(call.args(), call.name());
        auto path = args.get<std::string>("path");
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
        auto path = args.get<std::string>("path");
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
        auto path = args.get<std::string>("path");
        auto contents = args.get<std::string>("contents");
        if (auto bad = args.error()) return call.reject(*bad);
        auto real = in_scope(shell, call, path);
        if (!real) return;
        std::ofstream out(*real, std::ios::binary | std::ios::trunc);
        if (out) out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        if (!out) return call.reject("cannot write file " + path);
        call.resolve(nullptr);
    });
    shell.add_command("shell.fs.remove", [&shell](Call call) {
        ArgReader args(call.args(), call.name());
        auto path = args.get<std::string>("path");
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
