#pragma once
// The X11 hot-keys: XGrabKey on the root window of a display connection of our own, once for each
// combination of Caps Lock and Num Lock so a lit lock key does not hide the hot-key. Key events are
// read from that connection by a watch on the GLib main loop (the GTK loop), so handlers run on
// the main thread; releases are passed on as such. Under Wayland this works only through XWayland.
#include <memory>

#include "platform/hotkeys/hotkeys.h"

namespace melvo::platform::hotkeys {

inline constexpr std::string_view kGrabConflict = "组合键已被其他程序占用";
inline constexpr std::string_view kNoKeycode = "键盘上没有这个键";

class X11HotKeys final : public HotKeys {
 public:
  // Opens the display named by DISPLAY; an error when there is none.
  static std::expected<std::unique_ptr<X11HotKeys>, std::string> create();
  ~X11HotKeys() override;

  struct Impl;

 protected:
  std::expected<void, std::string> grab(const Accelerator& accelerator) override;
  void release(const Accelerator& accelerator) override;

 private:
  explicit X11HotKeys(std::unique_ptr<Impl> impl);
  void on_readable();

  std::unique_ptr<Impl> impl_;
};

}  // namespace melvo::platform::hotkeys
