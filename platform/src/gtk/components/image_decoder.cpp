/*
 * Decodes image file bytes with gdk-pixbuf and copies the pixels out row by row as tightly packed
 * RGBA.
 */
#include "gtk/components/image_decoder.hpp"

#include "gtk/pixbuf.hpp"

namespace vantorel::platform::gtk::components {

Result<platform::components::Image> decode_image(std::string_view bytes) {
  constexpr std::string_view kUnreadable = "unreadable image";
  auto decoded =
      pixbuf_from_file_bytes({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, kUnreadable);
  if (!decoded) return fail(decoded.error());
  // gdk_pixbuf_add_alpha gives a four-channel pixbuf whether or not the source had alpha, so each
  // row copied below holds width*4 bytes of pixels.
  PixbufPtr rgba(gdk_pixbuf_add_alpha(decoded->get(), FALSE, 0, 0, 0));
  if (!rgba) return fail(std::string(kUnreadable));
  platform::components::Image img;
  img.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba.get()));
  img.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba.get()));
  // Rows may be padded up to the rowstride. Copying only width*4 bytes per row drops that padding:
  // width 3 with stride 16 copies 12 of 16 bytes per row.
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* px = gdk_pixbuf_read_pixels(rgba.get());
  img.rgba.reserve(std::size_t{img.width} * img.height * 4);
  for (std::uint32_t y = 0; y < img.height; ++y)
    img.rgba.insert(img.rgba.end(), px + y * stride, px + y * stride + img.width * 4);
  return img;
}

}  // namespace vantorel::platform::gtk::components
