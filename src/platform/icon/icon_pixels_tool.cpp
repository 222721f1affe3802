// Build tool: decodes the program's icon PNG into plain A, R, G, B bytes and writes them as C++
// source, so the program itself never decodes a PNG for its tray.
// Usage: icon_pixels_tool ICON.png OUT.cpp
#include <cairo.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: icon_pixels_tool ICON.png OUT.cpp\n");
    return 2;
  }
  cairo_surface_t* surface = cairo_image_surface_create_from_png(argv[1]);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "icon_pixels_tool: %s: %s\n", argv[1],
                 cairo_status_to_string(cairo_surface_status(surface)));
    return 1;
  }
  cairo_surface_flush(surface);
  int width = cairo_image_surface_get_width(surface);
  int height = cairo_image_surface_get_height(surface);
  int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* pixels = cairo_image_surface_get_data(surface);
  std::string bytes;
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(pixels + y * stride);
    for (int x = 0; x < width; ++x) {
      // Cairo keeps premultiplied native-endian words; the tray wants plain A, R, G, B bytes.
      std::uint32_t v = row[x];
      std::uint32_t a = v >> 24;
      auto plain = [a](std::uint32_t c) {
        return a == 0 ? 0u : std::min<std::uint32_t>(255, (c * 255 + a / 2) / a);
      };
      for (std::uint32_t byte :
           {a, plain((v >> 16) & 0xff), plain((v >> 8) & 0xff), plain(v & 0xff)})
        bytes += std::to_string(byte) + ",";
    }
    bytes += "\n";
  }
  cairo_surface_destroy(surface);
  std::ofstream out(argv[2]);
  out << "#include \"platform/icon/app_icon.h\"\n"
         "namespace melvo::platform {\n"
         "namespace { const std::uint8_t kArgb[] = {\n"
      << bytes
      << "}; }\n"
         "IconPixels app_icon_pixels() { return {"
      << width << ", " << height
      << ", kArgb}; }\n"
         "}  // namespace melvo::platform\n";
  return out ? 0 : 1;
}
