#pragma once
// PlayerCoordinator: the one player object. It owns the queue, what is playing, the preferred
// quality, the fade flag and the player's counters, and shares the engine, the service client and
// the database. Every start of a track goes through play_track, which supersedes the start in
// progress through the load token.
//
// Threads: every operation may run on any worker. Each lock below is held only to copy a value in
// or out, never across an engine call, a network call, the database or another lock.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "player/play_queue.h"
#include "player/track.h"
#include "runtime/cancellation.h"

namespace melvo::audio {
class AudioEngine;
}
namespace melvo::kugou {
class KugouClient;
}
namespace melvo::storage {
class Database;
}

namespace melvo::player {

struct NowPlaying {
  std::optional<Track> current;
  std::deque<std::string> backup_urls;  // resolved for `current`, not yet tried
  bool resign_tried = false;            // the event loop re-authorised this track once already
};

struct PlayerSnapshot {
  std::optional<Track> current_track;
  bool is_playing = false;
  bool is_buffering = false;
  std::uint64_t position_ms = 0;
  std::uint64_t duration_ms = 0;
  double volume = 1.0;
  PlayMode mode = PlayMode::sequence;
  std::string quality;
  bool fade_enabled = true;
  std::uint64_t queue_count = 0;
  std::optional<std::uint64_t> current_index;
};

// Compact, keys in the snapshot's field order; a volume that is not finite is written as null.
std::string snapshot_json(const PlayerSnapshot& snapshot);
// The queued tracks as a compact JSON array, each in field order.
std::string queue_json(const PlayQueue& queue);

inline constexpr std::string_view kSkipImpossible = "当前曲目无法播放且队列无更多可切换歌曲";
inline constexpr std::string_view kBreakerTripped =
    "已连续 5 首歌曲全部品质重试均失败，已触发熔断停止自动切歌";

// The order in which qualities are tried for a preferred quality.
std::array<std::string, 3> quality_ladder(std::string_view preferred);

class PlayerCoordinator {
 public:
  using ToastSink = std::function<void(std::string_view message)>;
  using RecordPlay = std::function<void(const Track& track)>;

  PlayerCoordinator(std::shared_ptr<audio::AudioEngine> engine,
                    std::shared_ptr<kugou::KugouClient> client,
                    std::shared_ptr<storage::Database> db, std::string quality, bool fade_enabled,
                    SystemTimeSource queue_clock = &std::chrono::system_clock::now);

  // Reads `audio_quality` (absent: "320") and `fade_enabled` (absent or exactly "true": on).
  static std::shared_ptr<PlayerCoordinator> create(std::shared_ptr<audio::AudioEngine> engine,
                                                   std::shared_ptr<kugou::KugouClient> client,
                                                   std::shared_ptr<storage::Database> db);

  // Set once by the start-up task; toasts before that go nowhere.
  void set_app_handle(ToastSink sink);
  void emit_player_toast(std::string_view message);
  // The play-recording task, spawned after every successful start.
  void set_record_play(RecordPlay record);

  std::expected<void, std::string> set_player_volume(double volume);
  PlayerSnapshot build_player_snapshot();
  std::expected<void, std::string> resume_playback();
  std::expected<void, std::string> pause_playback();
  std::expected<void, std::string> play_next();
  std::expected<void, std::string> play_previous();
  void set_play_mode(PlayMode mode);
  // Never reports a failure.
  void save_snapshot();

  // The one start path. A superseded call ends with success and changes nothing.
  std::expected<void, std::string> play_track(Track track, std::uint64_t start_ms, bool autoplay);

  // Runs `f` on the queue under its lock; `f` must not wait or call out.
  template <class F>
  auto with_queue(F&& f) {
    std::lock_guard lock(queue_mutex_);
    return f(queue_);
  }
  NowPlaying now_playing() const;
  template <class F>
  auto with_now_playing(F&& f) {
    std::lock_guard lock(now_playing_mutex_);
    return f(now_playing_);
  }
  std::string quality() const;
  // Stores the new quality; the old one.
  std::string exchange_quality(std::string quality);
  // The token of the start in progress, if any.
  std::optional<runtime::CancellationToken> load_token() const;
  // For work that reloads the current track outside play_track (the event loop's recovery): a
  // fresh load token installed under the same supersede rule as a start, or nothing while a
  // start is running, which then owns the player.
  std::optional<runtime::CancellationToken> claim_load_token();
  bool start_running() const { return starts_running_.load() > 0; }

  audio::AudioEngine& engine() { return *engine_; }
  kugou::KugouClient& client() { return *client_; }
  storage::Database& db() { return *db_; }
  std::shared_ptr<storage::Database> shared_db() const { return db_; }

  std::atomic<std::uint64_t> pending_start_ms{0};
  std::atomic<std::uint64_t> position_ms{0};
  std::atomic<std::uint32_t> consecutive_failures{0};
  std::atomic<bool> source_loaded{false};
  std::atomic<bool> fade_enabled;

 private:
  struct Privileges;
  Privileges query_privileges(const Track& track, const runtime::CancellationToken& token);
  void restore_volume();

  const std::shared_ptr<audio::AudioEngine> engine_;
  const std::shared_ptr<kugou::KugouClient> client_;
  const std::shared_ptr<storage::Database> db_;

  std::mutex queue_mutex_;  // guards queue_
  PlayQueue queue_;
  mutable std::mutex now_playing_mutex_;  // guards now_playing_
  NowPlaying now_playing_;
  mutable std::mutex load_token_mutex_;  // guards load_token_ and the claim of a token
  std::optional<runtime::CancellationToken> load_token_;
  std::atomic<int> starts_running_{0};
  mutable std::mutex app_handle_mutex_;  // guards toast_, record_play_
  ToastSink toast_;
  RecordPlay record_play_;
  mutable std::mutex quality_mutex_;  // guards quality_
  std::string quality_;
};

}  // namespace melvo::player
