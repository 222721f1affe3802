#pragma once
// HotKeys: system-wide hot-keys for the desktop program. The host registers an accelerator with a
// handler; the backend takes the key from the display server and calls the handler on the main
// loop for each press and release. Everything here runs on the main thread.
//
// The registry in this class refuses a second registration of an accelerator that is already
// held: X reports no conflict when one client grabs the same key twice. The backend fills the two
// narrow hooks; the double (fake_hotkeys.h) sits beside it, the X11 backend in x11_hotkeys.h.
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "platform/hotkeys/accelerator.h"

namespace melvo::platform::hotkeys {

enum class KeyEvent { pressed, released };
using HotKeyHandler = std::function<void(KeyEvent)>;

inline constexpr std::string_view kAlreadyRegistered = "该组合键已由本程序注册";

class HotKeys {
 public:
  virtual ~HotKeys() = default;

  // Takes the accelerator for `handler`; the facility's error text when it cannot (taken by
  // another program, registered already, or no such key on this keyboard).
  std::expected<void, std::string> register_hotkey(const Accelerator& accelerator,
                                                   HotKeyHandler handler);
  // Gives every registered accelerator back.
  void unregister_all();
  std::size_t registered_count() const { return entries_.size(); }

 protected:
  // Backend hooks. grab() takes the key or says why not; release() gives it back.
  virtual std::expected<void, std::string> grab(const Accelerator& accelerator) = 0;
  virtual void release(const Accelerator& accelerator) = 0;
  // Called by the backend for an event of a grabbed key; unknown accelerators are ignored.
  void deliver(const Accelerator& accelerator, KeyEvent event);

 private:
  struct Entry {
    Accelerator accelerator;
    HotKeyHandler handler;
  };
  std::vector<Entry> entries_;
};

// The registry alone, for a host without a display (the headless program): every free
// accelerator is taken, nothing is grabbed and no key ever comes.
class UngrabbedHotKeys final : public HotKeys {
 protected:
  std::expected<void, std::string> grab(const Accelerator&) override { return {}; }
  void release(const Accelerator&) override {}
};

}  // namespace melvo::platform::hotkeys
