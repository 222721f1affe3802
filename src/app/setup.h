#pragma once
// The setup step: what the host runs once, on the main thread, when its event loop is ready and
// the main window exists. It attaches the desktop integration (tray icon, the watcher that rebuilds
// the tray when the desktop's tray host comes back, global hot-keys), gives the window its saved
// place and backdrop, and spawns the start-up task (startup_task.h). It is the last step that can
// end the program: a tray icon that cannot be built fails it.
//
// The desktop pieces come in as hooks, so each host passes what it has: the window host its
// window's placement, the headless host nothing. An empty hook is a step that does nothing.
#include <expected>
#include <functional>
#include <string>

#include "app/app_state.h"

namespace melvo::platform { class Shell; }

namespace melvo::app {

struct SetupHooks {
  // Builds the tray icon; its error fails the setup before anything else happens.
  std::function<std::expected<void, std::string>()> build_tray;
  // Starts the tray host watcher; called at most once per process, with the first setup.
  std::function<void()> watch_tray_host;
  // Loads the stored hot-keys and registers them (failures are logged there, not here).
  std::function<void()> register_hotkeys;
  // Restores the window's saved bounds and applies the backdrop for the stored theme; only
  // called when the host has a window.
  std::function<void(bool dark)> place_window;
  // Where the start-up task runs; the task pool when empty (tests run it themselves).
  std::function<void(std::function<void()>)> spawn;
};

// Main thread. `dfid` is the stored device fingerprint (empty when none).
std::expected<void, std::string> setup_app(platform::Shell& shell, AppState& state,
                                           std::string dfid, const SetupHooks& hooks);

// The shell handed to the first setup, for code that runs outside the shell's callbacks and needs
// to reach the application (the tray host watcher); null before. Set once, never cleared.
platform::Shell* app_handle();

}  // namespace melvo::app
