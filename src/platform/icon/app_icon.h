#pragma once
// The program's icon: a 32 x 32 RGBA PNG kept in the program (tools/icon/make_icon.py drew it).
// The main window takes the PNG as its icon; the tray shows the same picture as plain A, R, G, B
// bytes, decoded when the program is built, so the host needs no image library for it.
#include <cstdint>
#include <span>

namespace melvo::platform {

std::span<const unsigned char> app_icon_png();

struct IconPixels {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> argb;  // width x height pixels, A R G B, not premultiplied
};

IconPixels app_icon_pixels();

}  // namespace melvo::platform
