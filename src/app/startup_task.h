#pragma once
// The start-up task: what the setup step starts once per process, after the main window exists,
// on the task pool. In a fixed order it brings back what the last run left in the store and wires
// the player to the platform: the output device, the stored login session (refreshed at the
// service, with the profile request and the day's VIP claim), the device registration of a fresh
// installation, the playback snapshot (restored paused at its position), the toast sink, the
// engine's end and failure events, the media keys, and finally the player's event loop, the 6 s
// snapshot autosave and the watch that follows the position and catches a stalled stream. The
// page can be used while it runs; nothing it does fails towards anyone: failures are dropped or
// only logged.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "audio/events.h"
#include "runtime/cancellation.h"

namespace melvo::platform {
class Shell;
}
namespace melvo::player {
class PlayerCoordinator;
}
namespace melvo::storage {
class Database;
}

namespace melvo::app {

// The player's background tasks as the start-up task left them. The program drops this (the tasks
// live as long as the process); tests use it to end them.
class PlayerTasks {
 public:
  PlayerTasks();

  // Runs `task` on the task pool with the stop token, counted until it returns.
  void spawn(std::function<void(const runtime::CancellationToken& stop)> task);
  // Cancels the stop token: the autosave and the watch end at their next wait.
  void stop_autosave();
  // Also closes both channels: the event loop ends once it has drained them.
  void stop();
  // Blocks until every spawned task has returned; false on timeout.
  bool wait_stopped(std::chrono::milliseconds timeout) const;

  std::shared_ptr<audio::MediaKeyChannel> keys;
  std::shared_ptr<audio::EngineEventChannel> events;

 private:
  struct Running;
  runtime::CancellationToken stop_autosave_;
  std::shared_ptr<Running> running_;
};

// Runs the steps on the calling worker and returns once the player's tasks are spawned.
// `dfid` is the stored device fingerprint as start-up read it (empty when none). `shell` must
// outlive the process's tasks: it carries the toasts.
PlayerTasks run_startup_task(platform::Shell& shell, std::string dfid, AppState state);

// The snapshot restore step: the saved queue, current track, position, volume and mode, paused
// (nothing is loaded; `play` starts the track at the position). Skipped when playback was started
// meanwhile, so a start the user made while the earlier steps ran keeps its queue and position.
// True when a saved row was restored.
bool restore_playback_snapshot(player::PlayerCoordinator& player, storage::Database& db);

}  // namespace melvo::app
