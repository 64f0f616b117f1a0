// shell.process.exit and shell.process.relaunch, and Shell::relaunch, which the latter
// and the updater's relaunch share.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/shell/args.hpp"
#include "platform/shell/services/services.hpp"

namespace zelvane::platform::shell {

void add_process_services(Shell::Impl& impl) {
    Shell& shell = impl.shell;
    shell.add_command("shell.process.exit", [&shell](Call call) {
        ArgReader args(call.args(), call.name());
        auto code = args.get<int64_t>("code");
        if (auto bad = args.error()) return call.reject(*bad);
        // The process is about to end, so the call gets no answer. The code is clamped to an exit
        // status from 0 to 255: -1 gives 0 and 300 gives 255.
        call.forget();
        shell.exit(static_cast<int>(std::clamp<int64_t>(code, 0, 255)));
    });
    shell.add_command("shell.process.relaunch",
                      [&shell](Call call) { shell.relaunch(std::move(call), "/proc/self/exe"); });
}

// The new argv is the program followed by the configured arguments. raw points into argv's strings
// and ends with the null entry that g_spawn_async requires. Without G_SPAWN_SEARCH_PATH, the
// program must be a path rather than a bare command name.
void Shell::relaunch(Call call, const std::string& program) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), config().argv.begin(), config().argv.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, raw.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
        std::string text = error->message;
        g_error_free(error);
        return call.reject("cannot relaunch: " + text);
    }
    // Only after a successful spawn is the call dropped and the shell closed with code 0; a spawn
    // failure rejects the call and the shell keeps running.
    call.forget();
    exit(0);
}

}  // namespace zelvane::platform::shell
