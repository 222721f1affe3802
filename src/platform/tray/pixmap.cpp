/*
 * Decodes a PNG held in memory into the byte layout the tray sends. Cairo pulls the data through a
 * callback that advances a small reader, and the finished surface is then copied row by row, with
 * no padding, into A, R, G, B bytes whose colours are no longer multiplied by alpha. Failure comes
 * back as text.
 */
#include <cairo.h>

#include <cstring>

#include "platform/tray/tray.h"

namespace melvo::platform::tray {

std::expected<Pixmap, std::string> decode_png(const unsigned char* data, std::size_t size) {
  struct Reader {
    const unsigned char* data;
    std::size_t left;
  } reader{data, size};
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* out, unsigned int length) {
        auto* r = static_cast<Reader*>(closure);
        // Data that ends too early becomes a read error instead of a copy past the buffer.
        if (length > r->left) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(out, r->data, length);
        r->data += length;
        r->left -= length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    std::string error = cairo_status_to_string(cairo_surface_status(surface));
    cairo_surface_destroy(surface);
    return std::unexpected("icon: " + error);
  }
  cairo_surface_flush(surface);
  Pixmap p;
  p.width = cairo_image_surface_get_width(surface);
  p.height = cairo_image_surface_get_height(surface);
  int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* pixels = cairo_image_surface_get_data(surface);
  p.argb.reserve(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 4);
  for (int y = 0; y < p.height; ++y) {
    // Rows are stepped by cairo's stride, in bytes, which need not be taken as width * 4.
    const auto* row = reinterpret_cast<const std::uint32_t*>(pixels + y * stride);
    for (int x = 0; x < p.width; ++x) {
      // Cairo keeps premultiplied native-endian words; the tray wants plain A, R, G, B bytes.
      std::uint32_t v = row[x];
      std::uint32_t a = v >> 24;
      // Undoes the premultiplication, rounding to nearest: alpha 128 with stored 64 gives (64 *
      // 255 + 64) / 128 = 128. Zero alpha would divide by zero, and the cap holds a colour larger
      // than its alpha at 255.
      auto plain = [a](std::uint32_t c) {
        return static_cast<std::uint8_t>(
            a == 0 ? 0 : std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
      };
      p.argb.push_back(static_cast<std::uint8_t>(a));
      p.argb.push_back(plain((v >> 16) & 0xff));
      p.argb.push_back(plain((v >> 8) & 0xff));
      p.argb.push_back(plain(v & 0xff));
    }
  }
  cairo_surface_destroy(surface);
  return p;
}

}  // namespace melvo::platform::tray
