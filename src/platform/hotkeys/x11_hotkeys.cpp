#include "platform/hotkeys/x11_hotkeys.h"

#include <glib.h>

#include <array>
#include <map>
#include <utility>

// Last: Xlib's macros (None, Status, Bool) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace melvo::platform::hotkeys {

namespace {

// The connection whose errors the scoped handler below is collecting, and what it saw. Main
// thread only, like every Xlib call here.
Display* g_trapped = nullptr;
unsigned char g_error = 0;
XErrorHandler g_previous = nullptr;

int trap_errors(Display* display, XErrorEvent* event) {
  if (display == g_trapped) {
    if (!g_error) g_error = event->error_code;
    return 0;
  }
  // Another connection's error (the toolkit's): its own handler decides.
  return g_previous ? g_previous(display, event) : 0;
}

// Collects the errors of `display` between its construction and result(): Xlib's default handler
// would end the process on BadAccess, which is how X says another client holds a key.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display) : display_(display) {
    XSync(display_, False);
    g_trapped = display_;
    g_error = 0;
    g_previous = XSetErrorHandler(trap_errors);
  }
  ~ErrorTrap() { restore(); }
  unsigned char result() {
    XSync(display_, False);
    unsigned char error = g_error;
    restore();
    return error;
  }

 private:
  void restore() {
    if (g_trapped != display_) return;
    XSetErrorHandler(g_previous);
    g_trapped = nullptr;
    g_previous = nullptr;
  }
  Display* display_;
};

unsigned int x_modifiers(std::uint8_t modifiers) {
  unsigned int mask = 0;
  if (modifiers & kCtrl) mask |= ControlMask;
  if (modifiers & kAlt) mask |= Mod1Mask;
  if (modifiers & kShift) mask |= ShiftMask;
  if (modifiers & kSuper) mask |= Mod4Mask;
  return mask;
}

// The modifier bit that Num Lock sets on this keyboard (usually Mod2).
unsigned int num_lock_mask(Display* display) {
  unsigned int mask = 0;
  KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return Mod2Mask;
  for (int m = 0; m < 8; ++m)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (num_lock && map->modifiermap[m * map->max_keypermod + k] == num_lock) mask = 1u << m;
  XFreeModifiermap(map);
  return mask ? mask : Mod2Mask;
}

}  // namespace

struct X11HotKeys::Impl {
  Display* display = nullptr;
  Window root = 0;
  unsigned int num_lock = Mod2Mask;
  guint watch = 0;
  // What each grabbed key and modifier mask stands for, to name a key event's accelerator.
  std::map<std::pair<unsigned int, unsigned int>, Accelerator> grabbed;
  // Keys whose press matched, by keycode: their release counts whatever modifiers were let go
  // first.
  std::map<unsigned int, Accelerator> down;

  std::array<unsigned int, 4> lock_variants() const {
    return {0u, LockMask, num_lock, LockMask | num_lock};
  }
};

std::expected<std::unique_ptr<X11HotKeys>, std::string> X11HotKeys::create() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::unexpected(std::string("无法连接 X 显示服务器"));
  auto impl = std::make_unique<Impl>();
  impl->display = display;
  impl->root = DefaultRootWindow(display);
  impl->num_lock = num_lock_mask(display);
  auto hotkeys = std::unique_ptr<X11HotKeys>(new X11HotKeys(std::move(impl)));
  GIOChannel* channel = g_io_channel_unix_new(ConnectionNumber(display));
  hotkeys->impl_->watch = g_io_add_watch(
      channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](GIOChannel*, GIOCondition, gpointer self) -> gboolean {
        static_cast<X11HotKeys*>(self)->on_readable();
        return G_SOURCE_CONTINUE;
      },
      hotkeys.get());
  g_io_channel_unref(channel);
  return hotkeys;
}

X11HotKeys::X11HotKeys(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11HotKeys::~X11HotKeys() {
  unregister_all();
  if (impl_->watch) g_source_remove(impl_->watch);
  XCloseDisplay(impl_->display);
}

std::expected<void, std::string> X11HotKeys::grab(const Accelerator& accelerator) {
  auto& d = *impl_;
  KeyCode code = XKeysymToKeycode(d.display, accelerator.keysym);
  if (!code) return std::unexpected(std::string(kNoKeycode));
  unsigned int mask = x_modifiers(accelerator.modifiers);
  ErrorTrap trap(d.display);
  for (unsigned int lock : d.lock_variants())
    XGrabKey(d.display, code, mask | lock, d.root, False, GrabModeAsync, GrabModeAsync);
  if (trap.result() == 0) {
    d.grabbed[{code, mask}] = accelerator;
    return {};
  }
  // Half a grab is no grab: give back the variants that did succeed.
  ErrorTrap cleanup(d.display);
  for (unsigned int lock : d.lock_variants()) XUngrabKey(d.display, code, mask | lock, d.root);
  (void)cleanup.result();
  return std::unexpected(std::string(kGrabConflict));
}

void X11HotKeys::release(const Accelerator& accelerator) {
  auto& d = *impl_;
  KeyCode code = XKeysymToKeycode(d.display, accelerator.keysym);
  if (!code) return;
  unsigned int mask = x_modifiers(accelerator.modifiers);
  d.grabbed.erase({code, mask});
  ErrorTrap trap(d.display);
  for (unsigned int lock : d.lock_variants()) XUngrabKey(d.display, code, mask | lock, d.root);
  (void)trap.result();
}

void X11HotKeys::on_readable() {
  auto& d = *impl_;
  while (XPending(d.display) > 0) {
    XEvent event;
    XNextEvent(d.display, &event);
    if (event.type != KeyPress && event.type != KeyRelease) continue;
    if (event.type == KeyRelease) {
      auto it = d.down.find(event.xkey.keycode);
      if (it == d.down.end()) continue;
      Accelerator accelerator = it->second;
      d.down.erase(it);
      deliver(accelerator, KeyEvent::released);
      continue;
    }
    unsigned int state = event.xkey.state & (ControlMask | Mod1Mask | ShiftMask | Mod4Mask);
    auto it = d.grabbed.find({event.xkey.keycode, state});
    if (it == d.grabbed.end()) continue;
    // A copy: the handler may register the keys again, which rewrites the map.
    Accelerator accelerator = it->second;
    d.down[event.xkey.keycode] = accelerator;
    deliver(accelerator, KeyEvent::pressed);
  }
}

}  // namespace melvo::platform::hotkeys
