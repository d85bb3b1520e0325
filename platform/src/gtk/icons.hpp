#pragma once
// Images the window shell makes from the icon bytes of the application context.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <span>

#include "base/result.hpp"

namespace vantorel::platform::gtk {

// Owns one reference to a pixbuf.
struct PixbufRef {
  GdkPixbuf* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
  PixbufRef() = default;
  explicit PixbufRef(GdkPixbuf* owned) : p(owned) {}
  PixbufRef(PixbufRef&& o) noexcept : p(o.p) { o.p = nullptr; }
  PixbufRef& operator=(PixbufRef&& o) noexcept {
    if (this != &o) {
      if (p) g_object_unref(p);
      p = o.p;
      o.p = nullptr;
    }
    return *this;
  }
  ~PixbufRef() {
    if (p) g_object_unref(p);
  }
  GdkPixbuf* p = nullptr;
};

// Raw RGBA rows, 4 bytes a pixel; fails when the size does not add up.
Result<PixbufRef> pixbuf_from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// Decodes an image file's bytes (ICNS, PNG, ICO ...) with gdk-pixbuf's loaders.
Result<PixbufRef> pixbuf_from_file_bytes(std::span<const std::uint8_t> bytes);

}  // namespace vantorel::platform::gtk
