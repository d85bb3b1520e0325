/*
 * Turns the application context's icon bytes into pixbufs, either from raw RGBA pixels or by
 * decoding an image file with gdk-pixbuf's loaders. Each result holds its own reference in a
 * PixbufRef, or carries the reason it failed.
 */
#include "gtk/icons.hpp"

#include <fmt/core.h>

namespace vantorel::platform::gtk {

Result<PixbufRef> pixbuf_from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  // A zero side, or a size other than width × height × 4, is refused; a 2x2 image needs exactly 16
  // bytes.
  if (width == 0 || height == 0 || rgba.size() != std::size_t{width} * height * 4)
    return fail(fmt::format("{} bytes are no {}x{} RGBA image", rgba.size(), width, height));
  // g_bytes_new copies the pixels, and the pixbuf keeps its own reference to the bytes, so
  // dropping ours next is fine.
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* p = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                           static_cast<int>(height), static_cast<int>(width * 4));
  g_bytes_unref(bytes);
  if (!p) return fail("the RGBA image could not be made");
  return PixbufRef(p);
}

Result<PixbufRef> pixbuf_from_file_bytes(std::span<const std::uint8_t> bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* err = nullptr;
  // If the write fails, `err` is already set, so close gets no error slot and cannot overwrite the
  // first message.
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &err);
  // close() must run even after a failed write, or the loader complains when freed.
  ok = gdk_pixbuf_loader_close(loader, ok ? &err : nullptr) && ok;
  std::string why = err ? err->message : "not an image";
  if (err) g_error_free(err);
  GdkPixbuf* p = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns its pixbuf, so the pixbuf needs a reference of its own before the loader is
  // freed.
  if (p) g_object_ref(p);
  g_object_unref(loader);
  if (!p) return fail(why);
  return PixbufRef(p);
}

}  // namespace vantorel::platform::gtk
