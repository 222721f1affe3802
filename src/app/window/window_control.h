#pragma once
// What the IPC commands and the desktop integration may do to the main window. The window host
// registers itself while its loop runs. apply_backdrop and close_main_window are carried to the
// main loop and waited for, so call them only from a worker; request_quit never waits. With no
// window host (the headless program) there is no window: commands skip the window part.
#include <filesystem>

namespace melvo::app::window {

class WindowControl {
 public:
  virtual ~WindowControl() = default;
  // Gives the live window its dark or light variant; nothing when there is no window.
  virtual void apply_backdrop(bool dark) = 0;
  // The page's close button: saves the bounds, then quits or sleeps in the tray by the stored
  // behaviour. Returns once the window part is done (the quit itself goes on).
  virtual void close_main_window() = 0;
  // The tray's quit item and any other quit path: the bounds (when the window exists), the
  // player's snapshot, QUITTING, then the exit. Only the first request quits. Any thread.
  virtual void request_quit() = 0;
};

// The registered window host, or null.
WindowControl* window_control();
void set_window_control(WindowControl* control);

}  // namespace melvo::app::window
