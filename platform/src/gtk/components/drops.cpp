#include "gtk/components/drops.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "components/fs_component.hpp"
#include "gtk/glib_ptr.hpp"

namespace vantorel::platform::gtk::components {

std::vector<std::string> dropped_paths(const std::vector<std::string>& uris) {
  std::vector<std::string> out;
  for (const auto& uri : uris) {
    GTextPtr path(g_filename_from_uri(uri.c_str(), nullptr, nullptr));
    if (path) out.emplace_back(path.get());
  }
  return out;
}

namespace {

// Runs before the web view's own handling of each drop.
gboolean on_drag_data_received(GSignalInvocationHint*, guint n, const GValue* params, gpointer data) {
  if (n < 5) return TRUE;
  GObject* widget = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (!WEBKIT_IS_WEB_VIEW(widget)) return TRUE;
  auto* selection = static_cast<GtkSelectionData*>(g_value_get_boxed(&params[4]));
  if (!selection) return TRUE;
  GStrvPtr uris(gtk_selection_data_get_uris(selection));
  if (!uris) return TRUE;
  std::vector<std::string> list;
  for (gchar** u = uris.get(); *u; ++u) list.emplace_back(*u);
  auto* app = static_cast<AppHandle*>(data);
  if (auto scope = platform::components::fs_scope(*app))
    for (const auto& p : dropped_paths(list)) scope->allow_existing(p, true);
  return TRUE;  // keep the hook
}

}  // namespace

void watch_drops(const AppHandle& app) {
  static bool installed = false;
  if (installed) return;
  installed = true;
  const guint signal = g_signal_lookup("drag-data-received", GTK_TYPE_WIDGET);
  // The application lives as long as the process; so does this handle.
  g_signal_add_emission_hook(signal, 0, on_drag_data_received, new AppHandle(app), nullptr);
}

}  // namespace vantorel::platform::gtk::components
