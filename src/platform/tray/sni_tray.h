#pragma once
// The tray icon as a StatusNotifierItem on the session bus: the object /StatusNotifierItem under
// the name org.kde.StatusNotifierItem-<pid>-1, registered with the org.kde.StatusNotifierWatcher
// that the desktop's panel runs. Activate is the left click and ContextMenu the right click; the
// item offers no menu of its own (ItemIsMenu false, no Menu), so the host draws its own.
//
// Threads: the object is registered from the main thread, so its calls are served on the main
// loop; build(), present() and watch_host() are main-thread calls too. The watcher is watched by
// name from the first build on: it may come later than we do, or restart (a panel restart), and
// then the icon must be offered again.
#include <memory>

#include "platform/tray/tray.h"

namespace melvo::platform::tray {

inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

class SniTray final : public Tray {
 public:
  SniTray();
  ~SniTray() override;  // removes the item from the bus
  SniTray(const SniTray&) = delete;
  SniTray& operator=(const SniTray&) = delete;

  std::expected<void, std::string> build(const TrayIcon& icon, TrayEvents events) override;
  bool present() const override;
  void watch_host(std::function<void()> appeared) override;

  // The item's bus name once built ("org.kde.StatusNotifierItem-<pid>-1"), else empty.
  std::string bus_name() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace melvo::platform::tray
