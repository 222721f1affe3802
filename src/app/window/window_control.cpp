/*
 * Keeps one process-wide, unowned pointer to the registered window host.
 */
#include "app/window/window_control.h"

#include <atomic>

namespace melvo::app::window {

namespace {
std::atomic<WindowControl*> g_control{nullptr};
}

WindowControl* window_control() {
  return g_control.load(std::memory_order_acquire);
}

void set_window_control(WindowControl* control) {
  // Pairs with the acquire load: a thread that reads the pointer sees the object fully built.
  g_control.store(control, std::memory_order_release);
}

}  // namespace melvo::app::window
