#include "app/startup_task.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/quit_path.h"
#include "audio/devices.h"
#include "audio/engine.h"
#include "audio/media_events.h"
#include "kugou/client.h"
#include "kugou/endpoints/device.h"
#include "kugou/endpoints/login.h"
#include "kugou/endpoints/vip.h"
#include "log/log.h"
#include "platform/shell/shell.h"
#include "player/coordinator.h"
#include "player/event_loop.h"
#include "runtime/pool.h"
#include "storage/settings.h"
#include "storage/snapshot.h"

namespace melvo::app {

struct PlayerTasks::Running {
  mutable std::mutex mutex;  // guards count
  mutable std::condition_variable cv;
  int count = 0;
};

PlayerTasks::PlayerTasks()
    : keys(std::make_shared<audio::MediaKeyChannel>()),
      events(std::make_shared<audio::EngineEventChannel>()),
      running_(std::make_shared<Running>()) {}

void PlayerTasks::spawn(std::function<void(const runtime::CancellationToken& stop)> task) {
  {
    std::lock_guard lock(running_->mutex);
    ++running_->count;
  }
  runtime::task_pool().spawn([running = running_, stop = stop_autosave_, task = std::move(task)] {
    task(stop);
    std::lock_guard lock(running->mutex);
    --running->count;
    running->cv.notify_all();
  });
}

void PlayerTasks::stop_autosave() {
  stop_autosave_.cancel();
}

void PlayerTasks::stop() {
  stop_autosave();
  keys->close();
  events->close();
}

bool PlayerTasks::wait_stopped(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(running_->mutex);
  return running_->cv.wait_for(lock, timeout, [&] { return running_->count == 0; });
}

namespace {

using player::PlayerCoordinator;
using player::PlayMode;
using player::PlayQueue;
using player::Track;

// Any start, successful or not, means the user (or the tray, a hot-key, a media key) has begun
// playing since start-up.
bool playback_started(PlayerCoordinator& player) {
  return player.source_loaded.load() || player.load_token().has_value();
}

// The saved queue; empty when the text is not a JSON array of tracks.
std::vector<Track> read_saved_queue(const std::string& text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_array()) return {};
  std::vector<Track> tracks;
  tracks.reserve(value.size());
  for (const auto& item : value) {
    auto track = player::read_track(item);
    if (!track) return {};
    tracks.push_back(std::move(*track));
  }
  return tracks;
}

// The stored session, refreshed at the service, then the profile request and the day's VIP claim.
// Every failure is dropped: the stored session stays in force and the claim is tried next start.
void restore_session(kugou::KugouClient& client, storage::Database& db) {
  std::string token = storage::kv_get_protected(db, "user_token").value_or("");
  std::string id = storage::kv_get(db, "user_id").value_or("");
  std::optional<std::string> t1 = storage::kv_get_protected(db, "user_t1");
  if (token.empty() || id.empty() || id == "0") return;
  client.set_session(std::move(token), std::move(id), std::move(t1));
  (void)kugou::refresh_stored_session(client, db);
  (void)kugou::fetch_user_profile(client);
  (void)kugou::claim_daily_vip(client, db);
}

// A fresh installation gets its device fingerprint; a failure leaves it unset for the next start.
void register_device(kugou::KugouClient& client, storage::Database& db) {
  auto dfid = kugou::register_device(client);
  if (dfid && !dfid->empty()) (void)storage::kv_set(db, "dfid", *dfid);
}

}  // namespace

bool restore_playback_snapshot(PlayerCoordinator& player, storage::Database& db) {
  // Whatever happens here, the snapshot this run saves from now on is the one to keep.
  struct Release {
    PlayerCoordinator& player;
    ~Release() { player.release_snapshot(); }
  } release{player};
  if (playback_started(player)) {
    log::info("启动期间已开始播放，跳过播放断点恢复");
    return false;
  }
  auto row = storage::load_snapshot_row(db);
  if (!row || !*row) return false;
  const storage::SnapshotRow& saved = **row;

  const std::uint64_t position =
      saved.position_ms > 0 ? static_cast<std::uint64_t>(saved.position_ms) : 0;
  const PlayMode mode = player::play_mode_from_text(saved.mode).value_or(PlayMode::sequence);
  std::vector<Track> tracks = read_saved_queue(saved.queue_json);
  std::size_t start = 0;
  if (saved.current_track_hash) {
    auto it = std::find_if(tracks.begin(), tracks.end(), [&](const Track& t) {
      return player::same_hash(t.hash, *saved.current_track_hash);
    });
    if (it != tracks.end()) start = static_cast<std::size_t>(it - tracks.begin());
  }

  // The earlier steps can take seconds (network): a start made meanwhile owns the queue now.
  if (playback_started(player)) {
    log::info("启动期间已开始播放，跳过播放断点恢复");
    return false;
  }
  (void)player.engine().set_volume(std::clamp(saved.volume, 0.0, 1.0));
  auto current = player.with_queue([&](PlayQueue& q) {
    q.set_mode(mode);
    if (mode == PlayMode::shuffle) q.rebuild_shuffle_order();
    if (!tracks.empty()) q.replace(std::move(tracks), start);
    return q.current_track();
  });
  if (current)
    (void)audio::update_smtc_display(player.engine().controls(), current->name, current->singer,
                                     current->cover_url);

  player.pending_start_ms.store(position);
  player.position_ms.store(position);
  log::info("已从 SQLite 恢复播放断点状态 (进度: " + std::to_string(position) +
            "ms, 模式: " + std::string(player::play_mode_text(mode)) + ")");
  return true;
}

PlayerTasks run_startup_task(platform::Shell& shell, std::string dfid, AppState state) {
  PlayerCoordinator& player = *state.player;
  audio::AudioEngine& engine = player.engine();
  storage::Database& db = *state.db;

  // 1. Output device; a failure is logged where it happens and the default device stays.
  if (auto device = storage::kv_get(db, "audio_device_id"); device && !device->empty())
    (void)audio::apply_audio_device(engine, device);

  // 2. Stored session.
  restore_session(*state.client, db);

  // 3. Device registration.
  if (dfid.empty()) register_device(*state.client, db);

  // The earlier steps can take seconds: a quit meanwhile ends the task here, leaving the saved
  // snapshot and the player as they are.
  PlayerTasks tasks;
  if (quit_begun()) return tasks;

  // 4. Snapshot, paused at its position.
  restore_playback_snapshot(player, db);

  // 5. Toasts reach the page from now on.
  player.set_app_handle(
      [&shell](std::string_view message) { shell.emit("player-toast", std::string(message)); });

  // 6. End and failure of the stream; 7. media keys. A binding that fails leaves the keys
  // without effect for this run; its text is dropped.
  engine.bind_player_events(tasks.events);
  (void)audio::bind_media_controls(engine.controls(), tasks.keys);
  player::link_media_controls(state.player);

  // 8. The player's tasks, for the rest of the run.
  auto shared = state.player;
  tasks.spawn(
      [keys = tasks.keys, events = tasks.events, shared](const runtime::CancellationToken&) {
        player::run_player_event_loop(keys, events, shared);
      });
  tasks.spawn([shared](const runtime::CancellationToken& stop) {
    player::run_snapshot_autosave(shared, stop);
  });
  tasks.spawn([shared](const runtime::CancellationToken& stop) {
    player::run_playback_watch(shared, stop);
  });
  return tasks;
}

}  // namespace melvo::app
