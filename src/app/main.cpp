// melvo: the desktop program.
#include <cstdlib>

#include "app/startup.h"
#include "app/window/window_host.h"

int main() {
  // The global hot-keys grab keys on an X display; under Wayland that is XWayland, so the window
  // lives there too.
  ::setenv("GDK_BACKEND", "x11", 1);
  return melvo::app::run_program(&melvo::app::run_window_host);
}
