#pragma once
// The hot-key double: a real registry over a pretend display. Accelerators in `taken` belong to
// another program and fail to register; press_key() and release_key() act like the user's keyboard.
#include <algorithm>

#include "platform/hotkeys/hotkeys.h"

namespace melvo::platform::hotkeys {

inline constexpr std::string_view kFakeTaken = "组合键已被其他程序占用";

class FakeHotKeys final : public HotKeys {
 public:
  std::vector<std::string> taken;  // accelerator_text() spellings

  // True when a handler held the key.
  bool press_key(std::string_view text) { return send(text, KeyEvent::pressed); }
  bool release_key(std::string_view text) { return send(text, KeyEvent::released); }
  // accelerator_text() of every key grabbed now, in order of registration.
  const std::vector<std::string>& grabbed() const { return grabbed_; }

 protected:
  std::expected<void, std::string> grab(const Accelerator& accelerator) override {
    std::string text = accelerator_text(accelerator);
    for (const auto& t : taken)
      if (t == text) return std::unexpected(std::string(kFakeTaken));
    grabbed_.push_back(text);
    return {};
  }
  void release(const Accelerator& accelerator) override {
    std::erase(grabbed_, accelerator_text(accelerator));
  }

 private:
  bool send(std::string_view text, KeyEvent event) {
    auto accelerator = parse_accelerator(text);
    if (!accelerator) return false;
    std::string canonical = accelerator_text(*accelerator);
    if (std::find(grabbed_.begin(), grabbed_.end(), canonical) == grabbed_.end()) return false;
    deliver(*accelerator, event);
    return true;
  }

  std::vector<std::string> grabbed_;
};

}  // namespace melvo::platform::hotkeys
