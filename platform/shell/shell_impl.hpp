// Inside the window shell: the GTK and WebKit state behind `Shell`, shared by its files:
// shell.cpp (windows, events), bridge.cpp, drop.cpp (file drops), scheme.cpp (asset
// scheme), automation.cpp and services/ (the "shell.*" commands).
// Everything here is touched on the GTK main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/gobject.hpp"
#include "platform/shell/shell.hpp"

namespace zelvane::platform::shell {

struct PendingEvent {
    std::string event;
    nlohmann::json payload;
    std::optional<std::string> target;  // the label it was addressed to; none for "all"
};

// One window: a GtkWindow holding one WebKitWebView. Owned by `Shell::Impl::windows`;
// erased when GTK destroys the window.
struct Window {
    std::string label;
    GRef<GtkWidget> window;  // our own reference; the toplevel list holds GTK's
    WebKitWebView* view = nullptr;  // a child of `window`
    GRef<WebKitUserContentManager> content;
    std::vector<SignalConnection> signals;
    // Events wait here, in order, until the page calls ready(); a navigation makes the
    // window not ready again until the new page calls it.
    bool ready = false;
    std::deque<PendingEvent> queue;
    // File drag in progress over the view.
    bool drag_active = false;
    bool drag_data_requested = false;
    bool dropping = false;
    bool hover_sent = false;
    // The address of the document the view shows now: set when a load commits, so that a
    // load that has only started does not count.
    std::string committed_uri;
    Shell::Impl* impl = nullptr;
};

struct Shell::Impl {
    explicit Impl(Shell& owner) : shell(owner) {}

    Shell& shell;
    GRef<WebKitWebsiteDataManager> data_manager;
    GRef<WebKitWebContext> context;
    std::map<std::string, std::unique_ptr<Window>> windows;
    std::vector<SignalConnection> signals;
    std::optional<int> exit_code;
    bool automation_view_given = false;

    // Opens a window; fails with a text when the label is taken.
    std::expected<Window*, std::string> open_window(const WindowConfig& config);
    Window* find(const std::string& label);
    // Hands a page's call to its command; an unknown name rejects.
    void dispatch_call(std::shared_ptr<Call::State> state);
    void close_all();
    void queue_or_deliver(Window& window, PendingEvent event);
    void flush(Window& window);
    void on_window_destroyed(const std::string& label);
    // The absolute URL of a page: stored-front-end paths become <scheme>://app/<path>.
    std::string page_url(const std::string& url) const;
    // "<scheme>://app", the origin of every page of the stored front end.
    std::string own_origin() const;
    // Whether `uri` is a page of the stored front end (<scheme>://app/...).
    bool is_own_page(std::string_view uri) const;
};

// The state of one call from a page; `answer` gets its result on the main thread.
std::shared_ptr<Call::State> make_call_state(std::string name, nlohmann::json args, std::string window,
                                             std::move_only_function<void(std::expected<nlohmann::json, std::string>)> answer);

// Runs `handler` with the call. A handler that throws rejects the call with the
// exception's text; one that returns without settling or keeping its Call rejects it with
// "command <name> was dropped".
void run_command(const CommandHandler& handler, std::shared_ptr<Call::State> state);

// JSON text for a page, never thrown on: bytes that are no UTF-8 (a file name) as lone
// surrogates U+DC80..U+DCFF, which the bridge turns back into the bytes (page_json.hpp).
std::string json_text(const nlohmann::json& value);

// Gives the window's page the bridge (bridge.cpp): makes `w.content` with the bridge
// script and the message handler that turns page messages into calls.
void install_bridge(Window& w, const ShellConfig& config);

// Turns file drags onto `view` into the window's file-drop events (drop.cpp).
void connect_file_drops(Window& w, GtkWidget* view);

// Serves the stored front end on the shell's scheme of `impl.context` (scheme.cpp).
void register_asset_scheme(Shell::Impl& impl);

// Accepts WebDriver sessions on `impl.context` (automation.cpp).
void allow_automation(Shell::Impl& impl);

}  // namespace zelvane::platform::shell
