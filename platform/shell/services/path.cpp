// shell.path.*: joining paths, file names and extensions, the application's folders.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/shell/args.hpp"
#include "platform/shell/services/services.hpp"

namespace zelvane::platform::shell {

namespace {

namespace fs = std::filesystem;

// Trailing slashes are stripped, but a lone "/" is kept. For example "/a/b/" becomes "/a/b" and
// gives "b", "/" gives "", and "name" is returned unchanged.
std::string basename_of(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void add_path_services(Shell::Impl& impl) {
    Shell& shell = impl.shell;
    shell.add_command("shell.path.join", [](Call call) {
        ArgReader args(call.args(), call.name());
        auto parts = args.paths("parts");
        if (auto bad = args.error()) return call.reject(*bad);
        fs::path joined;
        // With std::filesystem's /=, an absolute part discards everything before it: ["a", "/b",
        // "c"] gives "/b/c".
        for (const auto& p : parts) joined /= p;
        std::string text = joined.lexically_normal().string();
        // lexically_normal folds "." and ".." segments. An empty result, as from an empty parts
        // list, is reported as ".".
        call.resolve(text.empty() ? std::string(".") : text);
    });
    shell.add_command("shell.path.extname", [](Call call) {
        ArgReader args(call.args(), call.name());
        auto path = args.path("path");
        if (auto bad = args.error()) return call.reject(*bad);
        // The extension is taken from the base name only, so dots in folder names never count, and
        // the leading dot is dropped. "a/b.tar.gz" gives "gz", while ".bashrc" has no extension
        // and gives "".
        std::string ext = fs::path(basename_of(path)).extension().string();
        call.resolve(ext.empty() ? ext : ext.substr(1));
    });
    shell.add_command("shell.path.basename", [](Call call) {
        ArgReader args(call.args(), call.name());
        auto path = args.path("path");
        auto ext = args.optional<std::string>("ext");
        if (auto bad = args.error()) return call.reject(*bad);
        std::string name = basename_of(path);
        // The suffix is cut only when the name is strictly longer than it: "a.txt" with ".txt"
        // gives "a", but ".txt" with ".txt" stays ".txt".
        if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext))
            name.resize(name.size() - ext->size());
        call.resolve(name);
    });
    shell.add_command("shell.path.appCacheDir", [&shell](Call call) { call.resolve(shell.config().cache_dir.string()); });
    shell.add_command("shell.path.videoDir", [](Call call) {
        const char* videos = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS);
        // When the user has no videos folder configured, this falls back to the Videos folder
        // under the home directory.
        call.resolve(videos ? std::string(videos) : (fs::path(g_get_home_dir()) / "Videos").string());
    });
}

}  // namespace zelvane::platform::shell
