/*
 * Finds page windows by scanning GTK's top-level windows for those carrying a web view under
 * kWebViewKey, reading each label from object data. Each page_window call rescans that list and
 * returns the first label match.
 */
#include "gtk/components/windows.hpp"

#include <algorithm>

#include "gtk/app_menu.hpp"
#include "gtk/glib_ptr.hpp"

namespace vantorel::platform::gtk::components {

std::vector<PageWindowRef> page_windows() {
  std::vector<PageWindowRef> out;
  GListPtr all(gtk_window_list_toplevels());
  for (GList* l = all.get(); l; l = l->next) {
    auto* win = GTK_WINDOW(l->data);
    auto* view = static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(win), kWebViewKey));
    // Top-level windows without a web view are skipped.
    if (!view) continue;
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(win), kWindowLabelKey));
    // A window without a label is listed as "main".
    out.push_back({label ? label : "main", win, view});
  }
  // The toplevel list is newest first.
  std::reverse(out.begin(), out.end());
  return out;
}

PageWindowRef page_window(std::string_view label) {
  for (auto& w : page_windows())
    if (w.label == label) return w;
  return {};
}

}  // namespace vantorel::platform::gtk::components
