#pragma once
// The window shell's built-in components on GTK: the backend-neutral ones
// with the gdk-pixbuf image decoder, plus window, webview and menu.
#include <vector>

#include "app/component.hpp"
#include "components/builtins.hpp"

namespace vantorel::platform::gtk::components {

std::vector<ComponentPtr> gtk_builtin_components();

ComponentPtr make_window_component();
ComponentPtr make_webview_component();
ComponentPtr make_menu_component();

}  // namespace vantorel::platform::gtk::components
