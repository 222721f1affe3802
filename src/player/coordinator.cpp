/*
 * Runs playback over the engine, the queue and the store: it resumes, pauses and skips, builds the
 * snapshot for the page and the row that outlives a run, and winds down at quit. Methods that
 * start a track give start_picked a function that picks it from the queue, while pause and volume
 * go to the engine directly and then save. Flags and positions are atomics; the queue, quality,
 * current play, load token and callbacks have a mutex each. The position comes from the engine
 * when a source is loaded and from pending_start_ms when none is. At quit, shut_down has to come
 * before wait_idle.
 */
#include "player/coordinator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "audio/engine.h"
#include "kugou/client.h"
#include "log/log.h"
#include "runtime/pool.h"
#include "storage/settings.h"
#include "storage/snapshot.h"

namespace melvo::player {

using nlohmann::json;

// Written by hand so that the fields keep this order and the track's own writer can append
// straight into the text.
std::string snapshot_json(const PlayerSnapshot& s) {
  std::string out = "{\"current_track\":";
  if (s.current_track)
    write_track_json(*s.current_track, out);
  else
    out += "null";
  out += ",\"is_playing\":";
  out += s.is_playing ? "true" : "false";
  out += ",\"is_buffering\":";
  out += s.is_buffering ? "true" : "false";
  out += ",\"position_ms\":" + std::to_string(s.position_ms);
  out += ",\"duration_ms\":" + std::to_string(s.duration_ms);
  out += ",\"volume\":";
  // JSON has no form for NaN or infinity, so such a volume becomes null.
  out += std::isfinite(s.volume) ? json(s.volume).dump() : "null";
  out += ",\"mode\":";
  out += json(std::string(play_mode_text(s.mode))).dump();
  out += ",\"quality\":";
  // create() takes the stored quality as it is, and dump() would throw on invalid UTF-8 without
  // the replace handler.
  out += json(s.quality).dump(-1, ' ', false, json::error_handler_t::replace);
  out += ",\"fade_enabled\":";
  out += s.fade_enabled ? "true" : "false";
  out += ",\"queue_count\":" + std::to_string(s.queue_count);
  out += ",\"current_index\":";
  out += s.current_index ? std::to_string(*s.current_index) : "null";
  out += "}";
  return out;
}

// The caller must hold the queue's lock, as save_snapshot does through with_queue. An empty queue
// gives "[]".
std::string queue_json(const PlayQueue& queue) {
  std::string text = "[";
  bool first = true;
  for (const auto& track : queue.tracks()) {
    if (!first) text += ",";
    first = false;
    write_track_json(track, text);
  }
  text += "]";
  return text;
}

// The preferred quality comes first, and a step down goes before a step up: "320" is followed by
// "128", then "flac". Unknown text gets the order of "128".
std::array<std::string, 3> quality_ladder(std::string_view preferred) {
  if (preferred == "320") return {"320", "128", "flac"};
  if (preferred == "flac") return {"flac", "320", "128"};
  return {"128", "320", "flac"};
}

PlayerCoordinator::PlayerCoordinator(std::shared_ptr<audio::AudioEngine> engine,
                                     std::shared_ptr<kugou::KugouClient> client,
                                     std::shared_ptr<storage::Database> db, std::string quality,
                                     bool fade, SystemTimeSource queue_clock)
    : fade_enabled(fade),
      engine_(std::move(engine)),
      client_(std::move(client)),
      db_(std::move(db)),
      queue_(std::move(queue_clock)),
      quality_(std::move(quality)) {}

std::shared_ptr<PlayerCoordinator> PlayerCoordinator::create(
    std::shared_ptr<audio::AudioEngine> engine, std::shared_ptr<kugou::KugouClient> client,
    std::shared_ptr<storage::Database> db) {
  auto quality = storage::kv_get(*db, "audio_quality").value_or("320");
  auto fade = storage::kv_get(*db, "fade_enabled");
  // Fades are on when nothing was stored; a stored value other than exactly "true" turns them off.
  bool fade_on = !fade || *fade == "true";
  return std::make_shared<PlayerCoordinator>(std::move(engine), std::move(client), std::move(db),
                                             std::move(quality), fade_on);
}

void PlayerCoordinator::set_app_handle(ToastSink sink) {
  std::lock_guard lock(app_handle_mutex_);
  toast_ = std::move(sink);
}

void PlayerCoordinator::set_record_play(RecordPlay record) {
  std::lock_guard lock(app_handle_mutex_);
  record_play_ = std::move(record);
}

void PlayerCoordinator::set_start_settled(std::function<void()> settled) {
  std::lock_guard lock(app_handle_mutex_);
  start_settled_ = std::move(settled);
}

void PlayerCoordinator::emit_player_toast(std::string_view message) {
  ToastSink sink;
  {
    std::lock_guard lock(app_handle_mutex_);
    // Copied under the lock and called outside it, so a slow sink blocks no setter, and a sink
    // that calls one can't deadlock.
    sink = toast_;
  }
  if (sink) sink(message);
}

std::expected<void, std::string> PlayerCoordinator::set_player_volume(double volume) {
  // The engine goes first because save_snapshot reads the volume back from its status.
  if (auto ok = engine_->set_volume(volume); !ok) return ok;
  save_snapshot();
  return {};
}

PlayerSnapshot PlayerCoordinator::build_player_snapshot() {
  auto status = engine_->status();
  // When the engine isn't playing, position_ms keeps its last value.
  if (status.is_playing) position_ms.store(status.position_ms);
  PlayerSnapshot s;
  {
    // One lock for the four values, so the index, track and count describe the same queue.
    std::lock_guard lock(queue_mutex_);
    s.current_track = queue_.current_track();
    if (auto c = queue_.current()) s.current_index = *c;
    s.mode = queue_.mode();
    s.queue_count = queue_.size();
  }
  s.quality = quality();
  s.is_playing = status.is_playing;
  s.is_buffering = status.is_loading;
  s.position_ms = source_loaded.load() ? status.position_ms : pending_start_ms.load();
  s.duration_ms = status.duration_ms;
  // Until the engine knows the length, the track's own one in seconds stands in: 215 becomes
  // 215000. The cast comes first so that the product is computed in 64 bits.
  if (s.duration_ms == 0 && s.current_track)
    s.duration_ms = static_cast<std::uint64_t>(s.current_track->duration) * 1000;
  s.volume = status.volume;
  s.fade_enabled = fade_enabled.load();
  return s;
}

void PlayerCoordinator::note_intent(bool playing) {
  intent_playing_.store(playing);
  // The count rises even when the intent is the same as before, so a repeated request can be told
  // from none. The value is stored first, so a reader of the new count finds it there.
  intent_serial_.fetch_add(1);
}

std::expected<void, std::string> PlayerCoordinator::resume_playback() {
  note_intent(true);
  // A live stream just goes on. The two cases below have none, and need a start from the queue's
  // current track.
  if (source_loaded.load() && engine_->has_source()) return engine_->play();
  auto current = [](PlayQueue& q) { return q.current_track(); };
  // A stream that broke and could not be recovered is loaded no more: `play` starts its track
  // again where it stood, rather than answer success and play nothing.
  if (source_loaded.load()) {
    auto started = start_picked(current, position_ms.load(), true, Play::continued);
    return started ? *started : std::expected<void, std::string>{};
  }
  // The pending position stays until the start has the stream there, so the snapshot reads it
  // meanwhile (not 0); a start that fails leaves it for the next `play`.
  auto started = start_picked(current, pending_start_ms.load(), true);
  return started ? *started : std::expected<void, std::string>{};
}

std::expected<void, std::string> PlayerCoordinator::pause_playback() {
  note_intent(false);
  // Read before the pause, so the position is kept even if the engine refuses. A refused pause
  // saves no snapshot.
  position_ms.store(engine_->status().position_ms);
  if (auto ok = engine_->pause(); !ok) return ok;
  save_snapshot();
  return {};
}

std::expected<void, std::string> PlayerCoordinator::play_next() {
  auto started = start_picked(
      [](PlayQueue& q) -> std::optional<Track> {
        if (q.empty()) return std::nullopt;
        return q.advance(true);
      },
      0, true);
  // The outer optional says whether a start was made, the inner value how it went. With none made,
  // as for an empty queue, next pauses; previous just answers success and leaves playback alone.
  if (!started) return pause_playback();
  return *started;
}

std::expected<void, std::string> PlayerCoordinator::play_previous() {
  auto started = start_picked([](PlayQueue& q) { return q.step_back(); }, 0, true);
  return started ? *started : std::expected<void, std::string>{};
}

void PlayerCoordinator::set_play_mode(PlayMode mode) {
  with_queue([&](PlayQueue& q) {
    q.set_mode(mode);
    // Choosing shuffle again while it is on also rebuilds the order.
    if (mode == PlayMode::shuffle) q.rebuild_shuffle_order();
  });
  save_snapshot();
}

void PlayerCoordinator::save_snapshot() {
  if (snapshot_held_.load()) return;  // the last run's snapshot has not been read back yet
  auto status = engine_->status();
  storage::SnapshotRow row;
  row.volume = status.volume;
  std::optional<Track> current;
  bool queue_ok = true;
  with_queue([&](PlayQueue& q) {
    current = q.current_track();
    if (current) row.current_track_hash = current->hash;
    row.mode = std::string(play_mode_text(q.mode()));
    try {
      row.queue_json = queue_json(q);
    } catch (const std::exception&) {
      queue_ok = false;
    }
  });
  // A queue that cannot be written is not saved as empty: this save is skipped instead.
  if (!queue_ok) return;
  // The stream's position belongs to the track it plays. While a start of another track is under
  // way (or was cut short by a quit), the queue names the new track already: it is saved where
  // that start begins it, never at the old track's position.
  bool loaded_is_current = false;
  // If the stream is at 60000 in the old track, the queue names a new one and the pending start is
  // 0, then 0 is saved. The hashes decide, since source_loaded alone can't tell whose stream it
  // is. This lock is taken after the queue's has been released.
  if (source_loaded.load() && current) {
    std::lock_guard lock(now_playing_mutex_);
    loaded_is_current =
        now_playing_.current && same_hash(now_playing_.current->hash, current->hash);
  }
  row.position_ms =
      static_cast<std::int64_t>(loaded_is_current ? status.position_ms : pending_start_ms.load());
  (void)storage::save_snapshot_row(*db_, row);
}

NowPlaying PlayerCoordinator::now_playing() const {
  std::lock_guard lock(now_playing_mutex_);
  return now_playing_;
}

std::string PlayerCoordinator::quality() const {
  std::lock_guard lock(quality_mutex_);
  return quality_;
}

std::string PlayerCoordinator::exchange_quality(std::string quality) {
  std::lock_guard lock(quality_mutex_);
  // The parameter leaves with the old value, which goes back to the caller.
  std::swap(quality, quality_);
  return quality;
}

std::optional<runtime::CancellationToken> PlayerCoordinator::load_token() const {
  std::lock_guard lock(load_token_mutex_);
  return load_token_;
}

std::optional<runtime::CancellationToken> PlayerCoordinator::claim_load_token() {
  std::lock_guard lock(load_token_mutex_);
  // A load claimed here gives way to a start in progress: the caller gets no token and the
  // existing one is left alone. Otherwise the earlier load is cancelled and the new token takes
  // its place under the same lock.
  if (starts_running_.load() > 0) return std::nullopt;
  if (load_token_) load_token_->cancel();
  runtime::CancellationToken token;
  load_token_ = token;
  return token;
}

void PlayerCoordinator::cancel_start() {
  std::lock_guard lock(load_token_mutex_);
  // The cancelled token stays in place until the next one replaces it; with no token there is
  // nothing to do.
  if (load_token_) load_token_->cancel();
}

void PlayerCoordinator::shut_down() {
  {
    std::lock_guard lock(load_token_mutex_);
    // The flag and the cancel share one hold of the mutex, so code that holds it sees both or
    // neither.
    closing_flag_.store(true);
    if (load_token_) load_token_->cancel();
  }
  closing_.cancel();
}

bool PlayerCoordinator::wait_idle(std::chrono::milliseconds timeout) const {
  // Only the quit waits here, once, in real time: a short poll is plainer than a condition.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The counts are tested before the deadline, so a timeout of zero still answers true when
  // nothing is running.
  while (starts_running_.load() > 0 || recordings_running_->load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void link_media_controls(const std::shared_ptr<PlayerCoordinator>& player) {
  // The link is kept by controls that the player's own engine provides; a shared pointer in it
  // would form a cycle and keep the player alive.
  std::weak_ptr<PlayerCoordinator> weak = player;
  audio::PlayerLink link;
  link.position = [weak] {
    auto p = weak.lock();
    if (!p) return std::chrono::microseconds(0);
    std::uint64_t ms =
        p->source_loaded.load() ? p->engine().status().position_ms : p->pending_start_ms.load();
    // Capped at 9223372036854775 ms, so that multiplying by 1000 stays within a signed 64-bit
    // number.
    return std::chrono::microseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
                                         ms, std::numeric_limits<std::int64_t>::max() / 1000)) *
                                     1000);
  };
  link.volume = [weak] {
    auto p = weak.lock();
    return p ? p->engine().volume() : 1.0;
  };
  link.set_volume = [weak](double volume) {
    // Setting the volume also writes a snapshot to storage, so it runs on the pool and the calling
    // thread doesn't wait. The task holds a weak pointer too, and does nothing if the player has
    // gone by then.
    runtime::task_pool().spawn([weak, volume] {
      if (auto p = weak.lock()) (void)p->set_player_volume(volume);
    });
  };
  player->engine().controls().set_player_link(std::move(link));
}

}  // namespace melvo::player
