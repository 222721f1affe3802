#pragma once
// Tray: the program's one icon in the desktop's tray, how the user reaches the program while its
// window sleeps in the tray. The icon has no menu of its own: a left click and a right click come
// to the host as events with the click's position, and the host decides (show the window, open
// its own popup menu).
//
// Main thread only: the item's events are delivered on the main loop, and build() must run there.
// The StatusNotifierItem backend is in sni_tray.h; the recording double in recording_tray.h.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace melvo::platform::tray {

// A picture as the tray wants it: width x height pixels, 4 bytes each, A R G B in that order,
// not premultiplied.
struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;
};

struct TrayIcon {
  std::string id;       // a stable name for the icon
  std::string title;    // the program's name
  std::string tooltip;  // shown on hover
  // A picture whose size does not match its bytes leaves the icon without one, which still works.
  Pixmap picture;
};

// Positions are screen coordinates; (0, 0) when the tray did not say where the click was.
struct TrayEvents {
  std::function<void(int x, int y)> activate;      // left click
  std::function<void(int x, int y)> context_menu;  // right click
};

class Tray {
 public:
  virtual ~Tray() = default;

  // Removes the icon built before, if any, and shows a new one; an error text only when the icon
  // cannot be offered at all. A missing tray host is not an error: the icon appears when one does.
  virtual std::expected<void, std::string> build(const TrayIcon& icon, TrayEvents events) = 0;

  // True while a tray host shows the icon. Without one, a window closed to the tray could not be
  // brought back by any visible means.
  virtual bool present() const = 0;

  // Calls `appeared` on the main loop each time a tray host comes (back) after the first look,
  // which the first build() takes: the host restarted and lost every icon, so the icon must be
  // built again. Without a callback the icon is offered to the new host as it is.
  virtual void watch_host(std::function<void()> appeared) = 0;
};

}  // namespace melvo::platform::tray
