#pragma once
// The popup tray menu as a GTK window: override-redirect, kept above, no taskbar entry, at the
// model's place and size, painted from the model. It lives on the main loop like everything GTK;
// the one-at-a-time flag is simply whether a menu is open.
//
// It closes once: on Escape, on Enter or a click on an item, on a button press outside it, or when
// it loses its grab (another program took the pointer or keyboard). A seat grab brings the keys and
// the outside presses; right after the panel's click the panel may still hold its own grab, so the
// grab is tried again for about 200 ms, and where none can be had an 80 ms timer reads the
// pointer's buttons instead.
#include <memory>

#include "platform/tray_menu/tray_menu.h"

namespace melvo::platform::tray_menu {

inline constexpr const char* kMenuWindowTitle = "澄籁 Melvo 托盘菜单";

class GtkTrayMenu final : public TrayMenu {
 public:
  GtkTrayMenu();
  ~GtkTrayMenu() override;

  void open(const TrayMenuRequest& request, Anchor anchor,
            std::function<void(std::string id)> chosen) override;
  bool is_open() const { return popup_ != nullptr; }
  // Runs as soon as a menu has closed with nothing chosen (the choice itself goes to open()'s
  // `chosen`). For a menu shown on behalf of another process, which must hear of both.
  void set_dismissed_handler(std::function<void()> handler) { dismissed_ = std::move(handler); }

  struct Popup;

 private:
  friend struct Popup;
  void close(std::optional<std::string> chosen);

  std::unique_ptr<Popup> popup_;
  std::function<void()> dismissed_;
};

}  // namespace melvo::platform::tray_menu
