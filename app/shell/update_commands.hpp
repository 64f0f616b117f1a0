// The updater's commands on the window shell and the "update-status" event.
#pragma once

#include <memory>

#include "app/update/updater.hpp"
#include "platform/shell/shell.hpp"

namespace zelvane::app {

// The updater as this build and this installation set it up: the endpoint and public key
// are build options (ZELVANE_UPDATE_ENDPOINT, ZELVANE_UPDATE_PUBLIC_KEY); the kind of
// install is read from where the program runs ($APPIMAGE, else the program file: under
// /usr it is the Debian package's). With `automation` (the end-to-end tests) and a build
// made with ZELVANE_UPDATE_TEST_HOOKS, the environment variables ZELVANE_UPDATE_ENDPOINT,
// ZELVANE_UPDATE_PUBLIC_KEY and ZELVANE_UPDATE_TARGET replace them, and plain http to
// 127.0.0.1 is allowed.
update::UpdaterConfig updater_config(bool automation);

// Registers "update_check" (answers {shouldUpdate, manifest}), "update_install" (installs
// the package of the last check's manifest; settles when it is installed or refused) and
// "update_relaunch" (starts the installed program with the same arguments and ends this
// one). While installing, "update-status" events {status: "PENDING" | "DONE" | "ERROR",
// error} go to every window; a check without an update sends {status: "UPTODATE"}.
// Network work runs on the shell's workers. Main thread, before Shell::run.
void install_update_commands(platform::shell::Shell& shell, std::shared_ptr<update::Updater> updater);

}  // namespace zelvane::app
