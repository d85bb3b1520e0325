// What a file manager or a browser offers when the user drags an item out of
// it: a window titled "drag source" beside the application's window whose
// whole area drags the URI given as the argument (as a URI list and as text).
#include <gtk/gtk.h>

namespace {

const char* g_uri = nullptr;

void on_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint, gpointer) {
  if (info == 0) {
    gchar* uris[] = {const_cast<gchar*>(g_uri), nullptr};
    gtk_selection_data_set_uris(data, uris);
  } else {
    gtk_selection_data_set_text(data, g_uri, -1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) return 2;
  g_uri = argv[1];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  // Right of the application's 1200-pixel window on the tests' 1600 by 1200 screen.
  gtk_window_move(GTK_WINDOW(window), 1300, 100);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}, {const_cast<gchar*>("text/plain"), 0, 1}};
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, targets, 2,
                      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_LINK));
  g_signal_connect(area, "drag-data-get", G_CALLBACK(on_get), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
