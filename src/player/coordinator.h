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
#include <chrono>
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

// What a start begins: a new play of a track (recorded in the history), or the same play going
// on (a quality change; a recovery's restart), which keeps its one re-authorised restart and is
// not recorded again. A recovery's restart that cannot play does not skip on by itself: the event
// loop, which counts the tracks that broke, decides.
enum class Play { fresh, continued, recovered };

// The order in which the page's choices (play_song, play_queue_index, set_queue) arrived, as the
// dispatcher numbered them; 0 for starts that come from anywhere else. Of two choices racing to
// start, the later arrival wins even when the earlier one reaches the player last.
using Arrival = std::uint64_t;

// Picks the track to start from the queue, changing the queue as the start requires (the current
// index, an inserted track); nothing to start nothing. Runs under the queue lock: no waits.
using Pick = std::function<std::optional<Track>(PlayQueue&)>;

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
  // Called on the task pool once a fresh start's recording has ended: the start's calls to the
  // service and the database are over, and what they allocated has been freed.
  void set_start_settled(std::function<void()> settled);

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
  std::expected<void, std::string> play_track(Track track, std::uint64_t start_ms, bool autoplay,
                                              Play play = Play::fresh);
  // The same, for a track picked from the queue: the pick (with its queue edit) and the
  // superseding of the start in progress happen in one step, in the order starts are decided,
  // so the queue always names what plays. Nothing when `pick` gave no track; success, changing
  // nothing, when a later `arrival` has started meanwhile.
  std::optional<std::expected<void, std::string>> start_picked(const Pick& pick,
                                                               std::uint64_t start_ms,
                                                               bool autoplay,
                                                               Play play = Play::fresh,
                                                               Arrival arrival = 0);
  // Stops the start in progress, if any; it ends quietly and leaves the player as it stands.
  void cancel_start();

  // For the quit: from now on no start begins, and the start under way and the play recordings
  // (their requests) are cancelled. Any thread; returns at once.
  void shut_down();
  // Blocks until no start and no play recording runs; false when `timeout` passed first.
  bool wait_idle(std::chrono::milliseconds timeout) const;
  // Cancelled by shut_down(); the play recordings' requests carry it.
  const runtime::CancellationToken& closing() const { return closing_; }

  // At start-up, until the saved snapshot has been read back (or playback began first): a save
  // meanwhile would replace the last run's queue with the empty one of this run, so it is skipped.
  void hold_snapshot_until_restored() { snapshot_held_.store(true); }
  // The saved snapshot has been read back, or need not be: saves go to the database again.
  void release_snapshot() { snapshot_held_.store(false); }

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
  // Tracks whose stream broke while playing and that the event loop had to skip, since a track
  // last played to its end or the user chose one: the event loop's breaker. A start that
  // succeeds does not reset it (the next track may break the same way).
  std::atomic<std::uint32_t> consecutive_play_failures{0};
  std::atomic<bool> source_loaded{false};
  std::atomic<bool> fade_enabled;

 private:
  struct Privileges;
  Privileges query_privileges(const Track& track, const runtime::CancellationToken& token);
  std::expected<void, std::string> run_start(Track track, const runtime::CancellationToken& token,
                                             std::uint64_t start_ms, bool autoplay, Play play,
                                             std::uint64_t intent_seen);
  // The next track after one that cannot play, picked under the start lock; nothing when the
  // start was superseded meanwhile (its successor owns the queue) or there is none.
  std::optional<Track> pick_after_failure(const runtime::CancellationToken& token);
  // Notes what the listener asked for last (play or pause), for a start that began before.
  void note_intent(bool playing);

  const std::shared_ptr<audio::AudioEngine> engine_;
  const std::shared_ptr<kugou::KugouClient> client_;
  const std::shared_ptr<storage::Database> db_;

  std::mutex queue_mutex_;  // guards queue_
  PlayQueue queue_;
  mutable std::mutex now_playing_mutex_;  // guards now_playing_
  NowPlaying now_playing_;
  // The start lock: guards load_token_ and newest_arrival_, and is held (with the queue lock
  // inside it) while a start picks its track and supersedes the one before, so starts are
  // decided in one order.
  mutable std::mutex load_token_mutex_;
  std::optional<runtime::CancellationToken> load_token_;
  Arrival newest_arrival_ = 0;
  std::atomic<int> starts_running_{0};
  // The listener's last wish, play or pause, and a count of wishes so a start sees one made
  // after it began.
  std::atomic<std::uint64_t> intent_serial_{0};
  std::atomic<bool> intent_playing_{true};
  // The quit has begun: no start begins any more.
  std::atomic<bool> closing_flag_{false};
  const runtime::CancellationToken closing_;
  // Shared with the recording tasks, which may outlive a coordinator torn down in a test.
  std::shared_ptr<std::atomic<int>> recordings_running_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> snapshot_held_{false};
  mutable std::mutex app_handle_mutex_;  // guards toast_, record_play_, start_settled_
  ToastSink toast_;
  RecordPlay record_play_;
  std::function<void()> start_settled_;
  mutable std::mutex quality_mutex_;  // guards quality_
  std::string quality_;
};

// Lets the desktop's media controls read the position and the volume and set the volume (as
// set_player_volume does, run off their thread). Called once by the start-up task.
void link_media_controls(const std::shared_ptr<PlayerCoordinator>& player);

}  // namespace melvo::player
