// The desktop portal's screen-cast conversation against a portal of our own on a private
// D-Bus session bus: what the program asks for (a monitor or a window, the pointer drawn
// in, kept until revoked, the restore token of the last time), how it reads the answers
// (a dialog the user cancelled, a request the portal ended, no portal at all), that the
// restore token is kept, and that the session is closed whatever the outcome.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/capture/portal_source.hpp"
#include "app/capture/portal_state.hpp"
#include "platform/process/child.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelvane::app::capture {
namespace {

using zelvane::testing::TempDir;

namespace fs = std::filesystem;

// Object path of the fake portal's ScreenCast object. Request and session handles are built
// beneath it, so the source under test sees them under the same root.
constexpr const char* kPath = "/org/freedesktop/portal/desktop";

// on_call and run index the interfaces by position: interfaces[0] (ScreenCast) is registered at
// kPath, and interfaces[1] (Session) at each session path. Reordering the XML would swap them.
const char* const kIntrospection = R"(<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="h" direction="out"/></method>
    <property name="version" type="u" access="read"/>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session"><method name="Close"/></interface>
</node>)";

// A private session bus: dbus-daemon, its address in DBUS_SESSION_BUS_ADDRESS for this
// process (GIO's session bus is then that one for the whole test program). It starts no
// service on demand: the machine's own portal, if installed, stays out of it.
class PrivateBus {
public:
    // Writes a bus config named with the pid, so two test programs don't share a file, then starts
    // the daemon in the foreground. --print-address=1 puts the bus address on stdout as the first
    // line.
    PrivateBus() {
        config_ = fs::temp_directory_path() / ("zelvane-portal-test-bus-" + std::to_string(::getpid()) + ".conf");
        std::ofstream(config_) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
        auto child = platform::process::ChildProcess::spawn(
            "dbus-daemon", {"--config-file=" + config_.string(), "--nofork", "--print-address=1"});
        // When the daemon cannot be spawned, address_ stays empty and the environment is left
        // unchanged. Each test asserts on address() before touching the bus.
        if (!child) return;
        daemon_ = *child;
        // Reads one byte at a time so that nothing past the first newline is consumed. On EOF or a
        // read error the loop stops with whatever was read.
        auto out = daemon_->take_stdout();
        char c;
        while (::read(out.get(), &c, 1) == 1 && c != '\n') address_ += c;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
    // Kills and reaps the daemon so it does not outlive the test program. The config file is
    // removed with an error_code, so a file that is already gone does not throw.
    ~PrivateBus() {
        if (daemon_) {
            (void)daemon_->kill();
            daemon_->wait();
        }
        std::error_code ec;
        fs::remove(config_, ec);
    }
    const std::string& address() const { return address_; }

private:
    fs::path config_;
    std::shared_ptr<platform::process::ChildProcess> daemon_;
    std::string address_;
};

// The daemon starts on the first call and lives until the program exits. Every test calls bus()
// before any GIO session-bus use, so GIO picks up the private address from the environment.
PrivateBus& bus() {
    static PrivateBus b;  // ends with the test program
    return b;
}

// The portal: answers each request with the code the test set for its method (0 unless
// said otherwise) and notes what it was asked.
class FakePortal {
public:
    // Read by on_call on the portal's thread without taking m_. Tests therefore assign it before
    // the source starts calling. A method missing from the map is answered with 0.
    std::map<std::string, uint32_t> codes;  // method → Response code
    // The bitmask returned for AvailableSourceTypes. Tests use 1 for monitors only and 1 | 2 when
    // windows are offered too.
    uint32_t source_types = 1 | 2;

    // Waits up to 10 s for the name to be owned or the connection to fail. It returns either way,
    // and ready() tells which happened.
    explicit FakePortal(const std::string& address) {
        thread_ = std::thread([this, address] { run(address); });
        std::unique_lock lock(m_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return owned_ || failed_; });
    }
    // The loop runs on the thread's own context ctx_. Quitting is therefore queued there as an
    // idle source that runs g_main_loop_quit. When loop_ is null, run has already returned and
    // join is enough.
    ~FakePortal() {
        if (loop_) {
            GMainLoop* loop = loop_;
            GSource* quit = g_idle_source_new();
            g_source_set_callback(
                quit, [](gpointer l) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(l));
                    return G_SOURCE_REMOVE;
                },
                loop, nullptr);
            g_source_attach(quit, ctx_);
            g_source_unref(quit);
        }
        thread_.join();
    }
    // Takes the lock because owned_ is written from the name-acquired callback on the portal
    // thread.
    bool ready() {
        std::lock_guard lock(m_);
        return owned_;
    }
    // Returns a copy under the lock, since on_call appends from the portal thread.
    std::vector<std::string> calls() {
        std::lock_guard lock(m_);
        return calls_;
    }
    std::string select_options() {
        std::lock_guard lock(m_);
        return select_options_;
    }

private:
    // All D-Bus work of the fake portal runs on a new context, pushed as thread-default, so its
    // callbacks dispatch on this thread. It uses a connection of its own, so it has a unique name
    // separate from the program's session-bus connection. After the loop quits, the name, loop,
    // connection, node info and context are released in turn.
    void run(const std::string& address) {
        ctx_ = g_main_context_new();
        g_main_context_push_thread_default(ctx_);
        GError* error = nullptr;
        // MESSAGE_BUS_CONNECTION makes the connection say Hello to the daemon, which gives it a
        // unique name and lets it own names.
        GDBusConnection* c = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!c) {
            g_clear_error(&error);
            std::lock_guard lock(m_);
            failed_ = true;
            cv_.notify_all();
            return;
        }
        conn_ = c;
        info_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
        g_dbus_connection_register_object(c, kPath, info_->interfaces[0], &vtable, this, nullptr, nullptr);
        // The acquired callback sets owned_ and wakes the constructor. Losing the name only
        // prints, so ready() stays false.
        const guint owner = g_bus_own_name_on_connection(
            c, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer self) {
                auto* p = static_cast<FakePortal*>(self);
                std::lock_guard lock(p->m_);
                p->owned_ = true;
                p->cv_.notify_all();
            },
            [](GDBusConnection*, const gchar* name, gpointer) { std::fprintf(stderr, "fake portal: lost %s\n", name); },
            this, nullptr);
        loop_ = g_main_loop_new(ctx_, FALSE);
        g_main_loop_run(loop_);
        g_bus_unown_name(owner);
        g_main_loop_unref(loop_);
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
        g_dbus_node_info_unref(info_);
        g_main_context_pop_thread_default(ctx_);
        g_main_context_unref(ctx_);
    }

    // Returns version 4 and the configured source types. Any other name gets 7; only
    // AvailableCursorModes remains in the XML.
    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                                 gpointer self) {
        auto* p = static_cast<FakePortal*>(self);
        if (std::string(name) == "version") return g_variant_new_uint32(4);
        if (std::string(name) == "AvailableSourceTypes") return g_variant_new_uint32(p->source_types);
        return g_variant_new_uint32(1 | 2 | 4);  // hidden, embedded, metadata
    }

    // Serves both interfaces. Every call is logged before it is answered. A Session call is logged
    // as "Close <path>", so tests can tell which session was closed.
    static void on_call(GDBusConnection* c, const gchar* sender, const gchar* path, const gchar* iface,
                        const gchar* method_name, GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
        auto* p = static_cast<FakePortal*>(self);
        const std::string method = method_name;
        {
            std::lock_guard lock(p->m_);
            p->calls_.push_back(std::string(iface) == "org.freedesktop.portal.Session" ? "Close " + std::string(path)
                                                                                        : method);
        }
        if (std::string(iface) == "org.freedesktop.portal.Session") {
            g_dbus_method_invocation_return_value(inv, nullptr);
            return;
        }
        // Hands over the read end of a fresh pipe. g_unix_fd_list_append duplicates the
        // descriptor, so both local ends can be closed at once. With the write end closed, the
        // receiver reads EOF straight away.
        if (method == "OpenPipeWireRemote") {
            int fds[2];
            if (::pipe(fds) != 0) return g_dbus_method_invocation_return_dbus_error(inv, "org.test.Failed", "pipe");
            GUnixFDList* list = g_unix_fd_list_new();
            const int index = g_unix_fd_list_append(list, fds[0], nullptr);
            ::close(fds[0]);
            ::close(fds[1]);
            g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", index), list);
            g_object_unref(list);
            return;
        }
        // In the remaining three methods the options dict is the last argument. If the caller gave
        // no handle_token, "t" is used.
        GVariant* options = g_variant_get_child_value(params, g_variant_n_children(params) - 1);
        const gchar* token = "t";
        g_variant_lookup(options, "handle_token", "&s", &token);
        // The sender's unique name without its leading ':' and with dots made underscores. For
        // example, ":1.42" becomes "1_42", giving .../request/1_42/<token>. The Response signal is
        // emitted on that path, so a client watching another path never sees it.
        std::string who = sender + 1;
        for (char& ch : who)
            if (ch == '.') ch = '_';
        const std::string request = std::string(kPath) + "/request/" + who + "/" + token;
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        // Registers a Session object at the new session path, so the source's later Close reaches
        // on_call. The path is reported back as session_handle.
        if (method == "CreateSession") {
            const gchar* session_token = "s";
            g_variant_lookup(options, "session_handle_token", "&s", &session_token);
            const std::string session = std::string(kPath) + "/session/" + who + "/" + session_token;
            static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
            g_dbus_connection_register_object(c, session.c_str(), p->info_->interfaces[1], &vtable, p, nullptr, nullptr);
            g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
        } else if (method == "SelectSources") {
            // Keeps the options in GVariant text form, e.g. "'cursor_mode': <uint32 2>", for the
            // persistence test to search.
            gchar* text = g_variant_print(options, FALSE);
            std::lock_guard lock(p->m_);
            p->select_options_ = text;
            g_free(text);
        } else if (method == "Start") {
            GVariantBuilder streams;
            g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
            g_variant_builder_add(&streams, "(u@a{sv})", 42u, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
            g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
            g_variant_builder_add(&results, "{sv}", "restore_token",
                                  g_variant_new_string(("token-" + std::to_string(++p->tokens_)).c_str()));
        }
        g_variant_unref(options);
        // The reply with the request path goes out before the Response signal, which is sent only
        // to the caller. For example, codes {"SelectSources", 1} make that step answer 1.
        g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", request.c_str()));
        const uint32_t code = p->codes.contains(method) ? p->codes.at(method) : 0;
        g_dbus_connection_emit_signal(c, sender, request.c_str(), "org.freedesktop.portal.Request", "Response",
                                      g_variant_new("(ua{sv})", code, &results), nullptr);
    }

    std::thread thread_;
    // Guards owned_, failed_, calls_ and select_options_, which are shared between the test thread
    // and the portal thread. tokens_ is touched only on the portal thread.
    std::mutex m_;
    std::condition_variable cv_;
    bool owned_ = false, failed_ = false;
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* conn_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    std::vector<std::string> calls_;
    std::string select_options_;
    int tokens_ = 0;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// No FakePortal exists here and the daemon starts nothing on demand, so no one owns the portal
// name. Both the probe and open must report that.
TEST(CapturePortal, NoPortalOnTheBusIsAClearFailure) {
    ASSERT_FALSE(bus().address().empty()) << "dbus-daemon did not start";
    EXPECT_FALSE(portal_offers_screencast());
    auto source = make_portal_source({});
    auto opened = source->open(30);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(contains(opened.error().message(), "No desktop portal offers screen sharing")) << opened.error().message();
    source->close();
}

// Each case gets a fresh FakePortal and TempDir, so response codes, the token counter and the
// token file start over. The refused session and the case with no windows expect no final session
// Close.
TEST(CapturePortal, AnswersOfThePortalAndTheSessionsEnd) {
    ASSERT_FALSE(bus().address().empty()) << "dbus-daemon did not start";
    struct Case {
        std::string name;
        std::map<std::string, uint32_t> codes;
        uint32_t source_types;
        bool window;
        std::string message;  // a part of the failure; empty: opens
        bool session_closed;  // a session was opened, and closed by the source
    };
    const Case cases[] = {
        {"the user cancels the dialog", {{"SelectSources", 1}}, 3, false, "cancelled in the desktop's dialog", true},
        {"the portal ends the start", {{"Start", 2}}, 3, false, "ended the screen sharing while choosing what to share (response 2)",
         true},
        {"the session is refused", {{"CreateSession", 2}}, 3, false, "opening the session (response 2)", false},
        {"no windows offered", {}, 1, true, "cannot share single windows", false},
        {"a window is shared", {}, 3, true, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        FakePortal portal(bus().address());
        ASSERT_TRUE(portal.ready());
        portal.codes = c.codes;
        portal.source_types = c.source_types;
        EXPECT_TRUE(portal_offers_screencast());
        PortalOptions options;
        options.window = c.window;
        options.gstreamer_exe = "true";  // the frames are not read here
        options.token_path = temp.path / "token";
        auto source = make_portal_source(options);
        auto opened = source->open(30);
        if (c.message.empty()) {
            ASSERT_TRUE(opened) << opened.error().message();
            EXPECT_EQ(opened->ffmpeg_args, (std::vector<std::string>{"-f", "yuv4mpegpipe", "-i", "pipe:4"}));
            EXPECT_EQ(source->describe(), "PipeWire stream 42 (desktop portal, window)");
            // The helper ("true") ends at once: the source says the sharing stopped.
            EXPECT_EQ(source->ended(), "the screen sharing stopped");
        } else {
            ASSERT_FALSE(opened);
            EXPECT_TRUE(contains(opened.error().message(), c.message)) << opened.error().message();
        }
        source->close();
        auto calls = portal.calls();
        // Counts only when the very last call is the Close of a session path. A Close followed by
        // any other call counts as not closed.
        const bool closed = !calls.empty() && calls.back().starts_with("Close /org/freedesktop/portal/desktop/session/");
        EXPECT_EQ(closed, c.session_closed) << ::testing::PrintToString(calls);
    }
}

// Both rounds share one token path whose "state" directory does not exist at first, so saving has
// to create it. Round 1 sends no restore_token and saves "token-1". Round 2 sends 'token-1' and
// replaces it with "token-2".
TEST(CapturePortal, AsksForThePointerAndPersistenceAndKeepsTheRestoreToken) {
    ASSERT_FALSE(bus().address().empty()) << "dbus-daemon did not start";
    TempDir temp;
    FakePortal portal(bus().address());
    ASSERT_TRUE(portal.ready());
    PortalOptions options;
    options.gstreamer_exe = "true";
    options.token_path = temp.path / "state" / "token";
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        auto source = make_portal_source(options);
        ASSERT_TRUE(source->open(30));
        source->close();
        const std::string asked = portal.select_options();
        EXPECT_TRUE(contains(asked, "'types': <uint32 1>")) << asked;  // a monitor
        EXPECT_TRUE(contains(asked, "'cursor_mode': <uint32 2>")) << asked;
        EXPECT_TRUE(contains(asked, "'persist_mode': <uint32 2>")) << asked;
        // The second time, the token the portal gave the first time.
        EXPECT_EQ(contains(asked, "'restore_token': <'token-1'>"), round == 2) << asked;
        EXPECT_EQ(load_restore_token(*options.token_path, "monitor"), "token-" + std::to_string(round));
    }
    // Masking with perms::all compares only the permission bits, which must be exactly owner read
    // and write.
    EXPECT_EQ(fs::status(*options.token_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(load_restore_token(*options.token_path, "window"), "");
}

// Code 0 means no problem, and 1 reads as cancelled. Any other code names the step and the number,
// e.g. (7, "starting") → "while starting (response 7)". Each kind keeps only its last saved token.
// A token with a space leaves "window" empty while "monitor" keeps "ghi". A missing file yields
// "".
TEST(CapturePortal, ResponseCodesAndTokenFile) {
    EXPECT_EQ(portal_response_problem(0, "x"), "");
    EXPECT_TRUE(contains(portal_response_problem(1, "x"), "cancelled"));
    EXPECT_TRUE(contains(portal_response_problem(7, "starting"), "while starting (response 7)"));
    TempDir temp;
    const auto file = temp.path / "t";
    save_restore_token(file, "monitor", "abc");
    save_restore_token(file, "window", "def");
    save_restore_token(file, "monitor", "ghi");
    save_restore_token(file, "window", "bad token");  // a space: forgotten, not kept broken
    EXPECT_EQ(load_restore_token(file, "monitor"), "ghi");
    EXPECT_EQ(load_restore_token(file, "window"), "");
    EXPECT_EQ(load_restore_token(temp.path / "none", "monitor"), "");
}

}  // namespace
}  // namespace zelvane::app::capture
