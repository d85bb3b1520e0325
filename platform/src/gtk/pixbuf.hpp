#pragma once
// Pixbufs made from raw RGBA rows and from image file bytes: the window icons
// of the application context and the images the page hands in.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "gtk/glib_ptr.hpp"

namespace vantorel::platform::gtk {

using PixbufPtr = GObjectPtr<GdkPixbuf>;

// Raw RGBA rows, 4 bytes a pixel; fails when the size does not add up.
Result<PixbufPtr> pixbuf_from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// Decodes an image file's bytes (ICNS, PNG, ICO ...) with gdk-pixbuf's loaders.
// Fails with the loader's error, or with `no_image` when the bytes end
// without an error and without an image (a truncated ICNS does that).
Result<PixbufPtr> pixbuf_from_file_bytes(std::span<const std::uint8_t> bytes, std::string_view no_image);

}  // namespace vantorel::platform::gtk
