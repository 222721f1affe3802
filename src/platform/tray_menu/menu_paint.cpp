/*
 * Draws the tray menu from a model that already holds the row positions, and can save the same
 * picture as a PNG. paint_menu fills the background first, then walks the rows in order and draws
 * each by its kind inside the row's own top and height. Design sizes pass through the model's
 * px(), so one set of numbers serves different scales. The text and glyph helpers set their own
 * colour, so they don't depend on what was drawn before them. render_menu_png runs the same
 * painter on an image surface.
 */
#include "platform/tray_menu/menu_paint.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include "platform/tray_menu/glyphs.h"

namespace melvo::platform::tray_menu {

namespace {

// Takes 0xRRGGBB and sets an opaque colour; bits above the lowest 24 are ignored. 0xFF8000 gives
// 1.0, about 0.502 and 0.0.
void set_rgb(cairo_t* cr, std::uint32_t rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0,
                       (rgb & 0xff) / 255.0);
}

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  // A radius over half a side would make the corner arcs overlap: a band 12 high asked for radius
  // 8 gets 6.
  r = std::min({r, w / 2, h / 2});
  // Without a fresh sub-path, cairo would join the first arc to a point left by earlier drawing.
  cairo_new_sub_path(cr);
  // The arcs run clockwise from the top right corner, and cairo adds the straight sides between
  // them.
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// One line of plain text in the band (x, y, w, h), vertically centred, cut with an ellipsis.
void draw_text(cairo_t* cr, const std::string& text, double x, double y, double w, double h,
               int pixel_size, int weight, std::uint32_t rgb) {
  if (w <= 0) return;
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string(kMenuFontFamily);
  // An absolute size doesn't depend on the font resolution; 15 pixels become 15 * 1024 Pango
  // units.
  pango_font_description_set_absolute_size(font, pixel_size * PANGO_SCALE);
  pango_font_description_set_weight(font, static_cast<PangoWeight>(weight));
  pango_layout_set_font_description(layout, font);
  // The layout keeps its own copy of the description, so this one can go now.
  pango_font_description_free(font);
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  pango_layout_set_width(layout, static_cast<int>(w * PANGO_SCALE));
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  pango_layout_set_text(layout, text.c_str(), -1);  // never markup: "<b>" shows as it is
  int lw = 0, lh = 0;
  pango_layout_get_pixel_size(layout, &lw, &lh);
  set_rgb(cr, rgb);
  // Text 16 high in a band of 20 starts 2 below the band's top.
  cairo_move_to(cr, x, y + (h - lh) / 2.0);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

void draw_glyph(cairo_t* cr, std::string_view name, double cx, double cy, double size,
                std::uint32_t rgb) {
  set_rgb(cr, rgb);
  draw_icon(cr, name, cx, cy, size);
}

}  // namespace

void paint_menu(cairo_t* cr, const MenuModel& m, bool rounded) {
  const MenuColors& c = m.colors();
  const double w = m.width(), h = m.height();
  auto px = [&m](double v) { return static_cast<double>(m.px(v)); };

  // 1. Background: corners clear where the window can show them.
  cairo_save(cr);
  // SOURCE replaces pixels with their alpha; under the default operator, painting a transparent
  // colour would change nothing. The restore below brings blending back for the rows.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  if (rounded) {
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    rounded_rect(cr, 0, 0, w, h, px(8));
  } else {
    cairo_rectangle(cr, 0, 0, w, h);
  }
  set_rgb(cr, c.background);
  cairo_fill(cr);
  cairo_restore(cr);

  for (std::size_t i = 0; i < m.items().size(); ++i) {
    const TrayMenuItem& e = m.items()[i];
    const double top = e.top, height = e.height;
    switch (e.kind) {
      case EntryKind::header: {
        // 2. The badge, then the title above the middle and the subtitle below it.
        double side = px(34), left = px(14);
        double badge_top = top + (height - side) / 2;
        rounded_rect(cr, left, badge_top, side, side, px(10));
        set_rgb(cr, c.accent);
        cairo_fill(cr);
        draw_glyph(cr, "music", left + side / 2, badge_top + side / 2, px(18), 0xFFFFFF);
        // At scale 1 the badge ends at 14 + 34 = 48, so text at 60 leaves a gap of 12.
        double text_left = px(12 + 34 + 14), text_right = w - px(14);
        double middle = top + height / 2;
        draw_text(cr, m.header().title, text_left, middle - px(20), text_right - text_left, px(20),
                  m.px(15), 600, c.text);
        draw_text(cr, m.header().subtitle, text_left, middle, text_right - text_left, px(18),
                  m.px(12), 400, c.secondary);
        break;
      }
      case EntryKind::separator: {
        // 3. A line across, as thick as the scale.
        double thickness = std::max<double>(1, m.px(1));
        set_rgb(cr, c.separator);
        // Rounding down starts the line on a whole pixel so it stays sharp: top 10 and height 9
        // give 14, not 14.5.
        cairo_rectangle(cr, px(12), std::floor(top + height / 2), w - 2 * px(12), thickness);
        cairo_fill(cr);
        break;
      }
      case EntryKind::item: {
        // 4. The hover band, the glyph, the label, and the check mark of the current mode.
        if (m.hovered() == i) {
          rounded_rect(cr, px(6), top + px(2), w - 2 * px(6), height - 2 * px(2), px(8));
          set_rgb(cr, c.hover);
          cairo_fill(cr);
        }
        std::uint32_t colour = e.checked ? c.accent : c.text;
        draw_glyph(cr, e.glyph, (px(16) + px(40)) / 2, top + height / 2, px(16), colour);
        // The label stops 40 before the right edge even when nothing is checked, so a long one
        // can't run under the check mark.
        draw_text(cr, e.label, px(50), top, w - px(40) - px(50), height, m.px(14), 400, colour);
        if (e.checked)
          draw_glyph(cr, "check", w - (px(40) + px(16)) / 2, top + height / 2, px(16), c.accent);
        break;
      }
    }
  }
}

std::expected<void, std::string> render_menu_png(const MenuModel& model, const std::string& path,
                                                 bool rounded) {
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, model.width(), model.height());
  cairo_t* cr = cairo_create(surface);
  paint_menu(cr, model, rounded);
  cairo_destroy(cr);
  // A surface that could not be created keeps its error and ignores drawing, so this one status
  // covers both creation and writing.
  cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS)
    return std::unexpected("tray menu: " + std::string(cairo_status_to_string(status)));
  return {};
}

}  // namespace melvo::platform::tray_menu
