#pragma once
// The popup menu double: records each request and lets a test choose an item.
#include <vector>

#include "platform/tray_menu/tray_menu.h"

namespace melvo::platform::tray_menu {

class RecordingTrayMenu final : public TrayMenu {
 public:
  struct Opened {
    TrayMenuRequest request;
    Anchor anchor;
  };
  std::vector<Opened> opened;

  void open(const TrayMenuRequest& request, Anchor anchor,
            std::function<void(std::string id)> chosen) override {
    opened.push_back({request, anchor});
    chosen_ = std::move(chosen);
  }
  // The user picks `id` in the last menu.
  void choose(const std::string& id) {
    if (auto c = std::exchange(chosen_, nullptr)) c(id);
  }

 private:
  std::function<void(std::string id)> chosen_;
};

}  // namespace melvo::platform::tray_menu
