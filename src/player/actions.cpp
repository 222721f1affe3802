#include "player/actions.h"

#include <algorithm>
#include <cstdint>

#include "audio/engine.h"
#include "player/coordinator.h"
#include "storage/settings.h"

namespace melvo::player {

namespace {

// Changes the queue under the lock, then saves whatever happened.
template <class Edit>
void edit_queue(PlayerCoordinator& player, Edit edit) {
  player.with_queue([&](PlayQueue& q) { (void)edit(q); });
  player.save_snapshot();
}

}  // namespace

std::expected<void, std::string> seek(PlayerCoordinator& player, std::uint64_t position_ms) {
  if (!player.source_loaded.load()) {
    player.pending_start_ms.store(position_ms);
    player.position_ms.store(position_ms);
    return {};
  }
  if (auto ok = player.engine().seek(position_ms); !ok) return std::unexpected(ok.error());
  player.position_ms.store(position_ms);
  return {};
}

std::expected<void, std::string> set_fade_enabled(PlayerCoordinator& player, bool enabled) {
  player.fade_enabled.store(enabled);
  return storage::kv_set(player.db(), "fade_enabled", enabled ? "true" : "false");
}

void insert_next_queue(PlayerCoordinator& player, Track track) {
  edit_queue(player, [&](PlayQueue& q) { return q.insert_next(std::move(track)); });
}

void remove_from_queue(PlayerCoordinator& player, std::uint64_t index) {
  edit_queue(player, [&](PlayQueue& q) { return q.remove_at(index); });
}

void move_queue_item(PlayerCoordinator& player, std::uint64_t from, std::uint64_t to) {
  edit_queue(player, [&](PlayQueue& q) { return q.move_item(from, to); });
}

void clear_queue(PlayerCoordinator& player) {
  // A start still under way would play a track that is no longer queued.
  player.cancel_start();
  player.with_queue([](PlayQueue& q) { q.clear(); });
  (void)player.engine().pause();
  player.engine().release_output();
  player.source_loaded.store(false);
  player.save_snapshot();
}

namespace {

// The user's own choice: once it has picked a track, both breakers start counting again.
std::expected<void, std::string> start_chosen(PlayerCoordinator& player, const Pick& pick,
                                              Arrival arrival) {
  auto started = player.start_picked(
      [&](PlayQueue& q) {
        auto track = pick(q);
        if (track) {
          player.consecutive_failures.store(0);
          player.consecutive_play_failures.store(0);
        }
        return track;
      },
      0, true, Play::fresh, arrival);
  return started ? *started : std::expected<void, std::string>{};
}

}  // namespace

std::expected<void, std::string> play_song(PlayerCoordinator& player, Track track,
                                           Arrival arrival) {
  return start_chosen(
      player,
      [&track](PlayQueue& q) -> std::optional<Track> {
        const auto& tracks = q.tracks();
        for (std::size_t i = 0; i < tracks.size(); ++i) {
          if (same_hash(tracks[i].hash, track.hash)) {
            q.set_current(i);
            return track;  // the given copy plays; the queued one stays as it was
          }
        }
        auto c = q.current();
        std::size_t at = (c && *c < q.size()) ? *c + 1 : q.size();
        q.insert_at(at, track);
        q.set_current(at);
        if (q.mode() == PlayMode::shuffle) q.rebuild_shuffle_order();
        return track;
      },
      arrival);
}

std::expected<void, std::string> play_queue_index(PlayerCoordinator& player, std::uint64_t index,
                                                  Arrival arrival) {
  // An index out of range restarts the current entry; without one there is nothing to play.
  bool none = false;
  auto started = start_chosen(
      player,
      [&](PlayQueue& q) {
        if (index < q.size()) q.set_current(index);
        auto track = q.current_track();
        none = !track;
        return track;
      },
      arrival);
  if (none) return std::unexpected("无效的队列索引");
  return started;
}

std::expected<void, std::string> set_queue(PlayerCoordinator& player, std::vector<Track> tracks,
                                           std::optional<std::uint64_t> start, Arrival arrival) {
  player.consecutive_failures.store(0);  // also for an empty list, which starts nothing
  return start_chosen(
      player,
      [&](PlayQueue& q) {
        std::optional<std::size_t> s;
        if (start) s = static_cast<std::size_t>(std::min<std::uint64_t>(*start, SIZE_MAX));
        q.replace(std::move(tracks), s);
        return q.current_track();
      },
      arrival);
}

std::expected<void, std::string> set_quality(PlayerCoordinator& player, std::string_view quality) {
  std::string normalised =
      (quality == "128" || quality == "320" || quality == "flac") ? std::string(quality) : "320";
  std::string old = player.exchange_quality(normalised);
  if (auto stored = storage::kv_set(player.db(), "audio_quality", normalised); !stored)
    return std::unexpected(stored.error());
  if (old == normalised || !player.source_loaded.load()) return {};
  // The same play goes on in the new quality, where it stood, playing or paused as it was.
  auto status = player.engine().status();
  auto started = player.start_picked([](PlayQueue& q) { return q.current_track(); },
                                     status.position_ms, status.is_playing, Play::continued);
  return started ? *started : std::expected<void, std::string>{};
}

}  // namespace melvo::player
