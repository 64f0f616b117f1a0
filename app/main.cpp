// Zelvane desktop application entry point: start-up, the set-up step and the window shell.
#include <glib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/shell_commands.hpp"
#include "app/cli.hpp"
#include "app/commands/publish.hpp"
#include "app/server/localhost.hpp"
#include "app/shell/commands.hpp"
#include "app/shell/update_commands.hpp"
#include "app/shell/web_assets.hpp"
#include "app/startup.hpp"
#include "platform/ffmpeg/runner.hpp"
#include "platform/process_env.hpp"
#include "platform/shell/shell.hpp"

namespace {

using namespace zelvane;
namespace shell = platform::shell;

[[noreturn]] void fatal(const std::string& message) {
    std::cerr << message << std::endl;
    std::exit(101);
}

bool env_flag(const char* name) {
    const char* v = std::getenv(name);
    return v && *v && std::string(v) != "0";
}

// The page loads nothing from the network: every source is our own scheme, data and blob
// URLs, and the local media server on the loopback interface.
std::string security_policy() {
    return shell::build_csp({
        {"default-src", {"blob:", "data:", "filesystem:", "ws:", "wss:", "http:", "https:", "zelvane:",
                         "'unsafe-eval'", "'unsafe-inline'", "'self'"}},
        {"script-src", {"'self'", "'unsafe-eval'"}},
        {"connect-src", {"data:", "'self'", "http://127.0.0.1:*/", "http://localhost:*/"}},
        {"worker-src", {"'self'", "blob:", "zelvane://app"}},
        {"child-src", {"'self'", "blob:"}},
    });
}

}  // namespace

int main(int argc, char** argv) {
    // Tesseract's OpenMP build runs four spinning threads per recognition whatever the
    // machine; one thread per recognition keeps OCR from starving FFmpeg's decoding of
    // the same cores. The limit is read only when the library loads, hence the restart.
    platform::set_env_and_restart("OMP_THREAD_LIMIT", "1", argv);
    // Writing to a pipe whose reader has gone must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::cout << "Hello world! 👋🌎" << std::endl;
    // The desktop entry io.zelvane.desktop and the icon io.zelvane belong to this window:
    // Wayland matches the application id (the program name), X11 the window class.
    g_set_prgname("io.zelvane");

    // Exports that an earlier run could not finish (it was killed) leave nothing behind.
    app::sweep_stale_staged_files();

    auto token = app::make_access_token();
    if (!token) fatal("cannot make the access token: " + token.error().message());

    std::vector<std::string> args(argv + 1, argv + argc);
    shell::ShellConfig config;
    config.app_name = std::string(app::kProductName);
    config.version = std::string(app::kVersion);
    config.identifier = "io.zelvane.desktop";
    config.assets = app::web_assets();
    config.csp = security_policy();
    config.data_dir = std::filesystem::path(g_get_user_data_dir()) / "zelvane";
    config.cache_dir = std::filesystem::path(g_get_user_cache_dir()) / config.identifier;
    config.main_window = shell::WindowConfig{
        .label = "main",
        .url = "index.html",
        .title = "Zelvane " + std::string(app::kVersion) + " Beta",
        .width = 800,
        .height = 600,
        .maximized = true,
        .resizable = true,
        .center = false,
        .visible = true,
        .accepts_drops = true,
    };
    config.cli = app::parse_cli(args);
    // The output folder of the command line is where the page writes an unattended export
    // (a timeline is written by the page itself): made absolute against our working
    // directory, which the page cannot know, and put into the page's file scope below.
    std::optional<std::filesystem::path> output_folder;
    if (config.cli) {
        auto out = config.cli->find("output");
        if (out != config.cli->end() && out->second.occurrences > 0 && out->second.value.is_string()) {
            std::error_code ec;
            auto absolute = std::filesystem::absolute(out->second.value.get<std::string>(), ec);
            if (!ec) {
                output_folder = absolute.lexically_normal();
                out->second.value = output_folder->string();
            }
        }
    }
    config.argv = args;
    // WebKitWebDriver sessions (end-to-end tests) are accepted only when asked for.
    config.allow_automation = env_flag("ZELVANE_AUTOMATION");
    config.console_to_stdout = env_flag("ZELVANE_WEBVIEW_CONSOLE");

    shell::Shell window_shell(config);
    if (output_folder) window_shell.fs_scope().allow_tree(*output_folder);
    // Set-up step: help and version end the program here, before any window, display or server.
    app::handle_cli(window_shell.config().cli, app::kVersion);
    // Bound before the page can ask for its port, and held from then on: the page's token
    // goes to our own server and to nothing else that might have taken a free port meanwhile.
    auto server = app::spawn_localhost_server(*token);
    if (!server) fatal(server.error().message());
    server->thread.detach();

    // Managed state: registered before the window opens, alive until the process ends.
    static app::ManagedState state{app::LocalhostCredentials{*token, server->port}, {}};
    app::install_commands(window_shell, state);
    app::install_update_commands(window_shell,
                                 std::make_shared<app::update::Updater>(app::updater_config(config.allow_automation)));

    auto code = window_shell.run();
    // The screen capture's FFmpeg and its temporary folder end with the window.
    app::capture::shutdown_capture();
    // FFmpeg children of running jobs and exports end with the application, and the files
    // they were writing with them.
    platform::process::kill_all_children();
    app::remove_staged_files();
    if (!code) fatal("error while running the application: " + code.error());
    std::cout.flush();
    std::fflush(stdout);
    // Job threads may still be draining; the process ends without unwinding the shell.
    std::_Exit(*code);
}
