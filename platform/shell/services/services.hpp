// The page-facing shell services, "shell.<area>.<op>" commands: one file per area, each
// registering its commands on the shell. Handlers run on the GTK main thread; those that
// block (shell.http.fetch) hand their call to the shell's workers.
#pragma once

#include <expected>
#include <string>

#include "platform/shell/shell_impl.hpp"

namespace zelvane::platform::shell {

void add_app_services(Shell::Impl& impl);           // shell.app.*, shell.cli.*
void add_dialog_services(Shell::Impl& impl);        // shell.dialog.*
void add_fs_services(Shell::Impl& impl);            // shell.fs.*
void add_path_services(Shell::Impl& impl);          // shell.path.*
void add_http_services(Shell::Impl& impl);          // shell.http.*
void add_window_services(Shell::Impl& impl);        // shell.window.*
void add_process_services(Shell::Impl& impl);       // shell.process.*
void add_opener_services(Shell::Impl& impl);        // shell.opener.*
void add_notification_services(Shell::Impl& impl);  // shell.notification.*

// The opener's link rule, shared with the windows' navigation policy (opener.cpp): true
// for "mailto:", "tel:" and "http(s)://" links of the accepted form.
bool is_openable_link(const std::string& target);
// Opens an accepted link in the desktop's default application; fails with a text for any
// other target ("not allowed to open <target>") or when nothing could open it.
std::expected<void, std::string> open_link(const std::string& target);

}  // namespace zelvane::platform::shell
