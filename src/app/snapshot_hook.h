#pragma once
// The player's snapshot save, run before each copy of the live database (the data-folder move and
// the manual backup) and on every quit path, so the copy carries the current queue and position.
// Start-up sets it once; until then the copies simply go without it. Any thread.
#include <functional>

#include "app/app_state.h"

namespace melvo::app {

using SaveSnapshotHook = std::function<void(AppState&)>;

void set_save_snapshot_hook(SaveSnapshotHook hook);
// Runs the hook when one is set; its outcome does not matter to the caller.
void run_save_snapshot_hook(AppState& state);

}  // namespace melvo::app
