/*
 * Obtains a screen cast from the desktop portal over the D-Bus session bus and turns it into a
 * frame source that reads the chosen PipeWire stream through a GStreamer child.
 * PortalSource::open() runs on the starting thread with a main context of its own: it checks the
 * portal's ScreenCast properties, then goes through CreateSession, SelectSources and Start, each
 * via request(), which waits for the matching Response signal. It then asks for the PipeWire
 * connection and hands it to make_pipewire_source(), whose PipeFrameSource handles the frames from
 * there on. close() ends that child, the portal session and the bus connection, in that order.
 */
#include "app/capture/portal_source.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "app/capture/portal_state.hpp"
#include "core/console.hpp"

namespace zelvane::app::capture {

namespace {

constexpr const char* kPortalBus = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
// Bits of AvailableSourceTypes and values of the "types" option; tested with a bitwise and, so a
// portal that offers both passes either check.
constexpr uint32_t kMonitor = 1, kWindow = 2;
// A bit of AvailableCursorModes, and the cursor_mode asked for when that bit is set.
constexpr uint32_t kCursorEmbedded = 2;
constexpr uint32_t kPersistUntilRevoked = 2;
// The user answers the portal's dialog within this; other requests answer at once.
constexpr unsigned kDialogSeconds = 300;
// Bound for requests without a dialog and, in milliseconds, the timeout of the ScreenCast method
// calls themselves.
constexpr unsigned kRequestSeconds = 30;

// Owns a GError that a GIO call filled and frees it at scope end; text() gives a fallback when the
// call left it unset.
struct GError_ {
    GError* e = nullptr;
    ~GError_() {
        if (e) g_error_free(e);
    }
    std::string text() const { return e ? e->message : "unknown error"; }
};

// A main context of this thread's own while it talks to the portal, so that the Response
// signals are handled here and not on the window's main loop.
struct ThreadContext {
    GMainContext* ctx = g_main_context_new();
    // Pushed as the thread default, so signal subscriptions made while it lives dispatch on this
    // context, which only request() iterates.
    ThreadContext() { g_main_context_push_thread_default(ctx); }
    ~ThreadContext() {
        g_main_context_pop_thread_default(ctx);
        g_main_context_unref(ctx);
    }
};

// Owns one GVariant reference; a move leaves the source empty, and move assignment swaps so the
// old value is released with the other object.
struct VariantRef {
    GVariant* v = nullptr;
    VariantRef() = default;
    explicit VariantRef(GVariant* owned) : v(owned) {}
    VariantRef(VariantRef&& o) noexcept : v(std::exchange(o.v, nullptr)) {}
    VariantRef& operator=(VariantRef&& o) noexcept {
        std::swap(v, o.v);
        return *this;
    }
    ~VariantRef() {
        if (v) g_variant_unref(v);
    }
};

// Only a session bus that is there: GIO would otherwise try to start one (X11 autolaunch).
bool session_bus_configured() {
    // Either a bus address is given, or the per-user socket $XDG_RUNTIME_DIR/bus exists.
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime && ::access((std::string(runtime) + "/bus").c_str(), F_OK) == 0;
}

GDBusConnection* session_bus(std::string& error) {
    if (!session_bus_configured()) {
        error = "there is no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
        return nullptr;
    }
    GError_ err;
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err.e);
    if (!c) error = "the D-Bus session bus cannot be reached: " + err.text();
    return c;
}

// A ScreenCast property (a "u"); empty when the portal does not answer.
std::optional<uint32_t> screencast_property(GDBusConnection* bus, const char* name, int timeout_ms) {
    GError_ err;
    // Properties.Get answers the value wrapped in a variant ("(v)"); a missing portal, a timeout
    // or an unknown property gives no reply and so no value.
    GVariant* reply = g_dbus_connection_call_sync(bus, kPortalBus, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", kScreenCast, name), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &err.e);
    if (!reply) return std::nullopt;
    VariantRef r(reply);
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    VariantRef in(inner);
    // A value of another type counts as no answer as well.
    if (!g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) return std::nullopt;
    return g_variant_get_uint32(inner);
}

// Filled on the requesting thread: by on_response with the code and an owned results dictionary,
// or by request()'s timer with `timed_out`.
struct Waiter {
    bool done = false, timed_out = false;
    uint32_t code = 2;
    GVariant* results = nullptr;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer data) {
    auto* w = static_cast<Waiter*>(data);
    // Only the first well-formed Response counts; a later or malformed signal leaves the recorded
    // answer as it is.
    if (w->done || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
    g_variant_get(params, "(u@a{sv})", &w->code, &w->results);
    w->done = true;
}

// Together with the process id, makes each request's handle token unique within the process.
std::atomic<unsigned> g_tokens{0};

// Whether `exe` can be run (a path, or a name found on PATH).
bool on_path(const std::string& exe) {
    // A name with a slash is checked as given; otherwise each PATH entry is tried, an empty one
    // meaning the current folder, so "a::b" checks a, . and b; an unset PATH falls back to
    // /bin:/usr/bin.
    if (exe.find('/') != std::string::npos) return ::access(exe.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/bin:/usr/bin";
    for (size_t start = 0;;) {
        size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (::access(((dir.empty() ? "." : dir) + "/" + exe).c_str(), X_OK) == 0) return true;
        if (colon == std::string::npos) return false;
        start = colon + 1;
    }
}

class PortalSource : public FrameSource {
public:
    explicit PortalSource(PortalOptions options) : options_(std::move(options)) {}
    ~PortalSource() override { close(); }

    std::string describe() const override { return description_; }

    Result<FrameInput> open(int fps) override {
        // Lives for the whole open, so every request below waits on this context.
        ThreadContext context;
        std::string error;
        bus_ = session_bus(error);
        if (!bus_) return fail("Screen capture through the desktop portal is not possible: " + error);
        // The version decides below whether persisting and a restore token are used; without both
        // answers no portal is taken to offer screen casts.
        auto version = screencast_property(bus_, "version", 10000);
        auto types = screencast_property(bus_, "AvailableSourceTypes", 10000);
        if (!version || !types)
            return fail(
                "No desktop portal offers screen sharing on this session (xdg-desktop-portal and a back end for this "
                "desktop, such as xdg-desktop-portal-wlr, -gnome or -kde, are needed)");
        const uint32_t wanted = options_.window ? kWindow : kMonitor;
        if (!(*types & wanted))
            return fail(options_.window ? "This desktop's portal cannot share single windows: share a monitor instead"
                                        : "This desktop's portal cannot share monitors: share a window instead");
        // A portal that does not answer the cursor modes counts as offering none, so no
        // cursor_mode is asked for.
        const auto cursors = screencast_property(bus_, "AvailableCursorModes", 10000).value_or(0);
        const std::string kind = options_.window ? "window" : "monitor";

        // CreateSession
        auto created = request(context.ctx, "CreateSession", kRequestSeconds, "opening the session",
                               [&](const std::string& token) {
                                   GVariantBuilder o;
                                   g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
                                   g_variant_builder_add(&o, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
                                   g_variant_builder_add(&o, "{sv}", "session_handle_token",
                                                         g_variant_new_string(token.c_str()));
                                   return g_variant_new("(a{sv})", &o);
                               });
        if (!created) return std::unexpected(created.error());
        const gchar* handle = nullptr;
        // "&s" borrows the string from the reply, so it is copied into session_ while `created`
        // still holds that reply.
        if (!g_variant_lookup(created->v, "session_handle", "&s", &handle) || !handle)
            return fail("The desktop portal opened no screen sharing session");
        session_ = handle;

        // SelectSources: what the user shares; the pointer drawn into the frames; kept
        // until revoked when the portal can (version 4 on).
        std::string token;
        // The saved token is looked up for this kind only, window or monitor.
        if (*version >= 4 && options_.token_path) token = load_restore_token(*options_.token_path, kind);
        auto selected = request(context.ctx, "SelectSources", kDialogSeconds, "choosing what to share",
                                [&](const std::string& t) {
                                    GVariantBuilder o;
                                    g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
                                    g_variant_builder_add(&o, "{sv}", "handle_token", g_variant_new_string(t.c_str()));
                                    g_variant_builder_add(&o, "{sv}", "types", g_variant_new_uint32(wanted));
                                    g_variant_builder_add(&o, "{sv}", "multiple", g_variant_new_boolean(FALSE));
                                    if (cursors & kCursorEmbedded)
                                        g_variant_builder_add(&o, "{sv}", "cursor_mode",
                                                              g_variant_new_uint32(kCursorEmbedded));
                                    if (*version >= 4) {
                                        g_variant_builder_add(&o, "{sv}", "persist_mode",
                                                              g_variant_new_uint32(kPersistUntilRevoked));
                                        if (!token.empty())
                                            g_variant_builder_add(&o, "{sv}", "restore_token",
                                                                  g_variant_new_string(token.c_str()));
                                    }
                                    return g_variant_new("(oa{sv})", session_.c_str(), &o);
                                });
        if (!selected) return std::unexpected(selected.error());

        auto started = request(context.ctx, "Start", kDialogSeconds, "choosing what to share",
                               [&](const std::string& t) {
                                   GVariantBuilder o;
                                   g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
                                   g_variant_builder_add(&o, "{sv}", "handle_token", g_variant_new_string(t.c_str()));
                                   return g_variant_new("(osa{sv})", session_.c_str(), "", &o);
                               });
        if (!started) return std::unexpected(started.error());
        // g_variant_lookup_value answers a new reference or null, which streams_ref releases on
        // every way out.
        GVariant* streams = g_variant_lookup_value(started->v, "streams", G_VARIANT_TYPE("a(ua{sv})"));
        VariantRef streams_ref(streams);
        if (!streams || g_variant_n_children(streams) == 0)
            return fail("The desktop portal started the screen sharing without a stream");
        uint32_t node = 0;
        GVariant* props = nullptr;
        // Only the first stream is used; SelectSources asked for one ("multiple" false).
        g_variant_get_child(streams, 0, "(u@a{sv})", &node, &props);
        VariantRef props_ref(props);
        if (options_.token_path) {
            const gchar* restore = nullptr;
            // Saved only when the answer holds a token, for the next open of the same kind.
            if (g_variant_lookup(started->v, "restore_token", "&s", &restore) && restore)
                save_restore_token(*options_.token_path, kind, restore);
        }

        // The PipeWire connection for the stream.
        GUnixFDList* fds = nullptr;
        GError_ err;
        // The answer is a handle ("h"): an index into the descriptor list that comes with the
        // reply, not a descriptor itself.
        GVariant* opened = g_dbus_connection_call_with_unix_fd_list_sync(
            bus_, kPortalBus, kPortalPath, kScreenCast, "OpenPipeWireRemote",
            g_variant_new("(oa{sv})", session_.c_str(), nullptr), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
            kRequestSeconds * 1000, nullptr, &fds, nullptr, &err.e);
        if (!opened) return fail("The desktop portal gave no PipeWire connection: " + err.text());
        VariantRef opened_ref(opened);
        int32_t index = -1;
        g_variant_get(opened, "(h)", &index);
        GError_ fd_err;
        // g_unix_fd_list_get answers a duplicate, so the list is released at once and the
        // duplicate is owned by the UniqueFd below.
        const int fd = fds ? g_unix_fd_list_get(fds, index, &fd_err.e) : -1;
        if (fds) g_object_unref(fds);
        if (fd < 0) return fail("The desktop portal gave no PipeWire connection: " + fd_err.text());
        description_ = fmt::format("PipeWire stream {} (desktop portal, {})", node, kind);
        // Made before the GStreamer check; when that check fails the source stays unopened and
        // close() still closes the remote it holds.
        pipe_ = make_pipewire_source(platform::UniqueFd(fd), node, fps, description_, options_.gstreamer_exe);
        if (!on_path(options_.gstreamer_exe))
            return fail("Screen capture through the desktop portal needs GStreamer's gst-launch-1.0 "
                        "(packages gstreamer1.0-tools and gstreamer1.0-pipewire)");
        // The PipeFrameSource starts gst-launch and answers FFmpeg's input: the child's standard
        // output, read as pipe:4.
        return pipe_->open(fps);
    }

    // Before an open got as far as the pipe, answers empty.
    std::string ended() override { return pipe_ ? pipe_->ended() : std::string(); }

    // Also runs after a failed open: whatever open reached (the child, the session, the bus) is
    // undone in that order, and a second call finds everything cleared.
    void close() override {
        if (pipe_) pipe_->close();
        if (bus_ && !session_.empty()) {
            // Ends the sharing (the desktop's indicator goes); the answer does not matter.
            GError_ err;
            GVariant* r = g_dbus_connection_call_sync(bus_, kPortalBus, session_.c_str(), "org.freedesktop.portal.Session",
                                                      "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                      &err.e);
            if (r) g_variant_unref(r);
            session_.clear();
        }
        if (bus_) {
            g_object_unref(bus_);
            bus_ = nullptr;
        }
    }

private:
    // Calls `method` (its parameters from `params`, given the request's handle token) and
    // waits for the request's Response; its results, or the failure the user can read.
    Result<VariantRef> request(GMainContext* ctx, const char* method, unsigned seconds, const char* step,
                               const std::function<GVariant*(const std::string&)>& params) {
        // The token joins the process id and a counter (zelvane1234_7); the request object path is
        // predicted from it and the caller's unique bus name without its ':' and with dots made
        // underscores, so ":1.42" gives ".../request/1_42/zelvane1234_7".
        const std::string token = fmt::format("zelvane{}_{}", ::getpid(), ++g_tokens);
        std::string sender = g_dbus_connection_get_unique_name(bus_);
        if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
        for (char& c : sender)
            if (c == '.') c = '_';
        const std::string path = fmt::format("{}/request/{}/{}", kPortalPath, sender, token);
        Waiter w;
        // Subscribed before the call: the Response may come before the call's answer.
        const guint id = g_dbus_connection_signal_subscribe(bus_, kPortalBus, "org.freedesktop.portal.Request",
                                                            "Response", path.c_str(), nullptr,
                                                            G_DBUS_SIGNAL_FLAGS_NONE, on_response, &w, nullptr);
        GError_ err;
        GVariant* reply = g_dbus_connection_call_sync(bus_, kPortalBus, kPortalPath, kScreenCast, method,
                                                      params(token), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                                      kRequestSeconds * 1000, nullptr, &err.e);
        if (!reply) {
            g_dbus_connection_signal_unsubscribe(bus_, id);
            return fail(fmt::format("The desktop portal refused the screen sharing ({}): {}", method, err.text()));
        }
        g_variant_unref(reply);
        // The timer only flags a timeout; the loop blocks in the context until either the Response
        // or the timer has run.
        GSource* timer = g_timeout_source_new_seconds(seconds);
        g_source_set_callback(
            timer, [](gpointer data) -> gboolean {
                static_cast<Waiter*>(data)->timed_out = true;
                return G_SOURCE_REMOVE;
            },
            &w, nullptr);
        g_source_attach(timer, ctx);
        while (!w.done && !w.timed_out) g_main_context_iteration(ctx, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
        g_dbus_connection_signal_unsubscribe(bus_, id);
        // On a timeout the request is closed; that call's own answer and error are ignored.
        if (!w.done) {
            GVariant* r = g_dbus_connection_call_sync(bus_, kPortalBus, path.c_str(), "org.freedesktop.portal.Request",
                                                      "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                      nullptr);
            if (r) g_variant_unref(r);
            return fail(fmt::format("The desktop portal did not answer within {} seconds while {}", seconds, step));
        }
        // Taken over before the checks, so the results are released on every way out.
        VariantRef results(w.results);
        // portal_response_problem turns the response code into the user's message; an empty
        // message means the request succeeded.
        if (auto problem = portal_response_problem(w.code, step); !problem.empty()) return fail(problem);
        if (!results.v) return fail(fmt::format("The desktop portal answered nothing while {}", step));
        return results;
    }

    PortalOptions options_;
    GDBusConnection* bus_ = nullptr;
    std::string session_;
    std::string description_ = "desktop portal";
    std::unique_ptr<PipeFrameSource> pipe_;
};

}  // namespace

// Opens its own context and bus connection for one property read (5 seconds) and releases them
// again; true only when AvailableSourceTypes answers a uint32.
bool portal_offers_screencast() {
    ThreadContext context;
    std::string error;
    GDBusConnection* bus = session_bus(error);
    if (!bus) return false;
    const bool offered = screencast_property(bus, "AvailableSourceTypes", 5000).has_value();
    g_object_unref(bus);
    return offered;
}

std::unique_ptr<FrameSource> make_portal_source(PortalOptions options) {
    return std::make_unique<PortalSource>(std::move(options));
}

std::unique_ptr<PipeFrameSource> make_pipewire_source(platform::UniqueFd remote, uint32_t node, int fps,
                                                      std::string description, std::string gstreamer_exe) {
    // A rate below 1 is taken as 1, which also keeps the division below from dividing by zero.
    fps = std::max(fps, 1);
    std::vector<platform::UniqueFd> inherit;
    inherit.push_back(std::move(remote));
    // The interval for repeating the last frame: 30 frames a second give 33 ms, 200 give 5 and so
    // the floor of 10.
    const int keepalive_ms = std::max(10, 1000 / fps);
    // pipewiresrc notes the end of its stream (the user stopped sharing, the node went) in
    // its debug output only, and the pipeline goes on: the source ends it there.
    std::vector<std::string> args = {
        "GST_DEBUG=pipewiresrc:5", "GST_DEBUG_NO_COLOR=1", gstreamer_exe,
        "-q", "pipewiresrc", "fd=4", fmt::format("path={}", node), "do-timestamp=true", "always-copy=true",
        // A still screen sends no frames: the last one is sent again, so the capture goes
        // on at its rate.
        fmt::format("keepalive-time={}", keepalive_ms), "!", "videoconvert", "!", "videorate", "!",
        fmt::format("video/x-raw,format=I420,framerate={}/1", fps), "!", "y4menc", "!", "fdsink", "fd=1"};
    // "env" puts the two GST_DEBUG settings into gst-launch's environment; the remote becomes
    // descriptor 4 (fd=4), y4menc's stream goes out on 1, and a standard error line holding "got
    // stream state unconnected" makes the source kill the helper.
    return std::make_unique<PipeFrameSource>(std::move(description), "env", std::move(args), std::move(inherit),
                                             "the screen sharing stopped", "got stream state unconnected");
}

}  // namespace zelvane::app::capture
