/*
 * Keeps one process-wide hook and calls a copy of it outside the lock, so a hook may take long or
 * set another without deadlock.
 */
#include "app/snapshot_hook.h"

#include <mutex>

namespace melvo::app {

namespace {

std::mutex g_hook_mutex;
SaveSnapshotHook g_hook;  // guarded by g_hook_mutex

}  // namespace

void set_save_snapshot_hook(SaveSnapshotHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

void run_save_snapshot_hook(AppState& state) {
  SaveSnapshotHook hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  if (hook) hook(state);
}

}  // namespace melvo::app
