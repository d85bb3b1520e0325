#pragma once
// The window shell's built-in components on GTK: the backend-neutral ones
// with a GdkPixbuf image decoder, plus window, webview and menu.
#include <vector>

#include "app/component.hpp"
#include "components/builtins.hpp"

namespace vantorel::platform::gtk::components {

std::vector<ComponentPtr> gtk_builtin_components();

ComponentPtr make_window_component();
ComponentPtr make_webview_component();
ComponentPtr make_menu_component();

// PNG, ICO and the other formats GdkPixbuf reads, as RGBA.
Result<platform::components::Image> decode_image(std::string_view bytes);

}  // namespace vantorel::platform::gtk::components
