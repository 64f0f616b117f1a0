// shell.notification.send: a desktop notification over the session bus, sent and
// forgotten (a desktop without a notification service shows nothing).
#include <filesystem>
#include <memory>
#include <string>

#include "platform/shell/args.hpp"
#include "platform/shell/services/services.hpp"

namespace zelvane::platform::shell {

namespace {

// Allocated with new in the send handler and handed to g_bus_get as its user data; on_bus takes
// ownership and frees it.
struct Notification {
    std::string app_name, title, body;
};

// Runs when the Notify call ends; any reply is released, and a failure reply is simply ignored.
void on_notify_done(GObject* source, GAsyncResult* result, gpointer) {
    // No notification service is not the page's problem: the error is dropped.
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (reply) g_variant_unref(reply);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    // Owning the notification from the first line frees it on every return, including the early
    // one when no bus connection was made.
    std::unique_ptr<Notification> n(static_cast<Notification*>(data));
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    // The connection error is not collected, so a session bus that cannot be reached means nothing
    // is shown.
    if (!bus) return;
    // Both builders stay empty: the notification carries no actions and no hints, and
    // g_variant_new ends each builder it is given.
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The Notify arguments are the app name, replaces-id 0 (a new notification), an empty icon,
    // title, body, actions, hints and expire-timeout -1. NO_AUTO_START means no notification
    // service is started on demand, and the call gives up after 5000 ms.
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify",
                           g_variant_new("(susssasa{sv}i)", n->app_name.c_str(), 0u, "", n->title.c_str(),
                                         n->body.c_str(), &actions, &hints, -1),
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, on_notify_done, nullptr);
    // Drops the reference that g_bus_get_finish returned.
    g_object_unref(bus);
}

// A bus counts as known if DBUS_SESSION_BUS_ADDRESS is non-empty or $XDG_RUNTIME_DIR/bus exists;
// the error_code form turns a filesystem error into false instead of an exception.
bool session_bus_known() {
    if (const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

}  // namespace

void add_notification_services(Shell::Impl& impl) {
    Shell& shell = impl.shell;
    shell.add_command("shell.notification.send", [&shell](Call call) {
        ArgReader args(call.args(), call.name());
        auto title = args.get<std::string>("title");
        auto body = args.optional<std::string>("body");
        if (auto bad = args.error()) return call.reject(*bad);
        // The page's call is resolved right away, before the bus or the service has answered, so
        // success never means the notification was shown.
        if (session_bus_known())
            g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus,
                      new Notification{shell.config().app_name, std::move(title), body.value_or("")});
        call.resolve(nullptr);
    });
}

}  // namespace zelvane::platform::shell
