#include "gtk/components/drops.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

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

bool is_file_uri(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return false;
  const auto last = text.find_last_not_of(" \t\r");
  const std::string uri(text.substr(first, last - first + 1));
  return GTextPtr(g_filename_from_uri(uri.c_str(), nullptr, nullptr)) != nullptr;
}

bool is_blank_or_comment(std::string_view line) {
  const auto first = line.find_first_not_of(" \t\r");
  return first == std::string_view::npos || line[first] == '#';
}

// One line, without its line feed; true when it was blanked.
bool blank_line_unless_file(char* line, std::size_t length) {
  const std::string_view text(line, length);
  if (is_blank_or_comment(text) || is_file_uri(text)) return false;
  std::fill(line, line + length, ' ');
  return true;
}

}  // namespace

bool blank_addresses(char* data, std::size_t length, bool netscape_url) {
  bool changed = false;
  std::size_t at = 0;
  while (at < length) {
    const char* end = static_cast<const char*>(std::memchr(data + at, '\n', length - at));
    const std::size_t line_end = end ? static_cast<std::size_t>(end - data) : length;
    changed |= blank_line_unless_file(data + at, line_end - at);
    // The address of a "_NETSCAPE_URL" is its first line; the title follows.
    if (netscape_url) break;
    at = line_end + 1;
  }
  return changed;
}

namespace {

// Runs before the web view's own handling of each drop, which reads the same data.
gboolean on_drag_data_received(GSignalInvocationHint*, guint n, const GValue* params, gpointer data) {
  if (n < 5) return TRUE;
  GObject* widget = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (!WEBKIT_IS_WEB_VIEW(widget)) return TRUE;
  auto* context = static_cast<GdkDragContext*>(g_value_get_object(&params[1]));
  auto* selection = static_cast<GtkSelectionData*>(g_value_get_boxed(&params[4]));
  if (!selection) return TRUE;
  // A link the web view holds as the drop's address is one it would load when
  // the page does not take the drop; with none, it loads nothing. The page
  // still gets the text. A drag out of the page itself never loads anything.
  const GdkAtom target = gtk_selection_data_get_target(selection);
  const bool uri_list = target == gdk_atom_intern_static_string("text/uri-list");
  const bool netscape_url = target == gdk_atom_intern_static_string("_NETSCAPE_URL");
  if ((uri_list || netscape_url) && gtk_drag_get_source_widget(context) != GTK_WIDGET(widget)) {
    gint length = 0;
    // The buffer is only rewritten, never replaced: GTK frees it after the emission.
    auto* bytes = const_cast<guchar*>(gtk_selection_data_get_data_with_length(selection, &length));
    if (bytes && length > 0)
      blank_addresses(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length), netscape_url);
  }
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
