#pragma once
// The page's icon set (ui/src/lib/icons.ts), exported at build time, drawn with cairo: 24-unit
// line drawings (stroke 1.85, round caps and joins) or solid shapes, as the page draws them. The
// tray menu uses them in place of an icon font, which no Linux font offers.
#include <string_view>
#include <vector>

typedef struct _cairo cairo_t;

namespace melvo::platform::tray_menu {

struct IconData {
  std::string_view name;
  bool filled;
  std::vector<std::string_view> paths;  // SVG path data in a 24 x 24 box
};

// The exported set; empty when the page was not built.
const std::vector<IconData>& icon_set();
const IconData* find_icon(std::string_view name);

// Adds SVG path data (M L H V C A Z, absolute and relative) to the current cairo path; false when
// the data is not understood (what was read so far stays).
bool append_svg_path(cairo_t* cr, std::string_view data);

// Draws icon `name` centred on (cx, cy) at `size` pixels in the source colour already set; nothing
// for an unknown name.
void draw_icon(cairo_t* cr, std::string_view name, double cx, double cy, double size);

}  // namespace melvo::platform::tray_menu
