/*
 * Builds the updater's configuration for this build and installation, and registers the update
 * commands around one shared session that remembers the last check's manifest. update_check stores
 * the manifest when an update is due and clears it otherwise. update_install copies it under the
 * lock and installs that copy on a shell worker. update_relaunch starts the configured target. So
 * an install needs a successful check before it, and a later check that finds nothing removes the
 * manifest an install would use.
 */
#include "app/shell/update_commands.hpp"

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "app/version.hpp"
#include "platform/exe_path.hpp"

#ifndef ZELVANE_UPDATE_ENDPOINT
#define ZELVANE_UPDATE_ENDPOINT ""
#endif
#ifndef ZELVANE_UPDATE_PUBLIC_KEY
#define ZELVANE_UPDATE_PUBLIC_KEY ""
#endif

namespace zelvane::app {

using platform::shell::Call;
using platform::shell::Shell;
namespace fs = std::filesystem;

namespace {

// An unset variable and one set to nothing both give an empty text, and every caller here treats
// empty as unset.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// What the last check found: "update_install" installs this manifest and no other.
struct UpdateSession {
    std::shared_ptr<update::Updater> updater;
    std::mutex m;
    std::optional<update::UpdateManifest> manifest;  // guarded by m
};

// For example, status("DONE") gives {"status": "DONE", "error": null}; only a non-empty error is
// sent as a string.
nlohmann::json status(const char* status, const std::string& error = {}) {
    return {{"status", status}, {"error", error.empty() ? nlohmann::json(nullptr) : nlohmann::json(error)}};
}

}  // namespace

update::UpdaterConfig updater_config(bool automation) {
    update::UpdaterConfig config;
    config.current_version = std::string(kVersion);
    config.endpoint = ZELVANE_UPDATE_ENDPOINT;
    config.public_key = ZELVANE_UPDATE_PUBLIC_KEY;
    // When the program's own path cannot be read, the path stays empty; without $APPIMAGE the
    // target is then empty, and update_relaunch refuses it.
    auto exe = platform::current_exe_path();
    fs::path program = exe ? *exe : fs::path();
    // $APPIMAGE takes precedence over the program's location. Otherwise a path starting with
    // "/usr/", such as "/usr/bin/app", counts as the Debian package's, and any other, such as
    // "/opt/app/app", as a plain file.
    if (std::string appimage = env("APPIMAGE"); !appimage.empty()) {
        config.kind = update::InstallKind::File;
        config.kind_name = "appimage";
        config.target = appimage;
    } else if (program.string().starts_with("/usr/")) {
        config.kind = update::InstallKind::Deb;
        config.kind_name = "deb";
        config.target = program;
    } else {
        config.kind = update::InstallKind::File;
        config.kind_name = "file";
        config.target = program;
    }
#ifdef ZELVANE_UPDATE_TEST_HOOKS
    // Each variable replaces its setting only when non-empty, and a target from the environment
    // also makes the install a plain-file one.
    if (automation) {
        if (auto v = env("ZELVANE_UPDATE_ENDPOINT"); !v.empty()) config.endpoint = v;
        if (auto v = env("ZELVANE_UPDATE_PUBLIC_KEY"); !v.empty()) config.public_key = v;
        if (auto v = env("ZELVANE_UPDATE_TARGET"); !v.empty()) {
            config.kind = update::InstallKind::File;
            config.kind_name = "file";
            config.target = v;
        }
        config.allow_loopback_http = true;
    }
#else
    (void)automation;
#endif
    return config;
}

void install_update_commands(Shell& shell, std::shared_ptr<update::Updater> updater) {
    auto session = std::make_shared<UpdateSession>();
    session->updater = std::move(updater);

    shell.add_command("update_check", [&shell, session](Call call) {
        shell.submit([&shell, session, call = std::move(call)]() mutable {
            auto found = session->updater->check();
            if (!found) return call.reject(found.error().message());
            nlohmann::json manifest = nullptr;
            {
                std::lock_guard lock(session->m);
                // A successful check always replaces the stored manifest, clearing it when no
                // update is due; a failed check returns earlier and leaves the previous one in
                // place.
                session->manifest = found->should_update ? found->manifest : std::nullopt;
            }
            // The page gets null for manifest when the program is up to date, and only that case
            // sends UPTODATE to every window.
            if (found->should_update) manifest = update::to_json(*found->manifest);
            else shell.emit("update-status", status("UPTODATE"));
            call.resolve({{"shouldUpdate", found->should_update}, {"manifest", manifest}});
        });
    });

    shell.add_command("update_install", [&shell, session](Call call) {
        // The manifest is copied under the lock and installed from the copy, so a check finishing
        // meanwhile cannot change this install, and no lock is held while installing.
        std::optional<update::UpdateManifest> manifest;
        {
            std::lock_guard lock(session->m);
            manifest = session->manifest;
        }
        if (!manifest) return call.reject("there is no update to install: check for updates first");
        shell.submit([&shell, session, manifest = std::move(*manifest), call = std::move(call)]() mutable {
            std::cout << "[updater] installing version " << manifest.version << " from " << manifest.url << std::endl;
            // PENDING goes out before the install starts, and exactly one of ERROR or DONE follows
            // it.
            shell.emit("update-status", status("PENDING"));
            auto installed = session->updater->install(manifest);
            if (!installed) {
                std::cerr << "[updater] " << installed.error().message() << std::endl;
                shell.emit("update-status", status("ERROR", installed.error().message()));
                return call.reject(installed.error().message());
            }
            std::cout << "[updater] installed version " << manifest.version << std::endl;
            shell.emit("update-status", status("DONE"));
            call.resolve(nullptr);
        });
    });

    // Starts the installed program file, not /proc/self/exe: that still names the
    // replaced file this process runs from.
    shell.add_command("update_relaunch", [&shell, session](Call call) {
        // The target is empty only when neither $APPIMAGE nor the program's path was known;
        // shell.relaunch takes over the Call and settles it.
        const fs::path& target = session->updater->config().target;
        if (target.empty()) return call.reject("cannot relaunch: the program's file is not known");
        shell.relaunch(std::move(call), target.string());
    });
}

}  // namespace zelvane::app
