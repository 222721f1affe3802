#pragma once
// The popup tray menu as a pure model, with no toolkit: its fourteen entries from a request, the
// scale and metrics, the layout, the header texts, the colours of both themes, the placement
// against a work area, and the hover and selection rules for keys and the mouse. The GTK popup
// (gtk_tray_menu.h) shows it and feeds it events; menu_paint.h draws it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray_menu/tray_menu.h"

namespace melvo::platform::tray_menu {

enum class EntryKind { header, separator, item };

struct TrayMenuItem {
  EntryKind kind = EntryKind::item;
  std::string label;
  std::string id;
  std::string_view glyph;  // a name of the page's icon set; empty for none
  bool checked = false;
  std::int32_t top = 0;  // once laid out, in pixels
  std::int32_t height = 0;
};

// 0xRRGGBB.
struct MenuColors {
  std::uint32_t background, text, secondary, hover, separator, accent;
};
MenuColors menu_colors(bool dark);

// max(dpi, 96) / 96; a DPI that is not a number counts as 96.
float menu_scale(double dpi);
// The 96-DPI length times the scale, rounded, saturated to 32 bits (not a number gives 0).
std::int32_t scaled(double length_96, float scale);

struct HeaderTexts {
  std::string title;
  std::string subtitle;
};
HeaderTexts header_texts(const TrayMenuRequest& request);

// The fourteen entries, not laid out.
std::vector<TrayMenuItem> menu_items(const TrayMenuRequest& request);

struct Rect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};
struct Point {
  std::int32_t x = 0, y = 0;
};

// Where the menu's top-left corner goes for a cursor (anchor): above and left of it, kept inside
// the work area when there is one (never past its right or bottom edge).
Point place_menu(Point cursor, std::int32_t width, std::int32_t height,
                 const std::optional<Rect>& work_area);

class MenuModel {
 public:
  MenuModel(const TrayMenuRequest& request, float scale);

  float scale() const { return scale_; }
  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }
  const std::vector<TrayMenuItem>& items() const { return items_; }
  const HeaderTexts& header() const { return header_; }
  const MenuColors& colors() const { return colors_; }
  std::int32_t px(double length_96) const { return scaled(length_96, scale_); }

  std::optional<std::size_t> hovered() const { return hovered_; }
  // Keyboard hover among the selectable entries, wrapping at both ends; from none, Down goes to
  // the first and Up to the last.
  void key_down();
  void key_up();
  // Mouse hover by y; true when the hovered entry changed.
  bool hover_at(std::int32_t y);
  // The mouse left the menu; true when something was hovered.
  bool leave();
  // Enter: the hovered entry's id, if an item is hovered.
  std::optional<std::string> select_hovered_item();
  // A click: the id of the item whose band holds y, if any.
  std::optional<std::string> click(std::int32_t y) const;

 private:
  std::optional<std::size_t> item_at(std::int32_t y) const;
  void move_hover(int step);

  float scale_;
  std::int32_t width_ = 0, height_ = 0;
  std::vector<TrayMenuItem> items_;
  HeaderTexts header_;
  MenuColors colors_;
  std::optional<std::size_t> hovered_;
};

}  // namespace melvo::platform::tray_menu
