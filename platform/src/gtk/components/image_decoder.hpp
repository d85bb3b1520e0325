#pragma once
// The image component's decoder on GTK: image file bytes to RGBA through gdk-pixbuf.
#include <string_view>

#include "base/result.hpp"
#include "components/builtins.hpp"

namespace vantorel::platform::gtk::components {

// PNG, ICO and the other formats GdkPixbuf reads, as RGBA.
Result<platform::components::Image> decode_image(std::string_view bytes);

}  // namespace vantorel::platform::gtk::components
