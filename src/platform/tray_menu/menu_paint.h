#pragma once
// Draws the menu model with cairo and Pango: the whole menu into any cairo context (the popup's
// window or an image surface). Texts are set as plain text, never as markup, on one line with an
// end ellipsis. Glyphs are the page's icons (glyphs.h).
#include <expected>
#include <string>

#include "platform/tray_menu/menu_model.h"

typedef struct _cairo cairo_t;

namespace melvo::platform::tray_menu {

// The face asked for first; fontconfig falls back to Noto Sans CJK where it is missing.
inline constexpr const char* kMenuFontFamily = "Microsoft YaHei UI,Noto Sans CJK SC,sans-serif";

// `rounded`: the corners are clear and rounded (a compositor shows the window's alpha); else the
// menu is a plain rectangle.
void paint_menu(cairo_t* cr, const MenuModel& model, bool rounded);

// The model drawn into an ARGB image and saved as PNG (tests and artifacts).
std::expected<void, std::string> render_menu_png(const MenuModel& model, const std::string& path,
                                                 bool rounded);

}  // namespace melvo::platform::tray_menu
