// shell.fs.*: existence checks anywhere; listing, creating, writing and removing only
// inside the shell's file scope (the cache folder and what the user picked in dialogs).
#include <algorithm>
#include <filesystem>
#include <fstream>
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

// Whether a scoped service may go on: its arguments were read and it may touch `path`.
// Rejects the call when not.
bool admit(Shell& shell, Call& call, const ArgReader& args, const std::string& path) {
    if (auto bad = args.error()) {
        call.reject(*bad);
        return false;
    }
    if (shell.fs_scope().allows(path)) return true;
    call.reject("path not allowed: " + path);
    return false;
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
        if (!admit(shell, call, args, path)) return;
        std::error_code ec;
        json entries = json::array();
        std::vector<fs::directory_entry> list;
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) list.push_back(*it);
        if (ec) return call.reject(error_text("cannot read directory", path, ec));
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
        for (const auto& e : list) {
            std::error_code dir_ec;
            entries.push_back({{"name", e.path().filename().string()},
                               {"path", e.path().string()},
                               {"isDirectory", e.is_directory(dir_ec)}});
        }
        call.resolve(std::move(entries));
    });
    shell.add_command("shell.fs.mkdir", [&shell](Call call) {
        ArgReader args(call.args(), call.name());
        auto path = args.get<std::string>("path");
        auto recursive = args.optional<bool>("recursive");
        if (!admit(shell, call, args, path)) return;
        std::error_code ec;
        if (recursive.value_or(false))
            fs::create_directories(path, ec);
        else if (!fs::create_directory(path, ec) && !ec)
            ec = std::make_error_code(std::errc::file_exists);
        if (ec) return call.reject(error_text("cannot create directory", path, ec));
        call.resolve(nullptr);
    });
    shell.add_command("shell.fs.writeTextFile", [&shell](Call call) {
        ArgReader args(call.args(), call.name());
        auto path = args.get<std::string>("path");
        auto contents = args.get<std::string>("contents");
        if (!admit(shell, call, args, path)) return;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (out) out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        if (!out) return call.reject("cannot write file " + path);
        call.resolve(nullptr);
    });
    shell.add_command("shell.fs.remove", [&shell](Call call) {
        ArgReader args(call.args(), call.name());
        auto path = args.get<std::string>("path");
        auto recursive = args.optional<bool>("recursive");
        if (!admit(shell, call, args, path)) return;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path, ec)))
            return call.reject(
                error_text("cannot remove", path, std::make_error_code(std::errc::no_such_file_or_directory)));
        if (recursive.value_or(false))
            fs::remove_all(path, ec);
        else
            fs::remove(path, ec);
        if (ec) return call.reject(error_text("cannot remove", path, ec));
        call.resolve(nullptr);
    });
}

}  // namespace zelvane::platform::shell
