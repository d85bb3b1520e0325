#pragma once
// The application's page windows as the components find them.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>
#include <vector>

namespace vantorel::platform::gtk::components {

// Object data on each page window: its label (a string the window owns).
inline constexpr const char* kWindowLabelKey = "vantorel-window-label";

struct PageWindowRef {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

// Every top-level window that holds a page, in creation order (main thread).
std::vector<PageWindowRef> page_windows();
// The page window of `label`; null window when there is none.
PageWindowRef page_window(std::string_view label);

}  // namespace vantorel::platform::gtk::components
