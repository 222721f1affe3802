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
  player.with_queue([](PlayQueue& q) { q.clear(); });
  (void)player.engine().pause();
  player.source_loaded.store(false);
  player.save_snapshot();
}

std::expected<void, std::string> play_song(PlayerCoordinator& player, Track track) {
  player.with_queue([&](PlayQueue& q) {
    const auto& tracks = q.tracks();
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      if (same_hash(tracks[i].hash, track.hash)) {
        q.set_current(i);
        return;
      }
    }
    auto c = q.current();
    std::size_t at = (c && *c < q.size()) ? *c + 1 : q.size();
    q.insert_at(at, track);
    q.set_current(at);
    if (q.mode() == PlayMode::shuffle) q.rebuild_shuffle_order();
  });
  player.consecutive_failures.store(0);
  return player.play_track(std::move(track), 0, true);
}

std::expected<void, std::string> play_queue_index(PlayerCoordinator& player, std::uint64_t index) {
  auto track = player.with_queue([&](PlayQueue& q) {
    if (index < q.size()) q.set_current(index);
    return q.current_track();
  });
  if (!track) return std::unexpected("无效的队列索引");
  player.consecutive_failures.store(0);
  return player.play_track(std::move(*track), 0, true);
}

std::expected<void, std::string> set_queue(PlayerCoordinator& player, std::vector<Track> tracks,
                                           std::optional<std::uint64_t> start) {
  auto track = player.with_queue([&](PlayQueue& q) {
    std::optional<std::size_t> s;
    if (start) s = static_cast<std::size_t>(std::min<std::uint64_t>(*start, SIZE_MAX));
    q.replace(std::move(tracks), s);
    return q.current_track();
  });
  player.consecutive_failures.store(0);
  if (!track) return {};
  return player.play_track(std::move(*track), 0, true);
}

std::expected<void, std::string> set_quality(PlayerCoordinator& player, std::string_view quality) {
  std::string normalised =
      (quality == "128" || quality == "320" || quality == "flac") ? std::string(quality) : "320";
  std::string old = player.exchange_quality(normalised);
  if (auto stored = storage::kv_set(player.db(), "audio_quality", normalised); !stored)
    return std::unexpected(stored.error());
  if (old == normalised || !player.source_loaded.load()) return {};
  auto track = player.with_queue([](PlayQueue& q) { return q.current_track(); });
  if (!track) return {};
  auto status = player.engine().status();
  return player.play_track(std::move(*track), status.position_ms, status.is_playing);
}

}  // namespace melvo::player
