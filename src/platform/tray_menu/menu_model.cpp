/*
 * Computes what the tray menu contains, where each entry lies and which one is hovered. The
 * MenuModel constructor builds the entries, texts and colours from the request and lays them out
 * in pixels once; only the hover changes after that. Mouse and keyboard share that one hover
 * index, and item_at turns a y position into an entry for both hovering and clicking.
 */
#include "platform/tray_menu/menu_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace melvo::platform::tray_menu {

namespace {

// Lengths at 96 DPI. With nine items and four separators the height is 6 + 60 + 4 * 9 + 9 * 36 + 6
// = 432.
constexpr double kWidth = 264;
constexpr double kInset = 6;
constexpr double kHeaderHeight = 60;
constexpr double kSeparatorHeight = 9;
constexpr double kItemHeight = 36;

// The glyph is kept as a view, so pass text that outlives the entry, such as a literal.
TrayMenuItem item(std::string id, std::string label, std::string_view glyph, bool checked = false) {
  return {EntryKind::item, std::move(label), std::move(id), glyph, checked, 0, 0};
}
TrayMenuItem separator() {
  return {EntryKind::separator, "", "", "", false, 0, 0};
}

}  // namespace

MenuColors menu_colors(bool dark) {
  if (dark) return {0x2B2B2B, 0xFFFFFF, 0xC5C5C5, 0x3A3A3A, 0x404040, 0x4CC2FF};
  return {0xF9F9F9, 0x1A1A1A, 0x606060, 0xEAEAEA, 0xE3E3E3, 0x0067C0};
}

float menu_scale(double dpi) {
  if (!(dpi >= 96)) return 1.0f;  // below 96, and not a number
  return static_cast<float>(dpi / 96);
}

std::int32_t scaled(double length_96, float scale) {
  double v = std::round(length_96 * static_cast<double>(scale));
  // Tested first because every comparison below is false for not a number, and casting an
  // out-of-range double to an integer is undefined.
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

HeaderTexts header_texts(const TrayMenuRequest& r) {
  HeaderTexts h;
  h.title = r.title && !r.title->empty() ? *r.title : "澄籁 Melvo";
  if (r.artist && !r.artist->empty())
    h.subtitle = std::string(r.is_playing ? "正在播放" : "已暂停") + " · " + *r.artist;
  else
    h.subtitle = "暂无播放曲目";
  return h;
}

std::vector<TrayMenuItem> menu_items(const TrayMenuRequest& r) {
  // The ids are what click() and select_hovered_item() hand back, so the host's handling depends
  // on them. Play and pause share one id, and a mode matching none of the four leaves all
  // unchecked.
  return {
      {EntryKind::header, "", "", "", false, 0, 0},
      separator(),
      item("show", "显示澄籁主界面", "open-window"),
      separator(),
      item("play_pause", r.is_playing ? "暂停" : "播放", r.is_playing ? "pause" : "play"),
      item("prev", "上一首", "skip-back"),
      item("next", "下一首", "skip-forward"),
      separator(),
      item("mode_sequence", "顺序播放", "list-order", r.mode == "sequence"),
      item("mode_loop", "列表循环", "repeat", r.mode == "loop"),
      item("mode_single", "单曲循环", "repeat-one", r.mode == "single"),
      item("mode_shuffle", "随机播放", "shuffle", r.mode == "shuffle"),
      separator(),
      item("quit", "退出澄籁", "power"),
  };
}

Point place_menu(Point cursor, std::int32_t width, std::int32_t height,
                 const std::optional<Rect>& work) {
  // In 64 bits: an anchor near the edge of the coordinate range must not wrap.
  std::int64_t x = std::int64_t{cursor.x} - width;
  std::int64_t y = std::int64_t{cursor.y} - height;
  if (work) {
    std::int64_t left = work->x, top = work->y;
    std::int64_t right = left + work->width, bottom = top + work->height;
    // No room above: the menu opens downward from the cursor, or from the work area's top if the
    // cursor is higher still, as over a top panel.
    if (y < top) y = cursor.y < top ? top : cursor.y;
    if (x < left) x = cursor.x < left ? left : cursor.x;
    // Runs last, so the bottom and right edges win even when the menu is larger than the area.
    // With a bottom of 1040, a cursor at y 1060 and height 432, y goes from 628 to 608.
    if (y + height > bottom) y = bottom - height;
    if (x + width > right) x = right - width;
  }
  auto clamp = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  };
  return {clamp(x), clamp(y)};
}

MenuModel::MenuModel(const TrayMenuRequest& request, float scale)
    : scale_(scale),
      items_(menu_items(request)),
      header_(header_texts(request)),
      colors_(menu_colors(request.dark)) {
  // Positions are scaled, not summed from rounded heights, so rounding never adds up: at 144 DPI
  // the menu is 648 high, not 650 from four separators of 13.5 rounded up.
  width_ = px(kWidth);
  double top_96 = kInset;
  for (auto& entry : items_) {
    double height_96 = entry.kind == EntryKind::header      ? kHeaderHeight
                       : entry.kind == EntryKind::separator ? kSeparatorHeight
                                                            : kItemHeight;
    // The height is the distance between two rounded edges, so neighbours touch without gaps: at
    // scale 1.25 the header runs from 8 to 83 and the separator starts at 83.
    entry.top = px(top_96);
    entry.height = px(top_96 + height_96) - entry.top;
    top_96 += height_96;
  }
  height_ = px(top_96 + kInset);
}

std::optional<std::size_t> MenuModel::item_at(std::int32_t y) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const auto& e = items_[i];
    // The bottom edge is exclusive, so a shared edge belongs to the lower entry only.
    if (e.kind == EntryKind::item && y >= e.top && y < e.top + e.height) return i;
  }
  return std::nullopt;
}

void MenuModel::move_hover(int step) {
  std::vector<std::size_t> selectable;
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (items_[i].kind == EntryKind::item) selectable.push_back(i);
  if (selectable.empty()) return;
  std::size_t n = selectable.size();
  // n stands for "nothing hovered". Stepping up adds n - 1 instead of subtracting, which keeps the
  // unsigned index from wrapping: with nine items, 0 goes to 8.
  std::size_t at = n;
  for (std::size_t k = 0; k < n; ++k)
    if (hovered_ && selectable[k] == *hovered_) at = k;
  if (at == n)
    at = step > 0 ? 0 : n - 1;
  else
    at = (at + (step > 0 ? 1 : n - 1)) % n;
  hovered_ = selectable[at];
}

void MenuModel::key_down() {
  move_hover(1);
}
void MenuModel::key_up() {
  move_hover(-1);
}

bool MenuModel::hover_at(std::int32_t y) {
  // The popup passes -1 for a pointer outside the menu; no item holds it, so the hover clears, as
  // it does over a separator.
  auto now = item_at(y);
  if (now == hovered_) return false;
  hovered_ = now;
  return true;
}

bool MenuModel::leave() {
  bool had = hovered_.has_value();
  hovered_.reset();
  return had;
}

std::optional<std::string> MenuModel::select_hovered_item() {
  if (!hovered_ || items_[*hovered_].kind != EntryKind::item) return std::nullopt;
  return items_[*hovered_].id;
}

std::optional<std::string> MenuModel::click(std::int32_t y) const {
  // Goes by y alone, not by the hover, which the keys may have moved elsewhere.
  auto at = item_at(y);
  if (!at) return std::nullopt;
  return items_[*at].id;
}

}  // namespace melvo::platform::tray_menu
