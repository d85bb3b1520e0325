#pragma once
// The real window shell: GTK 3 windows with a WebKitGTK 4.1 web view each.
#include <cstddef>

#include "app/backend.hpp"

namespace vantorel::platform::gtk {

struct GtkBackendOptions {
  // Bytes of answers and events that may wait for the pages before a
  // producer other than the main thread has to wait.
  std::size_t delivery_byte_limit = 4u << 20;
};

BackendPtr make_gtk_backend(GtkBackendOptions options = {});

}  // namespace vantorel::platform::gtk
