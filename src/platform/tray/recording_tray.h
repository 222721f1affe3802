#pragma once
// The tray double: records what was built and lets a test click the icon, take the host away or
// bring it back.
#include "platform/tray/tray.h"

namespace melvo::platform::tray {

class RecordingTray final : public Tray {
 public:
  int builds = 0;
  TrayIcon icon;
  bool host = true;         // a tray host is there
  bool fail_build = false;  // the next build fails

  std::expected<void, std::string> build(const TrayIcon& built, TrayEvents events) override {
    if (fail_build) return std::unexpected(std::string("会话总线不可用"));
    ++builds;
    icon = built;
    events_ = std::move(events);
    return {};
  }
  bool present() const override { return host && builds > 0; }
  void watch_host(std::function<void()> appeared) override { appeared_ = std::move(appeared); }

  void left_click(int x = 0, int y = 0) {
    if (events_.activate) events_.activate(x, y);
  }
  void right_click(int x = 0, int y = 0) {
    if (events_.context_menu) events_.context_menu(x, y);
  }
  void host_appears() {
    host = true;
    if (appeared_) appeared_();
  }

 private:
  TrayEvents events_;
  std::function<void()> appeared_;
};

}  // namespace melvo::platform::tray
