// shell.dialog.*: native file dialogs (what the user picks joins the file scope for this
// run) and message, ask and confirm dialogs. Main thread; a dialog's call is settled from
// its response callback.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell/args.hpp"
#include "platform/shell/services/services.hpp"
#include "platform/text.hpp"

namespace zelvane::platform::shell {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Heap state for one file chooser. It lives from open_file_dialog until on_file_dialog_response
// takes it back and frees it together with its chooser reference.
struct FileDialog {
    GRef<GtkFileChooserNative> dialog;
    SignalConnection response;
    Call call;
    bool multiple = false;
    bool directory = false;
    // Not owned. It points at the shell's file scope, which gains every accepted path.
    FsScope* scope = nullptr;
};

// The state passed at connect time is retaken here, so it is freed on every return. Any response
// other than accept resolves null.
void on_file_dialog_response(GtkNativeDialog*, gint response, gpointer data) {
    std::unique_ptr<FileDialog> state(static_cast<FileDialog*>(data));
    if (response != GTK_RESPONSE_ACCEPT) return state->call.resolve(nullptr);
    json picked = json::array();
    // The list and its strings are newly allocated. Each string is freed after it has been copied,
    // and the list is freed after the loop.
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
    if (picked.empty()) return state->call.resolve(nullptr);
    // An array of every path when multiple is set, otherwise the first path alone, as a string.
    state->call.resolve(state->multiple ? picked : picked.front());
}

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
            std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
            gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
            if (upper != e) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
}

// Filters must be [{name: string, extensions: [string]}].
std::optional<std::string> check_filters(const json& filters, const std::string& command) {
    // Returns the text of the first shape error, or nullopt when add_filters can use the value. An
    // empty array passes.
    if (!filters.is_array()) return "command " + command + ": argument \"filters\" must be an array, not " + describe_json(filters);
    for (const auto& f : filters) {
        if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
            !f["extensions"].is_array())
            return "command " + command + ": every filter needs a \"name\" string and an \"extensions\" array";
        for (const auto& e : f["extensions"])
            if (!e.is_string()) return "command " + command + ": filter extensions must be strings";
    }
    return std::nullopt;
}

struct MessageDialog {
    SignalConnection response;
    Call call;
    std::string kind;  // "message", "ask", "confirm"
};

// Disconnects before destroying the widget, then answers: null for a message, and true only for
// Yes or OK for ask and confirm.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<MessageDialog> state(static_cast<MessageDialog*>(data));
    state->response.disconnect();
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (state->kind == "message") return state->call.resolve(nullptr);
    state->call.resolve(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
}

// ArgReader collects problems as the arguments are read. args.error() then rejects before any
// widget is made, so a bad argument never shows a dialog.
void open_file_dialog(Shell::Impl& impl, Call call, bool save) {
    ArgReader args(call.args(), call.name());
    auto title = args.optional<std::string>("title");
    auto default_path = args.optional_path("defaultPath");
    auto filters = args.optional<json>("filters");
    // Save never reads these, so a save dialog is neither a folder picker nor multi-select.
    std::optional<bool> directory, multiple;
    if (!save) {
        directory = args.optional<bool>("directory");
        multiple = args.optional<bool>("multiple");
    }
    if (auto bad = args.error()) return call.reject(*bad);
    // Filters are checked before the chooser exists.
    if (filters)
        if (auto bad = check_filters(*filters, call.name())) return call.reject(*bad);
    Window* parent = impl.find(call.window());
    bool dir = directory.value_or(false);
    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : dir ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                        : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string heading = title.value_or(save ? "Save File" : dir ? "Select Folder" : "Open File");
    // The chooser reference is adopted here, and the call moves into the state, so only the
    // response handler can settle it.
    auto state = std::make_unique<FileDialog>(FileDialog{
        GRef<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
            heading.c_str(), parent ? GTK_WINDOW(parent->window.get()) : nullptr, action,
            save ? "_Save" : dir ? "_Select" : "_Open", "_Cancel")),
        {}, std::move(call), multiple.value_or(false), dir, &impl.shell.fs_scope()});
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(state->dialog.get());
    gtk_file_chooser_set_select_multiple(chooser, state->multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (filters) add_filters(chooser, *filters);
    // An existing folder opens at that folder. For save, "/tmp/out.mp4" opens /tmp with the
    // editable name out.mp4. For open, the file itself is preselected.
    if (default_path && !default_path->empty()) {
        fs::path p(*default_path);
        std::error_code ec;
        if (fs::is_directory(p, ec)) {
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else if (save) {
            if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            // The name is shown for editing, so it must be text: a byte that is no UTF-8
            // shows as U+FFFD, and the file is saved under the name as shown.
            gtk_file_chooser_set_current_name(chooser, text::utf8_lossy(p.filename().string()).c_str());
        } else {
            gtk_file_chooser_set_filename(chooser, p.c_str());
        }
    }
    // Released before connecting; from here on the response handler owns and frees the state.
    FileDialog* raw = state.release();
    raw->response = connect(raw->dialog.get(), "response", on_file_dialog_response, raw);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(raw->dialog.get()), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(raw->dialog.get()));
}

// kind picks the buttons: Yes/No for ask, OK/Cancel for confirm and OK for message. The page's
// "kind" argument picks the icon instead.
void open_message_dialog(Shell::Impl& impl, Call call, std::string kind) {
    ArgReader args(call.args(), call.name());
    auto message = args.get<std::string>("message");
    auto title = args.optional<std::string>("title");
    auto level = args.optional<std::string>("kind");
    if (auto bad = args.error()) return call.reject(*bad);
    GtkMessageType type = GTK_MESSAGE_INFO;
    // Warning and error take precedence over the question icon, so confirm with "warning" shows a
    // warning icon with OK and Cancel.
    if (level == "warning") type = GTK_MESSAGE_WARNING;
    else if (level == "error") type = GTK_MESSAGE_ERROR;
    else if (kind != "message") type = GTK_MESSAGE_QUESTION;
    GtkButtonsType buttons = kind == "ask" ? GTK_BUTTONS_YES_NO : kind == "confirm" ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK;
    Window* parent = impl.find(call.window());
    // The message goes through "%s" so that percent signs in it are shown as typed.
    GtkWidget* dialog = gtk_message_dialog_new(parent ? GTK_WINDOW(parent->window.get()) : nullptr,
                                               GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               type, buttons, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.value_or(impl.shell.config().app_name).c_str());
    // Freed by on_message_response, which also settles the call.
    auto* state = new MessageDialog{{}, std::move(call), std::move(kind)};
    state->response = connect(dialog, "response", on_message_response, state);
    gtk_widget_show(dialog);
}

}  // namespace

// The handlers hold impl by reference and use it whenever a command runs.
void add_dialog_services(Shell::Impl& impl) {
    Shell& shell = impl.shell;
    shell.add_command("shell.dialog.open", [&impl](Call call) { open_file_dialog(impl, std::move(call), false); });
    shell.add_command("shell.dialog.save", [&impl](Call call) { open_file_dialog(impl, std::move(call), true); });
    // Registers shell.dialog.message, shell.dialog.ask and shell.dialog.confirm. Each captures its
    // kind as a string literal, which stays valid for the life of the program.
    for (const char* kind : {"message", "ask", "confirm"})
        shell.add_command(std::string("shell.dialog.") + kind,
                          [&impl, kind](Call call) { open_message_dialog(impl, std::move(call), kind); });
}

}  // namespace zelvane::platform::shell
