/*
 * Builds GdkPixbufs in two ways. One copies raw RGBA bytes into GBytes and wraps them after
 * checking their size against the dimensions. The other feeds encoded file bytes through a
 * gdk-pixbuf loader and takes a reference to the image it yields. Both report failure as text
 * rather than as a null pixbuf.
 */
#include "gtk/pixbuf.hpp"

#include <fmt/core.h>

namespace vantorel::platform::gtk {

Result<PixbufPtr> pixbuf_from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  // Example: a 2x3 image needs exactly 2*3*4 = 24 bytes, so 23 or 25 bytes fail, and so does any
  // zero width or height.
  if (width == 0 || height == 0 || rgba.size() != std::size_t{width} * height * 4)
    return fail(fmt::format("{} bytes are no {}x{} RGBA image", rgba.size(), width, height));
  GBytesPtr bytes(g_bytes_new(rgba.data(), rgba.size()));
  // The row stride is width*4 because the rows are packed with no padding between them.
  PixbufPtr p(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                        static_cast<int>(height), static_cast<int>(width * 4)));
  if (!p) return fail("the RGBA image could not be made");
  return p;
}

Result<PixbufPtr> pixbuf_from_file_bytes(std::span<const std::uint8_t> bytes, std::string_view no_image) {
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  GErrorSlot err;
  bool ok = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), err.out());
  // close() must run even after a failed write, or the loader complains when freed.
  ok = gdk_pixbuf_loader_close(loader.get(), ok ? err.out() : nullptr) && ok;
  GdkPixbuf* p = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (!p) return fail(err.message_or(no_image));
  // The loader owns the pixbuf it hands out, so a reference is taken before the loader is released
  // at the end of the scope.
  return PixbufPtr(GDK_PIXBUF(g_object_ref(p)));
}

}  // namespace vantorel::platform::gtk
