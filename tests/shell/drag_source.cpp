// A small window that offers something for dragging into other programs:
//
//   zelvane_drag_source X Y files PATH...   text/uri-list with the paths' URIs, as a file manager would
//   zelvane_drag_source X Y text TEXT       text/plain, as a text editor would
//
// The window asks to sit at (X, Y) (with no window manager that is where it sits) and
// has the title "Zelvane drag source". What happens to a drag goes to standard error.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_uris;
std::string g_text;

void on_drag_begin(GtkWidget*, GdkDragContext*, gpointer) { std::fprintf(stderr, "drag-begin\n"); }

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
    if (g_uris.empty()) {
        gboolean ok = gtk_selection_data_set_text(data, g_text.c_str(), -1);
        std::fprintf(stderr, "drag-data-get %s\n", ok ? "set" : "refused");
        return;
    }
    std::vector<gchar*> uris;
    for (auto& u : g_uris) uris.push_back(u.data());
    uris.push_back(nullptr);
    gboolean ok = gtk_selection_data_set_uris(data, uris.data());
    std::fprintf(stderr, "drag-data-get %s\n", ok ? "set" : "refused");
}

void on_drag_end(GtkWidget*, GdkDragContext*, gpointer) { std::fprintf(stderr, "drag-end\n"); }

gboolean on_drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult result, gpointer) {
    std::fprintf(stderr, "drag-failed %d\n", static_cast<int>(result));
    return TRUE;  // no slide-back animation
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    std::string kind = argc > 3 ? argv[3] : "";
    if (argc < 5 || (kind != "files" && kind != "text")) {
        std::fprintf(stderr, "usage: %s X Y files PATH... | X Y text TEXT\n", argv[0]);
        return 2;
    }
    if (kind == "text") g_text = argv[4];
    for (int i = 4; kind == "files" && i < argc; ++i) {
        GError* error = nullptr;
        gchar* uri = g_filename_to_uri(argv[i], nullptr, &error);
        if (!uri) {
            std::fprintf(stderr, "not an absolute path: %s (%s)\n", argv[i], error->message);
            g_error_free(error);
            return 2;
        }
        g_uris.emplace_back(uri);
        g_free(uri);
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Zelvane drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
    gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new("files"));
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    if (kind == "files")
        gtk_target_list_add_uri_targets(targets, 0);
    else
        gtk_target_list_add_text_targets(targets, 0);
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_source_set_target_list(box, targets);
    gtk_target_list_unref(targets);
    g_signal_connect(box, "drag-begin", G_CALLBACK(on_drag_begin), nullptr);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
    g_signal_connect(box, "drag-end", G_CALLBACK(on_drag_end), nullptr);
    g_signal_connect(box, "drag-failed", G_CALLBACK(on_drag_failed), nullptr);

    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
