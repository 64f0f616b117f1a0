// WebDriver automation (WebKitWebDriver sessions, for the end-to-end tests): the first
// view a session asks for is the main window's. Main thread.
#include <string>

#include "platform/shell/shell.hpp"
#include "platform/shell/shell_impl.hpp"

namespace zelvane::platform::shell {

namespace {

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* impl = static_cast<Shell::Impl*>(data);
    // The session drives the main window; a later request gets a fresh window.
    if (!impl->automation_view_given) {
        if (Window* main = impl->find(impl->shell.config().main_window.label)) {
            impl->automation_view_given = true;
            return main->view;
        }
    }
    static int counter = 0;
    WindowConfig extra = impl->shell.config().main_window;
    extra.label = "automation-" + std::to_string(++counter);
    extra.maximized = false;
    auto opened = impl->open_window(extra);
    return opened ? (*opened)->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* impl = static_cast<Shell::Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl->shell.config().app_name.c_str());
    // "major.minor.micro" of the application's version; missing parts count as 0.
    guint64 parts[3] = {0, 0, 0};
    const char* at = impl->shell.config().version.c_str();
    for (guint64& part : parts) {
        char* end = nullptr;
        part = g_ascii_strtoull(at, &end, 10);
        if (end == at || *end != '.') break;
        at = end + 1;
    }
    webkit_application_info_set_version(info, static_cast<guint16>(parts[0]), static_cast<guint16>(parts[1]),
                                        static_cast<guint16>(parts[2]));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    impl->signals.push_back(connect(session, "create-web-view", on_automation_create_view, impl));
}

}  // namespace

void allow_automation(Shell::Impl& impl) {
    webkit_web_context_set_automation_allowed(impl.context.get(), TRUE);
    impl.signals.push_back(connect(impl.context.get(), "automation-started", on_automation_started, &impl));
}

}  // namespace zelvane::platform::shell
