// The page-facing shell services: "shell.<area>.<op>" commands.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "platform/shell/args.hpp"
#include "platform/shell/http_fetch.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/shell_impl.hpp"

namespace zelvane::platform::shell {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Reads the arguments a service needs; any failure rejects the call and the service stops.
#define ZV_ARG(var, type, name)                  \
    auto var = args.get<type>(name);             \
    if (!var) return call.reject(var.error())
// Like ZV_ARG, but for an argument that may be absent. The variable then holds an optional:
// callers test *var for presence and read the value through (*var)-> or value_or.
#define ZV_OPT(var, type, name)                  \
    auto var = args.optional<type>(name);        \
    if (!var) return call.reject(var.error())

using StringMap = std::map<std::string, std::string>;

// Builds the rejection text as "<what> <path>: <system message>", for example "cannot remove
// /tmp/x: No such file or directory".
std::string error_text(const std::string& what, const fs::path& path, const std::error_code& ec) {
    return what + " " + path.string() + ": " + ec.message();
}

// ---- dialogs ----

struct FileDialog {
    // The state lives on the heap from the moment the dialog is shown until
    // on_file_dialog_response wraps it back into a unique_ptr. Destroying it then drops this
    // chooser reference and the other members.
    GRef<GtkFileChooserNative> dialog;
    // Kept in the state so that the connection lasts exactly as long as the pending dialog.
    SignalConnection response;
    // The page's pending call. Once it has moved in here, only the response handler settles it.
    Call call;
    bool multiple = false;
    bool directory = false;
    // Not owned. It points at the shell's fs_scope_, which gains every path the user accepts.
    FsScope* scope = nullptr;
};

// The state passed at connect time is retaken here, so it is freed on every return. Any response
// other than accept, such as cancel or closing the dialog, resolves null.
void on_file_dialog_response(GtkNativeDialog*, gint response, gpointer data) {
    std::unique_ptr<FileDialog> state(static_cast<FileDialog*>(data));
    if (response != GTK_RESPONSE_ACCEPT) return state->call.resolve(nullptr);
    json picked = json::array();
    // The list and each string in it are newly allocated. Each string is freed inside the loop
    // after being copied, and the list is freed after the loop.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(state->dialog.get()));
    for (GSList* f = files; f; f = f->next) {
        std::string path = static_cast<char*>(f->data);
        // What the user picked becomes reachable by the file services for this run.
        if (state->directory)
            state->scope->allow_tree(path);
        else
            state->scope->allow_file(path);
        picked.push_back(std::move(path));
        g_free(f->data);
    }
    g_slist_free(files);
    // An accepted dialog that yields no file names resolves null, the same as a cancel, rather
    // than an empty array.
    if (picked.empty()) return state->call.resolve(nullptr);
    // With multiple set, the page gets every path as an array. Otherwise it gets only the first
    // path, as a string.
    state->call.resolve(state->multiple ? picked : picked.front());
}

// Adds one GtkFileFilter per filter object. Each extension e becomes the glob "*.e", plus "*.E"
// when the upper-case form differs. So "mp4" matches a.mp4 and A.MP4 but not a.Mp4, and the single
// entry "*" matches any name.
void add_filters(GtkFileChooser* chooser, const json& filters) {
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.value("name", "").c_str());
        for (const auto& ext : f.value("extensions", json::array())) {
            if (!ext.is_string()) continue;
            std::string e = ext.get<std::string>();
            if (e == "*") {
                gtk_file_filter_add_pattern(filter, "*");
                continue;
            }
            std::string upper = e;
            // Each character is converted through unsigned char, because toupper on a negative
            // char value is undefined.
            std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
            gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
            if (upper != e) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
}

// Filters must be [{name: string, extensions: [string]}].
std::optional<std::string> check_filters(const json& filters, const std::string& command) {
    // Returns the rejection text for the first shape error it finds, or nullopt when add_filters
    // can use the value. An empty array passes and adds no filters.
    if (!filters.is_array()) return "command " + command + ": argument \"filters\" must be an array, not " + describe_json(filters);
    for (const auto& f : filters) {
        if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
            !f["extensions"].is_array())
            return "command " + command + ": every filter needs a \"name\" string and an \"extensions\" array";
        // Every extension entry is checked, so add_filters only ever sees strings for input that
        // passed this check.
        for (const auto& e : f["extensions"])
            if (!e.is_string()) return "command " + command + ": filter extensions must be strings";
    }
    return std::nullopt;
}

// Heap state for one message, ask or confirm dialog. on_message_response frees it.
struct MessageDialog {
    SignalConnection response;
    Call call;
    std::string kind;  // "message", "ask", "confirm"
};

// The handler disconnects before destroying the widget, so it is not left connected to state that
// is freed when this function returns.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<MessageDialog> state(static_cast<MessageDialog*>(data));
    state->response.disconnect();
    gtk_widget_destroy(GTK_WIDGET(dialog));
    // A plain message resolves null whichever way it was closed. Ask and confirm resolve true only
    // for Yes or OK; any other response, such as closing the window, gives false.
    if (state->kind == "message") return state->call.resolve(nullptr);
    state->call.resolve(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
}

// ---- notifications ----

struct Notification {
    // Copies of the strings, because the request outlives the command call until the bus
    // connection arrives.
    std::string app_name, title, body;
};

void on_notify_done(GObject* source, GAsyncResult* result, gpointer) {
    // No notification service is not the page's problem: the error is dropped.
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    // The reply carries nothing the shell uses; only its reference is released.
    if (reply) g_variant_unref(reply);
}

// Runs when the session bus lookup finishes. From here it owns the Notification and frees it on
// return, including when no bus could be had.
void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Notification> n(static_cast<Notification*>(data));
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    if (!bus) return;
    // Notify needs an actions list and a hints dictionary; both are sent empty.
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The Notify parameters are: app name, replaces-id 0 (a new notification), an empty icon,
    // summary, body, actions, hints and an expire timeout of -1 (the server's default).
    // NO_AUTO_START keeps the call from starting a notification service, and the wait is bounded
    // at 5000 ms.
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify",
                           g_variant_new("(susssasa{sv}i)", n->app_name.c_str(), 0u, "", n->title.c_str(),
                                         n->body.c_str(), &actions, &hints, -1),
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, on_notify_done, nullptr);
    // Drops the reference returned by g_bus_get_finish.
    g_object_unref(bus);
}

// Judges whether a session bus exists: either a non-empty DBUS_SESSION_BUS_ADDRESS, or a "bus"
// entry under XDG_RUNTIME_DIR. If the existence check fails, that counts as no bus.
bool session_bus_known() {
    if (const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return runtime && fs::exists(fs::path(runtime) / "bus", ec);
}

// Returns the last path component after trailing slashes are dropped. "/a/b/" gives "b" and "file"
// gives "file". A path made only of slashes, like "/", gives an empty string, because the loop
// keeps one slash and the substring after it is empty.
std::string basename_of(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Registers the shell.* commands. Each handler here settles its Call by resolve, reject or forget
// before returning, or hands it to a callback or task that does so. Handlers that capture this
// read config_, impl_ and fs_scope_ when the command runs.
void Shell::add_services() {
    // ---- application, command line ----
    add_command("shell.app.info", [this](Call call) {
        call.resolve({{"name", config_.app_name}, {"version", config_.version}});
    });
    add_command("shell.cli.matches", [this](Call call) {
        // config_.cli holds either the parsed command-line matches or the parse error. The error
        // is passed on to the page as the rejection.
        if (!config_.cli) return call.reject(config_.cli.error());
        call.resolve(cli::to_json(*config_.cli));
    });

    // ---- dialogs ----
    auto file_dialog = [this](Call call, bool save) {
        // Shared by open and save. A save dialog never reads directory or multiple, so it is never
        // a folder picker and never multi-select.
        Args args(call.args(), call.name());
        ZV_OPT(title, std::string, "title");
        ZV_OPT(default_path, std::string, "defaultPath");
        ZV_OPT(filters, json, "filters");
        // These stay empty for save; the value_or calls below then yield false for both.
        std::optional<bool> directory, multiple;
        if (!save) {
            ZV_OPT(d, bool, "directory");
            ZV_OPT(m, bool, "multiple");
            directory = *d;
            multiple = *m;
        }
        // Filters are checked before any widget exists, so a malformed value rejects without ever
        // showing a dialog.
        if (*filters)
            if (auto bad = check_filters(**filters, call.name())) return call.reject(*bad);
        // A call from a window that cannot be found gets a dialog with no parent.
        Window* parent = impl_->find(call.window());
        bool dir = directory.value_or(false);
        GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : dir ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
        std::string heading = title->value_or(save ? "Save File" : dir ? "Select Folder" : "Open File");
        // GRef adopts the new chooser's reference. The call moves into the state here, so from now
        // on only the response handler can settle it.
        auto state = std::make_unique<FileDialog>(FileDialog{
            GRef<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
                heading.c_str(), parent ? GTK_WINDOW(parent->window.get()) : nullptr, action,
                save ? "_Save" : dir ? "_Select" : "_Open", "_Cancel")),
            {}, std::move(call), multiple.value_or(false), dir, &fs_scope_});
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(state->dialog.get());
        gtk_file_chooser_set_select_multiple(chooser, state->multiple);
        // For save, the chooser itself asks before overwriting an existing file.
        if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (*filters) add_filters(chooser, **filters);
        // An empty defaultPath counts as none. An existing folder opens at that folder. For save,
        // a file path is split into folder and editable name: "/tmp/out.mp4" opens /tmp with the
        // name out.mp4. For open, the file itself is preselected.
        if (*default_path && !(*default_path)->empty()) {
            fs::path p(**default_path);
            std::error_code ec;
            if (fs::is_directory(p, ec)) {
                gtk_file_chooser_set_current_folder(chooser, p.c_str());
            } else if (save) {
                if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
                gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
            } else {
                gtk_file_chooser_set_filename(chooser, p.c_str());
            }
        }
        // Released before connecting, so the pending response owns the state;
        // on_file_dialog_response is what frees it.
        FileDialog* raw = state.release();
        raw->response = connect(raw->dialog.get(), "response", on_file_dialog_response, raw);
        // The dialog is made modal before it is shown.
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(raw->dialog.get()), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(raw->dialog.get()));
    };
    add_command("shell.dialog.open", [file_dialog](Call call) { file_dialog(std::move(call), false); });
    add_command("shell.dialog.save", [file_dialog](Call call) { file_dialog(std::move(call), true); });

    auto message_dialog = [this](Call call, std::string kind) {
        Args args(call.args(), call.name());
        ZV_ARG(message, std::string, "message");
        ZV_OPT(title, std::string, "title");
        ZV_OPT(level, std::string, "kind");
        GtkMessageType type = GTK_MESSAGE_INFO;
        // The page's kind argument picks the icon, and warning or error take precedence. Otherwise
        // ask and confirm show a question icon and message shows an info icon. For example, ask
        // with kind "error" shows an error icon with Yes and No buttons.
        if (*level == "warning") type = GTK_MESSAGE_WARNING;
        else if (*level == "error") type = GTK_MESSAGE_ERROR;
        else if (kind != "message") type = GTK_MESSAGE_QUESTION;
        GtkButtonsType buttons = kind == "ask" ? GTK_BUTTONS_YES_NO : kind == "confirm" ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK;
        Window* parent = impl_->find(call.window());
        // The text goes through "%s", so percent signs in the message are shown as typed rather
        // than read as format directives.
        GtkWidget* dialog = gtk_message_dialog_new(parent ? GTK_WINDOW(parent->window.get()) : nullptr,
                                                   GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                   type, buttons, "%s", message->c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title->value_or(config_.app_name).c_str());
        // Ownership passes to the response handler, which frees the state and settles the call.
        auto* state = new MessageDialog{{}, std::move(call), std::move(kind)};
        state->response = connect(dialog, "response", on_message_response, state);
        gtk_widget_show(dialog);
    };
    add_command("shell.dialog.message", [message_dialog](Call call) { message_dialog(std::move(call), "message"); });
    add_command("shell.dialog.ask", [message_dialog](Call call) { message_dialog(std::move(call), "ask"); });
    add_command("shell.dialog.confirm", [message_dialog](Call call) { message_dialog(std::move(call), "confirm"); });

    // ---- file system ----
    add_command("shell.fs.exists", [](Call call) {
        // Answers for any path, including paths outside the file scope. An error while checking
        // counts as false.
        Args args(call.args(), call.name());
        ZV_ARG(path, std::string, "path");
        std::error_code ec;
        call.resolve(fs::exists(fs::path(*path), ec));
    });
    // Rejects the call itself when fs_scope_ does not allow the path, so callers just return on
    // false without settling the call again. The check is made on the path string as given.
    auto scoped = [this](Call& call, const std::string& path) {
        if (fs_scope_.allows(path)) return true;
        call.reject("path not allowed: " + path);
        return false;
    };
    add_command("shell.fs.readDir", [scoped](Call call) {
        Args args(call.args(), call.name());
        ZV_ARG(path, std::string, "path");
        if (!scoped(call, *path)) return;
        std::error_code ec;
        json entries = json::array();
        std::vector<fs::directory_entry> list;
        // The loop stops at the first error, and that error then rejects the whole listing instead
        // of returning a partial one.
        for (fs::directory_iterator it(*path, ec), end; !ec && it != end; it.increment(ec)) list.push_back(*it);
        if (ec) return call.reject(error_text("cannot read directory", *path, ec));
        // Sorted by path so the order does not depend on the file system. Within one folder this
        // is byte order of the names, so "B" comes before "a".
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
        for (const auto& e : list) {
            // An entry whose type cannot be read is reported as not a directory.
            std::error_code dir_ec;
            entries.push_back({{"name", e.path().filename().string()},
                               {"path", e.path().string()},
                               {"isDirectory", e.is_directory(dir_ec)}});
        }
        call.resolve(std::move(entries));
    });
    add_command("shell.fs.mkdir", [scoped](Call call) {
        Args args(call.args(), call.name());
        ZV_ARG(path, std::string, "path");
        ZV_OPT(recursive, bool, "recursive");
        if (!scoped(call, *path)) return;
        std::error_code ec;
        // With recursive, missing parents are created, and a folder that already exists counts as
        // success. Without it, create_directory returns false with no error for an existing path;
        // that case is turned into file_exists so the page sees a failure.
        if (recursive->value_or(false))
            fs::create_directories(*path, ec);
        else if (!fs::create_directory(*path, ec) && !ec)
            ec = std::make_error_code(std::errc::file_exists);
        if (ec) return call.reject(error_text("cannot create directory", *path, ec));
        call.resolve(nullptr);
    });
    add_command("shell.fs.writeTextFile", [scoped](Call call) {
        Args args(call.args(), call.name());
        ZV_ARG(path, std::string, "path");
        ZV_ARG(contents, std::string, "contents");
        if (!scoped(call, *path)) return;
        // The file is created or emptied and then written. The binary flag keeps the bytes
        // unchanged. A failed open skips the write and leaves out false, so it rejects the same
        // way a failed write does.
        std::ofstream out(*path, std::ios::binary | std::ios::trunc);
        if (out) out.write(contents->data(), static_cast<std::streamsize>(contents->size()));
        if (!out) return call.reject("cannot write file " + *path);
        call.resolve(nullptr);
    });
    add_command("shell.fs.remove", [scoped](Call call) {
        Args args(call.args(), call.name());
        ZV_ARG(path, std::string, "path");
        ZV_OPT(recursive, bool, "recursive");
        if (!scoped(call, *path)) return;
        std::error_code ec;
        // symlink_status looks at the path itself, so a dangling link still counts as present and
        // can be removed. A missing path rejects with no_such_file_or_directory.
        if (!fs::exists(fs::symlink_status(*path, ec)))
            return call.reject(error_text("cannot remove", *path, std::make_error_code(std::errc::no_such_file_or_directory)));
        // remove_all deletes a folder together with its contents. Plain remove fails on a folder
        // that is not empty.
        if (recursive->value_or(false))
            fs::remove_all(*path, ec);
        else
            fs::remove(*path, ec);
        if (ec) return call.reject(error_text("cannot remove", *path, ec));
        call.resolve(nullptr);
    });

    // ---- paths ----
    add_command("shell.path.join", [](Call call) {
        Args args(call.args(), call.name());
        ZV_ARG(parts, std::vector<std::string>, "parts");
        // Parts are appended with /=, so an absolute part replaces everything before it: ["a",
        // "/b", "c"] gives "/b/c". lexically_normal folds "." and ".." without touching the disk.
        // A result that normalizes to nothing, such as no parts or ["a", ".."], becomes ".".
        fs::path joined;
        for (const auto& p : *parts) joined /= p;
        std::string text = joined.lexically_normal().string();
        call.resolve(text.empty() ? std::string(".") : text);
    });
    add_command("shell.path.extname", [](Call call) {
        Args args(call.args(), call.name());
        ZV_ARG(path, std::string, "path");
        // Returns the extension of the last component without its dot. "a/b.tar.gz" gives "gz".
        // ".bashrc" gives "", because a leading dot is not an extension. "dir.d/" gives "d",
        // because trailing slashes are dropped first.
        std::string ext = fs::path(basename_of(*path)).extension().string();
        call.resolve(ext.empty() ? ext : ext.substr(1));
    });
    add_command("shell.path.basename", [](Call call) {
        Args args(call.args(), call.name());
        ZV_ARG(path, std::string, "path");
        ZV_OPT(ext, std::string, "ext");
        std::string name = basename_of(*path);
        // The suffix is cut only when it is non-empty and shorter than the name. So "x.mp4" with
        // ".mp4" gives "x", but ".mp4" with ".mp4" stays ".mp4".
        if (*ext && !(*ext)->empty() && name.size() > (*ext)->size() && name.ends_with(**ext))
            name.resize(name.size() - (*ext)->size());
        call.resolve(name);
    });
    add_command("shell.path.appCacheDir", [this](Call call) { call.resolve(config_.cache_dir.string()); });
    add_command("shell.path.videoDir", [](Call call) {
        const char* videos = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS);
        // When no videos folder is configured for the user, this falls back to Videos under the
        // home folder.
        call.resolve(videos ? std::string(videos) : (fs::path(g_get_home_dir()) / "Videos").string());
    });

    // ---- HTTP ----
    add_command("shell.http.fetch", [this](Call call) {
        Args args(call.args(), call.name());
        ZV_ARG(url, std::string, "url");
        ZV_OPT(method, std::string, "method");
        ZV_OPT(headers, StringMap, "headers");
        ZV_OPT(body, std::string, "body");
        ZV_OPT(response_type, std::string, "responseType");
        if (*response_type && **response_type != "text" && **response_type != "base64")
            return call.reject("command shell.http.fetch: argument \"responseType\" must be \"text\" or \"base64\"");
        // The method defaults to GET. Headers are filled in below, and the optional body is passed
        // on as given.
        HttpRequest request{*url, method->value_or("GET"), {}, *body};
        if (*headers)
            for (auto& [k, v] : **headers) request.headers.emplace_back(k, v);
        bool base64 = response_type->value_or("text") == "base64";
        // The task given to submit owns the call and the request, and it settles the call once
        // http_fetch returns.
        submit([call = std::move(call), request = std::move(request), base64]() mutable {
            auto response = http_fetch(request);
            if (!response) return call.reject(response.error());
            json headers_out = json::object();
            // Repeated header names are merged into one value joined with ", ", in the order
            // http_fetch returned them. For example, two Set-Cookie lines become "a=1, b=2".
            for (auto& [k, v] : response->headers)
                headers_out[k] = headers_out.contains(k) ? headers_out[k].get<std::string>() + ", " + v : v;
            std::string body_out = response->body;
            // The base64 form lets any bytes travel inside the JSON string. With text, the body
            // bytes are passed as they are.
            if (base64) {
                gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(body_out.data()), body_out.size());
                body_out = encoded;
                g_free(encoded);
            }
            call.resolve({{"status", response->status}, {"headers", std::move(headers_out)}, {"body", std::move(body_out)}});
        });
    });

    // ---- windows ----
    add_command("shell.window.current", [](Call call) { call.resolve({{"label", call.window()}}); });
    add_command("shell.window.create", [this](Call call) {
        Args args(call.args(), call.name());
        ZV_ARG(label, std::string, "label");
        ZV_ARG(url, std::string, "url");
        ZV_OPT(title, std::string, "title");
        ZV_OPT(width, double, "width");
        ZV_OPT(height, double, "height");
        ZV_OPT(center, bool, "center");
        ZV_OPT(visible, bool, "visible");
        WindowConfig wc;
        wc.label = *label;
        wc.url = *url;
        wc.title = title->value_or(config_.app_name);
        // Sizes are clamped to 1..16384 and then truncated to int: 0 gives 1, 1e9 gives 16384 and
        // 640.7 gives 640.
        auto clamp = [](double v) { return static_cast<int>(std::clamp(v, 1.0, 16384.0)); };
        wc.width = clamp(width->value_or(800));
        wc.height = clamp(height->value_or(600));
        wc.center = center->value_or(false);
        wc.visible = visible->value_or(true);
        auto opened = impl_->open_window(wc);
        if (!opened) return call.reject(opened.error());
        call.resolve(nullptr);
    });
    add_command("shell.window.show", [this](Call call) {
        Args args(call.args(), call.name());
        ZV_ARG(label, std::string, "label");
        Window* w = impl_->find(*label);
        // An unknown label resolves false here, whereas minimize rejects in the same case.
        if (!w) return call.resolve(false);
        gtk_widget_show(w->window.get());
        // gtk_window_present raises the window and asks for focus, after it has been shown.
        gtk_window_present(GTK_WINDOW(w->window.get()));
        call.resolve(true);
    });
    add_command("shell.window.minimize", [this](Call call) {
        Args args(call.args(), call.name());
        ZV_ARG(label, std::string, "label");
        Window* w = impl_->find(*label);
        if (!w) return call.reject("no window with label " + *label);
        gtk_window_iconify(GTK_WINDOW(w->window.get()));
        call.resolve(nullptr);
    });

    // ---- process ----
    add_command("shell.process.exit", [this](Call call) {
        Args args(call.args(), call.name());
        ZV_ARG(code, int64_t, "code");
        // The call is released unsettled because the process ends before any reply could go out.
        // The code is clamped into 0..255, so -1 exits with 0 and 300 exits with 255.
        call.forget();
        exit(static_cast<int>(std::clamp<int64_t>(*code, 0, 255)));
    });
    add_command("shell.process.relaunch", [this](Call call) {
        // Starts the running binary again through /proc/self/exe, followed by config_.argv. This
        // process exits only after the spawn has succeeded.
        std::vector<std::string> argv{"/proc/self/exe"};
        argv.insert(argv.end(), config_.argv.begin(), config_.argv.end());
        std::vector<char*> raw;
        // g_spawn_async takes a null-terminated char* array. These pointers stay valid because
        // argv is not changed after this point.
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        GError* error = nullptr;
        if (!g_spawn_async(nullptr, raw.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
            std::string text = error->message;
            g_error_free(error);
            return call.reject("cannot relaunch: " + text);
        }
        call.forget();
        exit(0);
    });

    // ---- opener ----
    add_command("shell.opener.open", [](Call call) {
        Args args(call.args(), call.name());
        ZV_ARG(target, std::string, "target");
        static const std::regex kLink(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
        std::string uri;
        if (std::regex_search(*target, kLink)) {
            uri = *target;
        } else if (fs::path(*target).is_absolute()) {
            GFile* file = g_file_new_for_path(target->c_str());
            gchar* file_uri = g_file_get_uri(file);
            uri = file_uri;
            g_free(file_uri);
            g_object_unref(file);
        } else {
            return call.reject("not allowed to open " + *target);
        }
        GError* error = nullptr;
        // Launches the desktop's default handler for the URI. A failure that comes without a
        // GError is reported as "no application".
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
            std::string text = error ? error->message : "no application";
            if (error) g_error_free(error);
            return call.reject("cannot open " + *target + ": " + text);
        }
        call.resolve(nullptr);
    });

    // ---- notifications ----
    add_command("shell.notification.send", [this](Call call) {
        Args args(call.args(), call.name());
        ZV_ARG(title, std::string, "title");
        ZV_OPT(body, std::string, "body");
        // Sent and forgotten: a desktop without a notification service shows nothing.
        if (session_bus_known())
            g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, new Notification{config_.app_name, *title, body->value_or("")});
        call.resolve(nullptr);
    });
}

}  // namespace zelvane::platform::shell
