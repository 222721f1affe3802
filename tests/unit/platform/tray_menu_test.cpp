// The popup tray menu's model (sizes, placement, hover and selection, header, checks) and its
// drawing into PNG images, probed pixel by pixel. The PNGs are kept as test artifacts.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "platform/tray_menu/glyphs.h"
#include "platform/tray_menu/menu_model.h"
#include "platform/tray_menu/menu_paint.h"

namespace melvo::platform::tray_menu {
namespace {

// The arguments come as playing, then dark, but the struct takes dark before playing. Both are
// bool, so a swap would compile unnoticed.
TrayMenuRequest request(std::string mode = "sequence", bool playing = false, bool dark = false) {
  return {std::move(mode), "夜曲", "周杰伦", dark, playing};
}

// An unknown id gives items().size(), one past the end. The callers index with the result
// directly, so they must pass an id the menu has.
std::size_t index_of(const MenuModel& m, std::string_view id) {
  for (std::size_t i = 0; i < m.items().size(); ++i)
    if (m.items()[i].id == id) return i;
  return m.items().size();
}

std::string hovered_id(const MenuModel& m) {
  return m.hovered() ? m.items()[*m.hovered()].id : "(none)";
}

// The scale is dpi / 96 with 1 as its floor: 144 gives 1.5, so 264 × 432 becomes 396 × 648. A
// display at 72 and one that reports NaN both get the base size.
TEST(TrayMenuModelTest, SizeFollowsTheDisplayResolutionButNeverShrinks) {
  const struct {
    double dpi;
    std::int32_t width, height;
  } cases[] = {
      {96, 264, 432}, {144, 396, 648}, {72, 264, 432}, {192, 528, 864}, {std::nan(""), 264, 432}};
  for (const auto& c : cases) {
    MenuModel m(request(), menu_scale(c.dpi));
    EXPECT_EQ(m.width(), c.width) << c.dpi;
    EXPECT_EQ(m.height(), c.height) << c.dpi;
  }
  // Results too large for 32 bits stop at the type's limits and NaN becomes 0, since a plain cast
  // of such values would be undefined.
  EXPECT_EQ(scaled(1e12, 1.0f), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(scaled(-1e12, 1.0f), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(scaled(std::nan(""), 1.0f), 0);
  EXPECT_EQ(scaled(9, 1.5f), 14);  // 13.5 rounds away from zero
}

TEST(TrayMenuModelTest, PlacementStaysInsideTheWorkArea) {
  const Rect work{0, 0, 1920, 1040};  // a panel below
  const std::int32_t w = 264, h = 432;
  // The anchors cover the corners, edge middles and centre, a point on the panel below the work
  // area, and points far outside it.
  const Point anchors[] = {{0, 0},     {1920, 0},    {0, 1040},  {1920, 1040},
                           {960, 0},   {960, 1040},  {0, 520},   {1920, 520},
                           {960, 520}, {1910, 1075}, {-50, -50}, {2500, 2500}};
  for (const auto& a : anchors) {
    Point p = place_menu(a, w, h, work);
    std::string at = std::to_string(a.x) + "," + std::to_string(a.y);
    EXPECT_LE(p.x + w, work.x + work.width) << at;
    EXPECT_LE(p.y + h, work.y + work.height) << at;
    EXPECT_GE(p.x, work.x) << at;
    EXPECT_GE(p.y, work.y) << at;
  }
  // Left of the anchor; no room above (400 - 432 < 0): it opens below.
  Point p = place_menu({600, 400}, w, h, work);
  EXPECT_EQ(p.x, 336);
  EXPECT_EQ(p.y, 400);
  // Room above and left: the menu's bottom-right corner is the anchor.
  EXPECT_EQ(place_menu({1900, 1030}, w, h, work).x, 1636);
  // 1900 - 264 = 1636 and 1030 - 432 = 598, both inside the work area, so neither axis has to
  // flip.
  EXPECT_EQ(place_menu({1900, 1030}, w, h, work).y, 598);
  // Near the top-left corner it opens below and right of the anchor.
  EXPECT_EQ(place_menu({20, 30}, w, h, work).x, 20);
  // Here both axes flip, as 20 - 264 and 30 - 432 are negative.
  EXPECT_EQ(place_menu({20, 30}, w, h, work).y, 30);
  // With no work area it only opens above and left.
  EXPECT_EQ(place_menu({20, 30}, w, h, std::nullopt).x, 20 - 264);
}

// With nothing hovered, Down starts at the first item and Up at the last. A new model is made for
// each starting state, because the hover carries over between calls.
TEST(TrayMenuModelTest, KeysWrapAndOnlyItemsCanBeChosen) {
  MenuModel m(request(), 1.0f);
  m.key_down();
  EXPECT_EQ(hovered_id(m), "show");
  MenuModel up(request(), 1.0f);
  up.key_up();
  EXPECT_EQ(hovered_id(up), "quit");
  up.key_down();
  EXPECT_EQ(hovered_id(up), "show");  // Down on the last wraps to the first
  up.key_up();
  EXPECT_EQ(hovered_id(up), "quit");  // and Up on the first to the last
  // From "quit" the three steps go to "show", "play_pause" and "prev".
  for (int i = 0; i < 3; ++i) up.key_down();
  EXPECT_EQ(hovered_id(up), "prev");  // separators are skipped
  EXPECT_EQ(up.select_hovered_item(), "prev");

  // Enter with nothing hovered keeps the menu open.
  MenuModel none(request(), 1.0f);
  EXPECT_EQ(none.select_hovered_item(), std::nullopt);

  // The header and the separators neither hover nor answer a click; items do, across their band.
  MenuModel mouse(request(), 1.5f);
  for (const auto& e : mouse.items()) {
    // Probes the first, middle and last pixel row of each entry; top + height already lies outside
    // it. The 1.5 scale also brings in rounding, so a gap or overlap between bands would show.
    for (std::int32_t y : {e.top, e.top + e.height / 2, e.top + e.height - 1}) {
      if (e.kind == EntryKind::item) {
        EXPECT_EQ(mouse.click(y), e.id) << y;
        mouse.hover_at(y);
        EXPECT_EQ(hovered_id(mouse), e.id);
      } else {
        EXPECT_EQ(mouse.click(y), std::nullopt) << y;
        // Moving onto the header or a separator has to clear the hover left by the item before it,
        // not just leave it alone.
        mouse.hover_at(y);
        EXPECT_EQ(mouse.hovered(), std::nullopt);
      }
    }
  }
  // hover_at() and leave() return whether the hover changed, so repeating the same call gives
  // false.
  EXPECT_TRUE(mouse.hover_at(-5));   // above the menu: the last item loses the hover
  EXPECT_FALSE(mouse.hover_at(-5));  // and nothing changes after
  mouse.hover_at(mouse.items()[index_of(mouse, "quit")].top);
  EXPECT_TRUE(mouse.leave());
  EXPECT_FALSE(mouse.leave());
}

// Title and subtitle fall back separately: the last row keeps its title but, without an artist,
// gets the subtitle for no track even while playing. That title also shows that markup characters
// pass through as plain text.
TEST(TrayMenuModelTest, HeaderShowsTheThreeStates) {
  const struct {
    std::optional<std::string> title, artist;
    bool playing;
    const char* shown_title;
    const char* subtitle;
  } cases[] = {
      {std::nullopt, std::nullopt, false, "澄籁 Melvo", "暂无播放曲目"},
      {"夜曲", "周杰伦", true, "夜曲", "正在播放 · 周杰伦"},
      {"夜曲", "周杰伦", false, "夜曲", "已暂停 · 周杰伦"},
      {"", "", true, "澄籁 Melvo", "暂无播放曲目"},  // empty texts take the fallbacks
      {"<b>&amp;", std::nullopt, true, "<b>&amp;", "暂无播放曲目"},
  };
  for (const auto& c : cases) {
    HeaderTexts h = header_texts({"sequence", c.title, c.artist, false, c.playing});
    EXPECT_EQ(h.title, c.shown_title);
    EXPECT_EQ(h.subtitle, c.subtitle);
  }
}

// Mode names are compared exactly, so "Loop", an empty text and an unknown mode leave all entries
// unchecked instead of falling back to one.
TEST(TrayMenuModelTest, ExactlyTheCurrentModeIsChecked) {
  for (std::string mode : {"sequence", "loop", "single", "shuffle", "Loop", "", "random"}) {
    auto items = menu_items(request(mode));
    ASSERT_EQ(items.size(), 14u);
    std::vector<std::string> checked;
    for (const auto& e : items)
      if (e.checked) checked.push_back(e.id);
    bool known = mode == "sequence" || mode == "loop" || mode == "single" || mode == "shuffle";
    EXPECT_EQ(checked,
              known ? std::vector<std::string>{"mode_" + mode} : std::vector<std::string>{})
        << mode;
  }
  auto playing = menu_items(request("loop", true));
  // Entry 4 is the play button, whose label names what a click will do: while playing it offers
  // pause, while paused it offers play.
  EXPECT_EQ(playing[4].label, "暂停");
  EXPECT_EQ(playing[4].glyph, "pause");
  EXPECT_EQ(menu_items(request("loop", false))[4].label, "播放");
}

// ---- drawing ------------------------------------------------------------------------------------

struct Image {
  // Owned by this object and destroyed with it, so an Image must not be copied.
  cairo_surface_t* surface = nullptr;
  // For a file it cannot read, cairo returns an error surface, not null, and its width is 0. The
  // tests therefore assert the width before they read pixels.
  explicit Image(const std::string& path)
      : surface(cairo_image_surface_create_from_png(path.c_str())) {}
  ~Image() { cairo_surface_destroy(surface); }
  std::uint32_t rgb(int x, int y) const {
    // The stride is in bytes and may exceed width × 4, so the row is found by bytes first and only
    // then read as 32-bit pixels. The mask drops the top byte, which holds alpha.
    auto* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    return reinterpret_cast<const std::uint32_t*>(row)[x] & 0xFFFFFF;
  }
  // A pixel of `colour` in the box; thin strokes are smoothed, so within `slack` per channel.
  bool has(std::uint32_t colour, int x0, int y0, int x1, int y1, int slack = 0) const {
    // x1 and y1 are outside the box, so an entry's top and top + height can be passed as they are.
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        std::uint32_t v = rgb(x, y);
        bool near = true;
        // All three channels of the same pixel have to be close; a match spread over several
        // pixels does not count.
        for (int shift : {0, 8, 16})
          near &= std::abs(static_cast<int>((v >> shift) & 0xff) -
                           static_cast<int>((colour >> shift) & 0xff)) <= slack;
        if (near) return true;
      }
    return false;
  }
};

// MELVO_ARTIFACTS_DIR comes first, unless it is empty, then a test-artifacts folder in the build
// directory, then the system's temporary folder. The folder is created if needed, so callers can
// write into it at once.
std::filesystem::path artifacts() {
  const char* dir = std::getenv("MELVO_ARTIFACTS_DIR");
  const char* build = std::getenv("MELVO_BUILD_DIR");
  std::filesystem::path path = dir && *dir ? std::filesystem::path(dir)
                               : build     ? std::filesystem::path(build) / "test-artifacts"
                                           : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(path);
  return path;
}

TEST(TrayMenuPaintTest, BothThemesDrawTheirColoursHoverSeparatorAndCheck) {
  // Without icons the check mark could not be drawn, and the colour probes below would fail for a
  // less obvious reason.
  ASSERT_FALSE(icon_set().empty()) << "the page's icons were not exported";
  for (bool dark : {false, true}) {
    for (bool playing : {true, false}) {
      // Each playing state is paired with a different mode, so the check mark is looked for in two
      // places.
      MenuModel m(request(playing ? "loop" : "shuffle", playing, dark), 1.0f);
      m.key_down();
      m.key_down();  // "play_pause" hovered
      std::string name = std::string("tray_menu_") + (dark ? "dark" : "light") +
                         (playing ? "_playing" : "_paused") + ".png";
      auto path = artifacts() / name;
      // With false as the last argument the corners stay square, which is why the bottom-right
      // pixel can be expected in the background colour.
      ASSERT_TRUE(render_menu_png(m, path.string(), false));
      Image image(path.string());
      ASSERT_EQ(cairo_image_surface_get_width(image.surface), 264);
      ASSERT_EQ(cairo_image_surface_get_height(image.surface), 432);
      const MenuColors& c = m.colors();
      EXPECT_EQ(image.rgb(2, 2), c.background) << name;
      EXPECT_EQ(image.rgb(263, 431), c.background) << name;
      const auto& hovered = m.items()[index_of(m, "play_pause")];
      // x = 264 - 45 = 219 lies just left of the check mark's box, which runs from 224 to 248, and
      // must stay clear of label text so that the bare row colour is read.
      EXPECT_EQ(image.rgb(264 - 45, hovered.top + hovered.height / 2), c.hover) << name;
      const auto& show = m.items()[index_of(m, "show")];
      EXPECT_EQ(image.rgb(264 - 45, show.top + show.height / 2), c.background) << name;
      const auto& sep = m.items()[1];
      EXPECT_EQ(image.rgb(132, sep.top + sep.height / 2), c.separator) << name;
      EXPECT_EQ(image.rgb(6, sep.top + sep.height / 2), c.background) << name;  // inset 12
      // The checked mode: its check mark and label in the accent; the other modes without.
      const auto& checked = m.items()[index_of(m, playing ? "mode_loop" : "mode_shuffle")];
      EXPECT_TRUE(
          image.has(c.accent, 264 - 40, checked.top, 264 - 16, checked.top + checked.height, 24))
          << name;
      // No slack here: the label has to contain pixels of the pure accent, not just a smoothed
      // mix.
      EXPECT_TRUE(image.has(c.accent, 50, checked.top, 120, checked.top + checked.height)) << name;
      const auto& other = m.items()[index_of(m, "mode_single")];
      // The slack works the other way in a negative check: over the full row, even a colour near
      // the accent is a failure.
      EXPECT_FALSE(image.has(c.accent, 0, other.top, 264, other.top + other.height, 24)) << name;
      // The header's badge.
      EXPECT_EQ(image.rgb(14 + 3, 6 + 30), c.accent) << name;
    }
  }
}

// Uses the 1.5 scale, so the image is 396 × 648, and a title of 200 wide letters that cannot fit.
TEST(TrayMenuPaintTest, RoundedCornersAreClearAndLongTextsAreCut) {
  TrayMenuRequest r{"single", std::string(200, 'W'), "<b>&amp;", false, true};
  MenuModel m(r, 1.5f);
  auto path = artifacts() / "tray_menu_rounded_144dpi.png";
  ASSERT_TRUE(render_menu_png(m, path.string(), true));
  Image image(path.string());
  ASSERT_EQ(cairo_image_surface_get_width(image.surface), 396);
  auto alpha = [&](int x, int y) {
    auto* row = cairo_image_surface_get_data(image.surface) +
                y * cairo_image_surface_get_stride(image.surface);
    // The top byte is the alpha that Image::rgb() masks off: 0 is clear, 255 is solid.
    return reinterpret_cast<const std::uint32_t*>(row)[x] >> 24;
  };
  EXPECT_EQ(alpha(0, 0), 0u);
  EXPECT_EQ(alpha(395, 647), 0u);
  EXPECT_EQ(alpha(198, 324), 255u);
  // The title is cut before the text column's right edge (width - 14 at 96 DPI).
  const auto& header = m.items()[0];
  // At this scale the margin is 14 × 1.5 = 21, so the text column ends at 375 and the strip from
  // 376 must hold no title pixels. Only the header's upper half is probed.
  EXPECT_FALSE(
      image.has(m.colors().text, 396 - 20, header.top, 396, header.top + header.height / 2));
  // Makes sure the title was drawn at all; otherwise the check above would pass on an empty
  // header.
  EXPECT_TRUE(image.has(m.colors().text, 90, header.top, 200, header.top + header.height / 2));
}

// The samples pack numbers the way SVG allows: "1.5.86" is 1.5 and .86, "3-4" is 3 and -4, and a
// comma works like a blank. A curve command such as Q, or numbers before a first command, must be
// refused with false.
TEST(TrayMenuGlyphTest, ReadsThePathForms) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 24, 24);
  cairo_t* cr = cairo_create(s);
  EXPECT_TRUE(append_svg_path(cr, "M3 12a9 9 0 1 0 18 0a9 9 0 1 0 -18 0"));
  EXPECT_TRUE(append_svg_path(cr, "M7.5 4.8v14.4a1 1 0 0 0 1.5.86l11.6-7.2z"));
  EXPECT_TRUE(append_svg_path(cr, "M4 7h3.5c4.5 0 4.5 10 9 10H20"));
  EXPECT_TRUE(append_svg_path(cr, "M12 12h.01M1,2L3-4"));
  EXPECT_FALSE(append_svg_path(cr, "M1 2 Q3 4 5 6"));
  EXPECT_FALSE(append_svg_path(cr, "12 12"));
  double x1, y1, x2, y2;
  // Drops what the calls above added to the context, as the extents would otherwise cover those
  // shapes too.
  cairo_new_path(cr);
  append_svg_path(cr, "M3 12a9 9 0 1 0 18 0a9 9 0 1 0 -18 0");
  cairo_path_extents(cr, &x1, &y1, &x2, &y2);
  // The two half arcs form a circle of radius 9 around (12, 12), so its box runs from 3 to 21 on
  // both axes. The tolerance allows for cairo drawing arcs as curves.
  EXPECT_NEAR(x1, 3, 0.01);
  EXPECT_NEAR(y1, 3, 0.01);
  EXPECT_NEAR(x2, 21, 0.01);
  EXPECT_NEAR(y2, 21, 0.01);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  // Icons are looked up by name at run time, so a missing or renamed one would not stop the build;
  // this list catches it.
  for (const char* name :
       {"open-window", "play", "pause", "skip-back", "skip-forward", "list-order", "repeat",
        "repeat-one", "shuffle", "check", "power", "music"})
    EXPECT_NE(find_icon(name), nullptr) << name;
}

}  // namespace
}  // namespace melvo::platform::tray_menu
