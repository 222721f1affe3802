// melvo: the desktop program.
#include <malloc.h>

#include <cstdlib>

#include "app/startup.h"
#include "app/window/window_host.h"

int main() {
  // Before any thread starts: glibc gives each new thread an arena of its own, up to eight per
  // core, and the free pages each keeps add up (in the tray, about 1.5 MiB of the host's heap over
  // its 16 threads). Two arenas serve this program's few busy threads.
  mallopt(M_ARENA_MAX, 2);
  // The global hot-keys grab keys on an X display; under Wayland that is XWayland, so the window
  // lives there too.
  ::setenv("GDK_BACKEND", "x11", 1);
  return melvo::app::run_program(&melvo::app::run_window_host);
}
