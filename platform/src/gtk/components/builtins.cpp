/*
 * Assembles the GTK component list: first the backend-neutral built-ins, with decode_image as
 * their image decoder, then the window, webview and menu components in that order.
 */
#include "gtk/components/builtins.hpp"

#include "gtk/components/image_decoder.hpp"

namespace vantorel::platform::gtk::components {

std::vector<ComponentPtr> gtk_builtin_components() {
  auto out = platform::components::neutral_builtin_components(decode_image);
  out.push_back(make_window_component());
  out.push_back(make_webview_component());
  out.push_back(make_menu_component());
  return out;
}

}  // namespace vantorel::platform::gtk::components
