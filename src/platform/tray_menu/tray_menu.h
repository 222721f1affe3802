#pragma once
// TrayMenu: the program's own popup menu at the tray icon. The host asks for it with the player's
// state; the menu shows itself near the anchor, and when it closes with an item chosen it hands
// the item's id back. Only one menu is open at a time: a request while one is open is dropped.
//
// Main thread only: open() returns at once and `chosen` runs on the main loop after the menu is
// gone. The GTK popup implements it; the model and its drawing are in menu_model.h.
#include <functional>
#include <optional>
#include <string>

namespace melvo::platform::tray_menu {

struct TrayMenuRequest {
  std::string mode;  // "sequence", "loop", "single" or "shuffle"; anything else checks none
  std::optional<std::string> title;
  std::optional<std::string> artist;
  bool dark = false;
  bool is_playing = false;
};

// Screen coordinates; (0, 0) means the pointer's position.
struct Anchor {
  int x = 0;
  int y = 0;
};

class TrayMenu {
 public:
  virtual ~TrayMenu() = default;
  virtual void open(const TrayMenuRequest& request, Anchor anchor,
                    std::function<void(std::string id)> chosen) = 0;
};

}  // namespace melvo::platform::tray_menu
