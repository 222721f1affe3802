/*
 * Keeps held accelerators with their handlers: an entry is added once the backend's grab()
 * succeeds, and deliver() finds a key event's handler by comparing modifiers and keysym.
 */
#include "platform/hotkeys/hotkeys.h"

namespace melvo::platform::hotkeys {

std::expected<void, std::string> HotKeys::register_hotkey(const Accelerator& accelerator,
                                                          HotKeyHandler handler) {
  for (const auto& e : entries_)
    if (e.accelerator == accelerator) return std::unexpected(std::string(kAlreadyRegistered));
  if (auto grabbed = grab(accelerator); !grabbed) return grabbed;
  entries_.push_back({accelerator, std::move(handler)});
  return {};
}

void HotKeys::unregister_all() {
  // A moved-from vector's content is unspecified, so clear() makes the registry definitely empty
  // before the release() hooks run.
  auto entries = std::move(entries_);
  entries_.clear();
  for (const auto& e : entries) release(e.accelerator);
}

void HotKeys::deliver(const Accelerator& accelerator, KeyEvent event) {
  for (const auto& e : entries_) {
    if (e.accelerator != accelerator) continue;
    // A copy: the handler may register again, which replaces the list.
    auto handler = e.handler;
    if (handler) handler(event);
    return;
  }
}

}  // namespace melvo::platform::hotkeys
