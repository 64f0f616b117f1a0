// File drops: files dragged onto a window from another program become the window's
// "file-drop-hover", "file-drop" and "file-drop-cancelled" events; the page's own drags
// (no file list offered) stay the page's. Main thread.
#include <string>

#include "platform/shell/dispatch.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/shell_impl.hpp"

namespace zelvane::platform::shell {

using json = nlohmann::json;

namespace {

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// A drag counts as a file drag only if one of its offered targets is "text/uri-list".
bool offers_files(GdkDragContext* context) {
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
    return false;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!offers_files(context)) return FALSE;  // the page's own drags stay the page's
    w->drag_active = true;
    // The file list is requested once per drag. The flag is cleared on drop or cancel, so the next
    // drag asks again.
    if (!w->drag_data_requested) {
        w->drag_data_requested = true;
        gtk_drag_get_data(widget, context, uri_list_atom(), time);
    }
    // Reporting COPY on every motion keeps the drop accepted for the whole drag.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!offers_files(context)) return FALSE;
    w->drag_active = true;
    // dropping marks the next data delivery as the final drop. It also stops the deferred leave
    // check from reporting a cancel.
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
    // If no file drag is in progress, the data is left to the view's own handlers. Otherwise
    // emission stops, so the view does not act on the files.
    if (!w->drag_active) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    json paths = dropped_paths(selection);
    Shell& shell = w->impl->shell;
    if (w->dropping) {
        gtk_drag_finish(context, TRUE, FALSE, time);
        // Clearing all four flags lets the next drag start fresh.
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
    // The check waits for a later loop iteration, so a drop that follows this leave has already
    // set dropping. The window is looked up again by label because it may have closed by then.
    dispatch([impl, label = w->label] {
        Window* win = impl->find(label);
        if (!win || win->dropping || !win->drag_active) return;
        win->drag_active = win->drag_data_requested = win->hover_sent = false;
        impl->shell.emit_to(label, "file-drop-cancelled", nullptr);
    });
}

}  // namespace

// The four handlers share the Window's drag flags through &w. Their connections are kept in
// w.signals.
void connect_file_drops(Window& w, GtkWidget* view) {
    w.signals.push_back(connect(view, "drag-motion", on_drag_motion, &w));
    w.signals.push_back(connect(view, "drag-drop", on_drag_drop, &w));
    w.signals.push_back(connect(view, "drag-data-received", on_drag_data_received, &w));
    w.signals.push_back(connect(view, "drag-leave", on_drag_leave, &w));
}

}  // namespace zelvane::platform::shell
