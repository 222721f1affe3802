#include "app/setup.h"

#include <atomic>

#include "app/quit_path.h"
#include "app/startup_task.h"
#include "runtime/pool.h"
#include "storage/settings.h"

namespace melvo::app {

namespace {

std::atomic<platform::Shell*> APP_HANDLE{nullptr};

}  // namespace

platform::Shell* app_handle() { return APP_HANDLE.load(); }

std::expected<void, std::string> setup_app(platform::Shell& shell, AppState& state,
                                           std::string dfid, const SetupHooks& hooks) {
  // 1. Tray icon: without it the program cannot be reached once its window is closed.
  if (hooks.build_tray) {
    if (auto built = hooks.build_tray(); !built) return std::unexpected(built.error());
  }

  // 2. Application handle, and the watcher that needs it; both once per process.
  platform::Shell* none = nullptr;
  if (APP_HANDLE.compare_exchange_strong(none, &shell) && hooks.watch_tray_host)
    hooks.watch_tray_host();

  // 3. Hot-keys.
  if (hooks.register_hotkeys) hooks.register_hotkeys();

  // 4./5. Theme, then the window's place and backdrop before the page has loaded.
  const bool dark = storage::kv_get(*state.db, "theme") == "dark";
  if (hooks.place_window) hooks.place_window(dark);

  // 6. Start-up task; not waited for. Its task handles are dropped: the player's tasks live as
  // long as the process.
  auto task = [&shell, dfid = std::move(dfid), copy = state] {
    keep_player_tasks(run_startup_task(shell, dfid, copy));
  };
  if (hooks.spawn) hooks.spawn(std::move(task));
  else runtime::task_pool().spawn(std::move(task));
  return {};
}

}  // namespace melvo::app
