#pragma once
// For tests of code that lives on the GLib main loop (D-Bus objects, X event watches): turns the
// default main context until `done` holds or the bound passes.
#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

namespace melvo::test {

inline bool run_main_loop_until(const std::function<bool()>& done,
                                std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace melvo::test
