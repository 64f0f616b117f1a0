// Windows and events: opening and closing windows, event queues per window, delivery of
// events into pages, and the Shell's own methods. The bridge, file drops, the asset
// scheme and automation live in files of their own beside this one.
#include "platform/shell/shell.hpp"

#include <glib-unix.h>

#include <csignal>
#include <utility>

#include "platform/shell/dispatch.hpp"
#include "platform/shell/mainloop_probe.hpp"
#include "platform/shell/services/services.hpp"
#include "platform/shell/shell_impl.hpp"

namespace zelvane::platform::shell {

using json = nlohmann::json;

namespace {

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // A new document has not installed its listeners yet: hold its events until it says ready.
    if (event == WEBKIT_LOAD_STARTED) w->ready = false;
    if (event == WEBKIT_LOAD_COMMITTED) {
        const char* uri = webkit_web_view_get_uri(view);
        w->committed_uri = uri ? uri : "";
    }
}

// Keeps every window on the application's own pages. WebKit asks here before any
// navigation of the view or of one of its frames (it does not say which) and before a
// page opens a new window. Our own pages and empty frames load; nothing else does. A link
// to the outside that the user followed (a click, not a script) opens in the user's
// browser through the opener's rule instead.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // WebKit's own handling
    auto* w = static_cast<Window*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = raw ? raw : "";
    bool inside = w->impl->is_own_page(uri) || uri == "about:blank" || uri == "about:srcdoc";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && inside) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (webkit_navigation_action_is_user_gesture(action) && is_openable_link(uri)) {
        if (auto opened = open_link(uri); !opened) g_warning("%s", opened.error().c_str());
    }
    return TRUE;
}

void on_view_close(WebKitWebView*, gpointer data) {
    gtk_widget_destroy(static_cast<Window*>(data)->window.get());
}

void on_window_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Erases *w: nothing of it may be touched afterwards.
    w->impl->on_window_destroyed(w->label);
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Camera, screen capture and notifications are features of our own pages (WebKit does
    // not say which frame asks; no frame of another origin can load, see on_decide_policy);
    // everything else, and anything asked by another document, stays denied.
    bool own = w->impl->is_own_page(w->committed_uri);
    if (own && (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) || WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)))
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return TRUE;
}

}  // namespace

std::string Shell::Impl::page_url(const std::string& url) const {
    if (url.find("://") != std::string::npos || url.starts_with("about:")) return url;
    std::string path = url;
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    return shell.config().scheme + "://app/" + path;
}

std::string Shell::Impl::own_origin() const { return shell.config().scheme + "://app"; }

bool Shell::Impl::is_own_page(std::string_view uri) const {
    std::string prefix = own_origin() + "/";
    return uri.starts_with(prefix);
}

Window* Shell::Impl::find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
}

std::expected<Window*, std::string> Shell::Impl::open_window(const WindowConfig& wc) {
    if (wc.label.empty()) return std::unexpected(std::string("a window needs a label"));
    if (windows.contains(wc.label)) return std::unexpected("a window with label " + wc.label + " already exists");
    const ShellConfig& config = shell.config();

    auto w = std::make_unique<Window>();
    w->label = wc.label;
    w->impl = this;
    install_bridge(*w, config);

    GRef<WebKitSettings> settings = GRef<WebKitSettings>::adopt(webkit_settings_new());
    webkit_settings_set_enable_media_stream(settings.get(), TRUE);
    webkit_settings_set_enable_mediasource(settings.get(), TRUE);
    webkit_settings_set_enable_developer_extras(settings.get(), config.console_to_stdout);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), config.console_to_stdout);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                                              w->content.get(), "settings", settings.get(),
                                              "is-controlled-by-automation", config.allow_automation ? TRUE : FALSE,
                                              nullptr));
    w->view = WEBKIT_WEB_VIEW(view);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w->window = GRef<GtkWidget>::share(window);
    gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
    gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
    if (wc.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (wc.maximized) gtk_window_maximize(GTK_WINDOW(window));
    gtk_container_add(GTK_CONTAINER(window), view);

    w->signals.push_back(connect(view, "load-changed", on_load_changed, w.get()));
    w->signals.push_back(connect(view, "close", on_view_close, w.get()));
    w->signals.push_back(connect(view, "permission-request", on_permission_request, w.get()));
    w->signals.push_back(connect(view, "decide-policy", on_decide_policy, w.get()));
    if (wc.accepts_drops) connect_file_drops(*w, view);
    w->signals.push_back(connect(window, "destroy", on_window_destroy, w.get()));

    Window* raw = w.get();
    windows.emplace(wc.label, std::move(w));
    {
        std::lock_guard lock(shell.labels_mutex_);
        shell.labels_.insert(wc.label);
    }
    webkit_web_view_load_uri(raw->view, page_url(wc.url).c_str());
    gtk_widget_show(view);
    if (wc.visible) gtk_widget_show(window);
    return raw;
}

void Shell::Impl::on_window_destroyed(const std::string& label) {
    {
        std::lock_guard lock(shell.labels_mutex_);
        shell.labels_.erase(label);
    }
    windows.erase(label);
    if (windows.empty()) gtk_main_quit();
}

void Shell::Impl::close_all() {
    std::vector<GtkWidget*> widgets;
    for (auto& [label, w] : windows) widgets.push_back(w->window.get());
    if (widgets.empty()) {
        gtk_main_quit();
        return;
    }
    for (GtkWidget* widget : widgets) gtk_widget_destroy(widget);
}

void Shell::Impl::queue_or_deliver(Window& window, PendingEvent event) {
    window.queue.push_back(std::move(event));
    if (window.ready) flush(window);
}

void Shell::Impl::flush(Window& window) {
    if (window.queue.empty()) return;
    json batch = json::array();
    for (auto& e : window.queue)
        batch.push_back({{"event", std::move(e.event)},
                         {"payload", std::move(e.payload)},
                         {"target", e.target ? json(*e.target) : json(nullptr)}});
    window.queue.clear();
    std::string script = "window.__ZELVANE__ && window.__ZELVANE__.__deliver(" + json_text(batch) + ");";
    webkit_web_view_evaluate_javascript(window.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// ---- Shell --------------------------------------------------------------------------------

Shell::Shell(ShellConfig config)
    : config_(std::move(config)), impl_(std::make_unique<Impl>(*this)),
      pool_(std::make_unique<TaskPool>(config_.workers)) {
    add_services();
}

Shell::~Shell() {
    // Queued and running tasks finish before the GTK objects go.
    pool_.reset();
    impl_.reset();
}

void Shell::add_command(std::string name, CommandHandler handler) { commands_[std::move(name)] = std::move(handler); }

void Shell::add_services() {
    add_app_services(*impl_);
    add_dialog_services(*impl_);
    add_fs_services(*impl_);
    add_path_services(*impl_);
    add_http_services(*impl_);
    add_window_services(*impl_);
    add_process_services(*impl_);
    add_opener_services(*impl_);
    add_notification_services(*impl_);
}

std::expected<int, std::string> Shell::run() {
    mark_main_thread();
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open a display"));

    std::error_code ec;
    std::filesystem::create_directories(config_.data_dir, ec);
    std::filesystem::create_directories(config_.cache_dir, ec);
    fs_scope_.allow_tree(config_.cache_dir);

    std::string data_dir = config_.data_dir.string();
    std::string web_cache = (config_.cache_dir / "webkit").string();
    impl_->data_manager = GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", web_cache.c_str(), nullptr));
    impl_->context = GRef<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(impl_->data_manager.get()));
    WebKitWebContext* context = impl_->context.get();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_asset_scheme(*impl_);
    if (config_.allow_automation) allow_automation(*impl_);

    // Ctrl-C and a polite kill close the windows like an exit request, so that the
    // caller's clean-up after run() still happens.
    for (int sig : {SIGINT, SIGTERM})
        g_unix_signal_add(sig, [](gpointer data) -> gboolean {
            static_cast<Shell*>(data)->exit(130);
            return G_SOURCE_CONTINUE;
        }, this);

    auto main = impl_->open_window(config_.main_window);
    if (!main) return std::unexpected(main.error());
    auto probe = MainloopProbe::from_environment();  // benchmarks only; none unless asked for
    gtk_main();
    return impl_->exit_code.value_or(0);
}

bool Shell::emit(std::string event, json payload) {
    {
        std::lock_guard lock(labels_mutex_);
        if (labels_.empty()) return false;
    }
    dispatch([impl = impl_.get(), event = std::move(event), payload = std::move(payload)]() mutable {
        for (auto& [label, w] : impl->windows) impl->queue_or_deliver(*w, PendingEvent{event, payload, std::nullopt});
    });
    return true;
}

bool Shell::emit_to(std::string label, std::string event, json payload) {
    {
        std::lock_guard lock(labels_mutex_);
        if (!labels_.contains(label)) return false;
    }
    dispatch([impl = impl_.get(), label = std::move(label), event = std::move(event), payload = std::move(payload)]() mutable {
        if (Window* w = impl->find(label)) impl->queue_or_deliver(*w, PendingEvent{std::move(event), std::move(payload), label});
    });
    return true;
}

void Shell::submit(std::move_only_function<void()> task) {
    pool_->submit(std::move(task), [] {});
}

void Shell::exit(int code) {
    dispatch([impl = impl_.get(), code] {
        if (!impl->exit_code) impl->exit_code = code;
        impl->close_all();
    });
}

std::string build_csp(const std::vector<std::pair<std::string, std::vector<std::string>>>& directives) {
    std::string out;
    for (const auto& [name, sources] : directives) {
        if (!out.empty()) out += "; ";
        out += name;
        for (const auto& s : sources) out += " " + s;
    }
    return out;
}

}  // namespace zelvane::platform::shell
