#pragma once
// The player's snapshot save, run before each copy of the live database (the data-folder move and
// the manual backup) so the copy carries the current queue and position. The player sets it once
// at start-up; until then the copies simply go without it. Any thread.
#include <functional>

namespace melvo::app { struct AppState; }

namespace melvo::storage {

using SaveSnapshotHook = std::function<void(app::AppState&)>;

void set_save_snapshot_hook(SaveSnapshotHook hook);
// Runs the hook when one is set; its outcome does not matter to the caller.
void run_save_snapshot_hook(app::AppState& state);

}  // namespace melvo::storage
