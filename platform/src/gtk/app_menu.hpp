#pragma once
// The default application menu: the six submenus of the macOS default menu,
// each item mapped to the nearest GTK action.
#include <gtk/gtk.h>

#include <string>

#include "base/result.hpp"

namespace vantorel::platform::gtk {

// Key under which each window carries its web view (g_object_set_data).
inline constexpr const char* kWebViewKey = "vantorel-web-view";

// Adds the menu's actions to `app` and installs the menu bar. product_name
// titles the first submenu; product_name and version fill the About box.
Status install_default_menu(GtkApplication* app, const std::string& product_name, const std::string& version);

}  // namespace vantorel::platform::gtk
