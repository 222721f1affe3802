#pragma once
// The desktop integration's rules: the tray icon and what its clicks and its popup menu do, the
// tray host watch that rebuilds the icon, and the six global hot-keys. The platform pieces (tray,
// hot-keys, popup menu) come in as interfaces, the window as hooks, so the rules are tested with
// doubles and the same code serves the window host and the headless host (which has no tray and
// grabs no keys, but still validates and stores hot-keys).
//
// Threads: the tray's events, the menu's choice, the hot-key handlers and the registrations run on
// the main loop and never wait; everything that does (the player, the settings, the snapshot)
// runs in spawned tasks.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/shortcuts.h"
#include "platform/hotkeys/hotkeys.h"
#include "platform/tray/tray.h"
#include "platform/tray_menu/tray_menu.h"

namespace melvo::player {
class PlayerCoordinator;
}
namespace melvo::storage {
class Database;
}

namespace melvo::app::desktop {

inline constexpr std::string_view kTrayId = "melvo-main-tray";
inline constexpr std::string_view kTrayTitle = "澄籁 Melvo";
inline constexpr std::string_view kTrayTooltip = "澄籁 Melvo - 超低内存音乐播放器";
inline constexpr std::string_view kFormatInvalid = " (格式无效)";

// What the rules need of the host.
struct DesktopHooks {
  // Brings the main window back, rebuilding it after a tray sleep. Main thread.
  std::function<void()> show_main_window;
  // Hides a visible, not minimised window after saving its bounds; otherwise shows it. Main thread.
  std::function<void()> toggle_window;
  // The quit path: bounds when the window exists, the snapshot, the flag, exit code 0. Any thread.
  std::function<void()> request_quit;
  // Runs a function on the main loop. Any thread; empty runs it at once (tests).
  std::function<void(std::function<void()>)> post;
  // Runs a task on the worker pool; empty runs it at once (tests).
  std::function<void(std::function<void()>)> spawn;
};

class Desktop {
 public:
  // `tray` and `menu` may be null (no tray in this host); `hotkeys` is always there.
  Desktop(std::shared_ptr<player::PlayerCoordinator> player, std::shared_ptr<storage::Database> db,
          platform::tray::Tray* tray, platform::hotkeys::HotKeys& hotkeys,
          platform::tray_menu::TrayMenu* menu, DesktopHooks hooks);

  // ---- tray, main thread --------------------------------------------------------------------
  // Removes our old icon and builds a new one; "构建系统托盘图标失败: " and the reason when it
  // cannot be offered at all.
  std::expected<void, std::string> build_tray_icon();
  // Each return of the tray host after the first look rebuilds the icon (the host lost it).
  void watch_tray_host();
  // Whether closing the window to the tray leaves the user a way back.
  bool tray_present() const;
  void dispatch_tray_menu_choice(std::string_view id);
  // The right click: a task that reads the player's state and asks the popup for a menu at the
  // anchor. Any thread.
  void open_tray_popup_task(platform::tray_menu::Anchor anchor);

  // ---- hot-keys -----------------------------------------------------------------------------
  // Registers the configuration in place of the last one; the texts that failed, in action order.
  // Main thread.
  std::vector<std::string> register_global_shortcuts(const ShortcutConfig& config);
  // The command: stores the configuration, registers it on the main loop and returns the failed
  // texts. A worker thread.
  std::expected<std::vector<std::string>, std::string> update_shortcuts(
      const ShortcutConfig& config);
  // A registered key's event. Main thread.
  void on_hotkey(std::string_view action, platform::hotkeys::KeyEvent event);
  // The player's part of an action. A worker thread.
  void run_hotkey_action(std::string_view action);

 private:
  void spawn(std::function<void()> task);
  void post(std::function<void()> fn);

  std::shared_ptr<player::PlayerCoordinator> player_;
  std::shared_ptr<storage::Database> db_;
  platform::tray::Tray* tray_;
  platform::hotkeys::HotKeys& hotkeys_;
  platform::tray_menu::TrayMenu* menu_;
  DesktopHooks hooks_;
};

// The host's desktop while its loop runs, for the commands; null without one.
Desktop* desktop();
void set_desktop(Desktop* desktop);

}  // namespace melvo::app::desktop
