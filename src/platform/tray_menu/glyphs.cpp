/*
 * Turns SVG path text into cairo paths and paints them as named icons. draw_icon looks the name
 * up, maps the 24-unit box to the wanted place and size, and feeds each path string to
 * append_svg_path. That loop pulls letters, numbers and flags from a PathReader, tracks the
 * current point itself to resolve relative coordinates, and hands arcs to arc_to. Everything
 * collects in the context's current path until one fill or stroke paints it.
 */
#include "platform/tray_menu/glyphs.h"

#include <cairo.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>

namespace melvo::platform::tray_menu {

namespace {

// Reads SVG path numbers and flags from a string.
class PathReader {
 public:
  explicit PathReader(std::string_view s) : s_(s) {}
  void skip() {
    while (i_ < s_.size() && (std::isspace(static_cast<unsigned char>(s_[i_])) || s_[i_] == ','))
      ++i_;
  }
  bool at_end() {
    skip();
    return i_ >= s_.size();
  }
  bool at_command() {
    skip();
    return i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]));
  }
  // Call only after at_command() returned true: nothing is skipped or bounds-checked here.
  char command() { return s_[i_++]; }
  bool number(double& out) {
    // Values may touch: "10-5" reads as 10 then -5, and "1.5.5" as 1.5 then .5, since a second dot
    // ends the number.
    skip();
    std::size_t start = i_;
    if (i_ < s_.size() && (s_[i_] == '-' || s_[i_] == '+')) ++i_;
    bool dot = false, digits = false;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (std::isdigit(static_cast<unsigned char>(c))) {
        digits = true;
      } else if (c == '.' && !dot) {
        dot = true;
      } else {
        break;
      }
      ++i_;
    }
    if (digits && i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      // An 'e' with no digits after it is no exponent; going back to the mark leaves it for the
      // next read.
      std::size_t mark = i_++;
      if (i_ < s_.size() && (s_[i_] == '-' || s_[i_] == '+')) ++i_;
      if (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) {
        while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
      } else {
        i_ = mark;
      }
    }
    if (!digits) {
      i_ = start;
      return false;
    }
    out = std::strtod(std::string(s_.substr(start, i_ - start)).c_str(), nullptr);
    return true;
  }
  // An arc flag is one character, "0" or "1", with or without a separator after it.
  bool flag(bool& out) {
    skip();
    if (i_ >= s_.size() || (s_[i_] != '0' && s_[i_] != '1')) return false;
    out = s_[i_++] == '1';
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// The SVG endpoint arc from the current point to (x2, y2), as cairo arcs on a scaled, rotated
// context (SVG 1.1, F.6.5 and F.6.6).
void arc_to(cairo_t* cr, double x1, double y1, double rx, double ry, double angle, bool large,
            bool sweep, double x2, double y2) {
  if (x1 == x2 && y1 == y2) return;
  rx = std::fabs(rx);
  ry = std::fabs(ry);
  if (rx == 0 || ry == 0) {
    cairo_line_to(cr, x2, y2);
    return;
  }
  double phi = angle * std::numbers::pi / 180;
  double c = std::cos(phi), s = std::sin(phi);
  double dx = (x1 - x2) / 2, dy = (y1 - y2) / 2;
  double x1p = c * dx + s * dy, y1p = -s * dx + c * dy;
  double lambda = (x1p * x1p) / (rx * rx) + (y1p * y1p) / (ry * ry);
  // Radii too short to span both points grow until they just do: from (0, 0) to (4, 0) with radii
  // 1, lambda is 4, both radii become 2 and the centre is (2, 0).
  if (lambda > 1) {
    rx *= std::sqrt(lambda);
    ry *= std::sqrt(lambda);
  }
  double num = rx * rx * ry * ry - rx * rx * y1p * y1p - ry * ry * x1p * x1p;
  double den = rx * rx * y1p * y1p + ry * ry * x1p * x1p;
  // Rounding can push num just below zero, where sqrt would give not a number. The sign picks one
  // of the two possible centres.
  double k = std::sqrt(std::max(0.0, num / den)) * (large == sweep ? -1 : 1);
  double cxp = k * rx * y1p / ry, cyp = -k * ry * x1p / rx;
  double cx = c * cxp - s * cyp + (x1 + x2) / 2, cy = s * cxp + c * cyp + (y1 + y2) / 2;
  auto angle_of = [](double ux, double uy, double vx, double vy) {
    return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
  };
  double t1 = angle_of(1, 0, (x1p - cxp) / rx, (y1p - cyp) / ry);
  double dt = angle_of((x1p - cxp) / rx, (y1p - cyp) / ry, (-x1p - cxp) / rx, (-y1p - cyp) / ry);
  // atan2 stays within half a turn, so the sweep flag must fix the direction: -90 degrees with
  // sweep set becomes 270.
  if (!sweep && dt > 0) dt -= 2 * std::numbers::pi;
  if (sweep && dt < 0) dt += 2 * std::numbers::pi;
  // The path is not part of cairo's saved state: the arc survives the restore, while the scale is
  // gone before any stroke could be distorted by it.
  cairo_save(cr);
  cairo_translate(cr, cx, cy);
  cairo_rotate(cr, phi);
  cairo_scale(cr, rx, ry);
  if (sweep)
    cairo_arc(cr, 0, 0, 1, t1, t1 + dt);
  else
    cairo_arc_negative(cr, 0, 0, 1, t1, t1 + dt);
  cairo_restore(cr);
}

}  // namespace

const IconData* find_icon(std::string_view name) {
  for (const auto& icon : icon_set())
    if (icon.name == name) return &icon;
  return nullptr;
}

bool append_svg_path(cairo_t* cr, std::string_view data) {
  PathReader in(data);
  double x = 0, y = 0, start_x = 0, start_y = 0;
  char command = 0;
  while (!in.at_end()) {
    if (in.at_command()) {
      command = in.command();
    } else if (command == 0) {
      // A number at the very start or right after Z has no command to belong to.
      return false;
    }
    bool rel = std::islower(static_cast<unsigned char>(command));
    double ox = rel ? x : 0, oy = rel ? y : 0;
    switch (std::toupper(static_cast<unsigned char>(command))) {
      // In "m 2 3 4 5" the first pair moves to (2, 3) and the second, read as 'l', draws to (6,
      // 8).
      case 'M': {
        double a, b;
        if (!in.number(a) || !in.number(b)) return false;
        x = ox + a;
        y = oy + b;
        start_x = x;
        start_y = y;
        cairo_move_to(cr, x, y);
        command = rel ? 'l' : 'L';  // further pairs are lines
        break;
      }
      case 'L': {
        double a, b;
        if (!in.number(a) || !in.number(b)) return false;
        x = ox + a;
        y = oy + b;
        cairo_line_to(cr, x, y);
        break;
      }
      case 'H': {
        double a;
        if (!in.number(a)) return false;
        x = ox + a;
        cairo_line_to(cr, x, y);
        break;
      }
      case 'V': {
        double b;
        if (!in.number(b)) return false;
        y = oy + b;
        cairo_line_to(cr, x, y);
        break;
      }
      case 'C': {
        double p[6];
        for (double& v : p)
          if (!in.number(v)) return false;
        // All three points are offset from the point before the curve, so x and y move only
        // afterwards.
        cairo_curve_to(cr, ox + p[0], oy + p[1], ox + p[2], oy + p[3], ox + p[4], oy + p[5]);
        x = ox + p[4];
        y = oy + p[5];
        break;
      }
      case 'A': {
        double rx, ry, rot, a, b;
        bool large, sweep;
        if (!in.number(rx) || !in.number(ry) || !in.number(rot) || !in.flag(large) ||
            !in.flag(sweep) || !in.number(a) || !in.number(b))
          return false;
        arc_to(cr, x, y, rx, ry, rot, large, sweep, ox + a, oy + b);
        x = ox + a;
        y = oy + b;
        break;
      }
      case 'Z':
        cairo_close_path(cr);
        x = start_x;
        y = start_y;
        command = 0;
        break;
      default:
        return false;
    }
  }
  return true;
}

void draw_icon(cairo_t* cr, std::string_view name, double cx, double cy, double size) {
  const IconData* icon = find_icon(name);
  if (!icon) return;
  cairo_save(cr);
  // At size 48 centred on (100, 100) the box starts at (76, 76) and a unit is two pixels, so the
  // 1.85 line comes out 3.7 wide.
  cairo_translate(cr, cx - size / 2, cy - size / 2);
  cairo_scale(cr, size / 24, size / 24);
  cairo_new_path(cr);
  // A path that fails midway keeps what was read, and the remaining ones are still added.
  for (auto d : icon->paths) {
    (void)append_svg_path(cr, d);
    cairo_new_sub_path(cr);
  }
  if (icon->filled) {
    cairo_fill(cr);
  } else {
    cairo_set_line_width(cr, 1.85);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
  }
  cairo_restore(cr);
}

}  // namespace melvo::platform::tray_menu
