#include "platform/shell/shell.hpp"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/shell/dispatch.hpp"
#include "platform/shell/shell_impl.hpp"

namespace zelvane::platform::shell {

namespace {

using json = nlohmann::json;

// JSON text for the page: invalid UTF-8 (a file name, a response body) is replaced, never thrown on.
std::string to_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The bridge every page of the shell's own scheme gets before its scripts run. Answers
// and errors travel through WebKit's message replies; events arrive through __deliver.
constexpr const char* kBridgeScript = R"JS((() => {
  if (location.protocol !== "%SCHEME%:" || window.__ZELVANE__) return;
  const channel = window.webkit.messageHandlers.zelvane;
  const post = (message) => channel.postMessage(message);
  const listeners = new Map();
  let nextId = 1;
  const text = (e) => (e && typeof e === "object" && "message" in e ? String(e.message) : String(e));
  const bridge = {
    label: %LABEL%,
    invoke(name, args) {
      return post({ kind: "invoke", name: String(name), args: args === undefined ? {} : args })
        .catch((e) => { throw text(e); });
    },
    listen(event, handler) {
      const id = nextId++;
      listeners.set(id, { event: String(event), handler });
      return id;
    },
    unlisten(id) { listeners.delete(id); },
    ready() { post({ kind: "ready" }).catch(() => {}); },
  };
  Object.defineProperty(bridge, "__deliver", {
    value(batch) {
      for (const { event, payload, target } of batch)
        for (const entry of [...listeners.values()])
          if (entry.event === event)
            try { entry.handler(payload, { event, target }); } catch (e) { console.error(e); }
    },
  });
  Object.freeze(bridge);
  Object.defineProperty(window, "__ZELVANE__", { value: bridge, writable: false, configurable: false });
})();)JS";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A reference to one pending message reply, released on the main thread.
struct ReplyRef {
    WebKitScriptMessageReply* reply = nullptr;
    explicit ReplyRef(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
    ReplyRef(ReplyRef&& o) noexcept : reply(std::exchange(o.reply, nullptr)) {}
    ReplyRef& operator=(ReplyRef&&) = delete;
    ~ReplyRef() {
        if (reply) webkit_script_message_reply_unref(reply);
    }
};

}  // namespace

// ---- calls ------------------------------------------------------------------------------

struct Call::State {
    std::string name;
    json args;
    std::string window;
    std::atomic<bool> settled{false};
    // Answers the page; runs on the main thread and holds the WebKit objects it needs.
    std::move_only_function<void(std::expected<json, std::string>)> answer;
};

Call::Call(std::shared_ptr<State> state) : state_(std::move(state)) {}
Call::Call(Call&&) noexcept = default;
Call& Call::operator=(Call&& other) noexcept {
    if (this != &other) {
        if (state_ && !state_->settled) reject("command " + state_->name + " was dropped");
        state_ = std::move(other.state_);
    }
    return *this;
}
Call::~Call() {
    if (state_ && !state_->settled) reject("command " + state_->name + " was dropped");
}

const std::string& Call::name() const { return state_->name; }
const json& Call::args() const { return state_->args; }
const std::string& Call::window() const { return state_->window; }

void Call::resolve(json value) { settle(std::move(value)); }
void Call::reject(std::string message) { settle(std::unexpected(std::move(message))); }

void Call::forget() {
    if (!state_ || state_->settled.exchange(true)) return;
    dispatch([answer = std::move(state_->answer)]() mutable { answer = nullptr; });
}

void Call::settle(std::expected<json, std::string> result) {
    if (!state_ || state_->settled.exchange(true)) return;
    // The answer (and the WebKit objects inside it) moves to the main thread and dies there.
    dispatch([answer = std::move(state_->answer), result = std::move(result)]() mutable {
        if (answer) answer(std::move(result));
    });
}

// ---- windows, events, bridge --------------------------------------------------------------

namespace {

void on_script_message_reply(Window* w, JSCValue* value, WebKitScriptMessageReply* reply);

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    on_script_message_reply(static_cast<Window*>(data), value, reply);
    return TRUE;
}

void answer_now(JSCContext* context, WebKitScriptMessageReply* reply, const std::expected<json, std::string>& result) {
    if (result) {
        std::string text = to_text(*result);
        JSCValue* v = jsc_value_new_from_json(context, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    } else {
        webkit_script_message_reply_return_error_message(reply, result.error().c_str());
    }
}

void on_script_message_reply(Window* w, JSCValue* value, WebKitScriptMessageReply* reply) {
    Shell::Impl& impl = *w->impl;
    JSCContext* context = jsc_value_get_context(value);
    const char* uri = webkit_web_view_get_uri(w->view);
    std::string own = impl.shell.config().scheme + "://";
    if (!uri || std::strncmp(uri, own.c_str(), own.size()) != 0) {
        answer_now(context, reply, std::unexpected(std::string("the bridge is only open to the application's own pages")));
        return;
    }
    GOwnedString text(jsc_value_to_json(value, 0));
    json message = text ? json::parse(text.get(), nullptr, false) : json();
    if (!message.is_object()) {
        answer_now(context, reply, std::unexpected(std::string("malformed bridge message")));
        return;
    }
    std::string kind = message.value("kind", "");
    if (kind == "ready") {
        w->ready = true;
        impl.flush(*w);
        answer_now(context, reply, json(nullptr));
        return;
    }
    if (kind != "invoke" || !message.contains("name") || !message["name"].is_string()) {
        answer_now(context, reply, std::unexpected(std::string("malformed bridge message")));
        return;
    }
    auto state = std::make_shared<Call::State>();
    state->name = message["name"].get<std::string>();
    state->args = message.contains("args") ? std::move(message["args"]) : json::object();
    state->window = w->label;
    state->answer = [ctx = GRef<JSCContext>::share(context), r = ReplyRef(reply)](std::expected<json, std::string> result) {
        answer_now(ctx.get(), r.reply, result);
    };
    impl.dispatch_call(Call(state));
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document has not installed its listeners yet: hold its events until it says ready.
    if (event == WEBKIT_LOAD_STARTED) static_cast<Window*>(data)->ready = false;
}

void on_view_close(WebKitWebView*, gpointer data) {
    gtk_widget_destroy(static_cast<Window*>(data)->window.get());
}

void on_window_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Erases *w: nothing of it may be touched afterwards.
    w->impl->on_window_destroyed(w->label);
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // Screen capture and notifications are features of the page; everything else stays denied.
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) || WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request))
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return TRUE;
}

// ---- file drops ----

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_files(GdkDragContext* context) {
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
    return false;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!offers_files(context)) return FALSE;  // the page's own drags stay the page's
    w->drag_active = true;
    if (!w->drag_data_requested) {
        w->drag_data_requested = true;
        gtk_drag_get_data(widget, context, uri_list_atom(), time);
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!offers_files(context)) return FALSE;
    w->drag_active = true;
    w->dropping = true;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
    return TRUE;
}

json dropped_paths(GtkSelectionData* selection) {
    json paths = json::array();
    gchar** uris = gtk_selection_data_get_uris(selection);
    for (gchar** u = uris; u && *u; ++u)
        if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
            paths.push_back(std::string(file));
            g_free(file);
        }
    g_strfreev(uris);
    return paths;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->drag_active) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    json paths = dropped_paths(selection);
    Shell& shell = w->impl->shell;
    if (w->dropping) {
        gtk_drag_finish(context, TRUE, FALSE, time);
        w->drag_active = w->dropping = w->drag_data_requested = w->hover_sent = false;
        shell.emit_to(w->label, "file-drop", std::move(paths));
    } else if (!w->hover_sent) {
        w->hover_sent = true;
        shell.emit_to(w->label, "file-drop-hover", std::move(paths));
    }
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->drag_active) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK sends a leave just before a drop too; only a leave with no drop after it is a cancel.
    Shell::Impl* impl = w->impl;
    dispatch([impl, label = w->label] {
        Window* win = impl->find(label);
        if (!win || win->dropping || !win->drag_active) return;
        win->drag_active = win->drag_data_requested = win->hover_sent = false;
        impl->shell.emit_to(label, "file-drop-cancelled", nullptr);
    });
}

// ---- asset scheme ----

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Shell::Impl*>(data);
    const ShellConfig& config = impl->shell.config();
    const char* path = webkit_uri_scheme_request_get_path(request);
    const EmbeddedAsset* asset = find_asset(config.assets, path ? path : "/");
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto contents = decompress(*asset);
    if (!contents) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s", contents.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    std::string_view mime = mime_type(asset->path);
    bool html = mime.starts_with("text/html");
    if (html) *contents = fill_csp(std::move(*contents), config.csp);

    auto* heap = new std::string(std::move(*contents));
    GBytes* bytes = g_bytes_new_with_free_func(heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
    GRef<GInputStream> stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    gint64 size = static_cast<gint64>(g_bytes_get_size(bytes));
    g_bytes_unref(bytes);
    GRef<WebKitURISchemeResponse> response =
        GRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
    std::string content_type(mime);
    webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    if (html) soup_message_headers_append(headers, "Content-Security-Policy", config.csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// ---- automation ----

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
    webkit_application_info_set_version(info, 0, 15, 9);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    impl->signals.push_back(connect(session, "create-web-view", on_automation_create_view, impl));
}

}  // namespace

std::string Shell::Impl::page_url(const std::string& url) const {
    if (url.find("://") != std::string::npos || url.starts_with("about:")) return url;
    std::string path = url;
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    return shell.config().scheme + "://app/" + path;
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
    w->content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    std::string label_literal = to_text(json(wc.label));
    std::string script = replace_all(replace_all(kBridgeScript, "%SCHEME%", config.scheme), "%LABEL%", label_literal);
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content.get(), user_script);
    webkit_user_script_unref(user_script);
    w->signals.push_back(connect(w->content.get(), "script-message-with-reply-received::zelvane", on_script_message, w.get()));
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content.get(), "zelvane", nullptr);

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
    if (wc.accepts_drops) {
        w->signals.push_back(connect(view, "drag-motion", on_drag_motion, w.get()));
        w->signals.push_back(connect(view, "drag-drop", on_drag_drop, w.get()));
        w->signals.push_back(connect(view, "drag-data-received", on_drag_data_received, w.get()));
        w->signals.push_back(connect(view, "drag-leave", on_drag_leave, w.get()));
    }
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
    std::string script = "window.__ZELVANE__ && window.__ZELVANE__.__deliver(" + to_text(batch) + ");";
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

void Shell::Impl::dispatch_call(Call call) {
    auto it = shell.commands_.find(call.name());
    if (it == shell.commands_.end()) {
        call.reject("command " + call.name() + " not found");
        return;
    }
    try {
        it->second(std::move(call));
    } catch (const std::exception& e) {
        // A handler that throws has not settled; the text reaches the page.
        call.reject(e.what());
    }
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
    webkit_web_context_register_uri_scheme(context, config_.scheme.c_str(), on_scheme_request, impl_.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, config_.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config_.scheme.c_str());
    if (config_.allow_automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        impl_->signals.push_back(connect(context, "automation-started", on_automation_started, impl_.get()));
    }

    // Ctrl-C and a polite kill close the windows like an exit request, so that the
    // caller's clean-up after run() still happens.
    for (int sig : {SIGINT, SIGTERM})
        g_unix_signal_add(sig, [](gpointer data) -> gboolean {
            static_cast<Shell*>(data)->exit(130);
            return G_SOURCE_CONTINUE;
        }, this);

    auto main = impl_->open_window(config_.main_window);
    if (!main) return std::unexpected(main.error());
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
