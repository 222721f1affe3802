#include "player/event_loop.h"

#include <optional>
#include <random>
#include <string>
#include <thread>

#include "audio/engine.h"
#include "audio/media_events.h"
#include "kugou/client.h"
#include "log/log.h"
#include "player/coordinator.h"
#include "runtime/interval.h"

namespace melvo::player {

namespace {

using audio::EngineEvent;
using audio::MediaKeyCommand;
using runtime::CancellationToken;

// How often the loop looks whether a start it has to let finish is done.
constexpr std::chrono::milliseconds kStartPoll{45};

// An engine event with what held when it left the engine: the load token then in force and
// whether a start was running. Every start and every backup reload installs a new token, so an
// event whose token is no longer the current one is about a stream that has been replaced.
struct StampedEvent {
  EngineEvent event;
  std::optional<CancellationToken> token;
  bool during_start = false;
};
using StampedChannel = runtime::Channel<StampedEvent>;

bool same_token(const std::optional<CancellationToken>& a,
                const std::optional<CancellationToken>& b) {
  if (!a || !b) return !a && !b;
  return a->same_as(*b);
}

class EventLoop {
 public:
  explicit EventLoop(PlayerCoordinator& player) : player_(player) {}

  void on_key(MediaKeyCommand key) {
    switch (key) {
      case MediaKeyCommand::play:
        (void)player_.resume_playback();
        break;
      case MediaKeyCommand::pause:
        (void)player_.pause_playback();
        break;
      case MediaKeyCommand::next:
        (void)player_.play_next();
        break;
      case MediaKeyCommand::previous:
        (void)player_.play_previous();
        break;
    }
  }

  void on_engine_event(StampedEvent stamped) {
    const bool ended = stamped.event.kind == EngineEvent::Kind::ended;
    const audio::Generation about = stamped.event.generation;
    if (stamped.during_start) {
      // It may be about the stream that start replaces, or about the start's own new stream
      // (one that ends or breaks between its load and the end of the start): let the start
      // finish, then only an event about the stream that is still loaded counts. An end is never
      // lost this way: either it is the loaded stream's, or the start that replaced it plays.
      wait_for_starts();
      if (about != 0 && about != player_.engine().generation()) return;
      if (!ended) {
        auto status = player_.engine().status();
        if (status.is_playing || status.is_loading) return;
      }
    } else if (!same_token(stamped.token, player_.load_token()) || player_.start_running()) {
      return;  // a start or a reload since the event: the stream it is about is gone
    }
    // Nothing loaded (the queue was cleared): nothing to advance or recover.
    if (!player_.source_loaded.load()) return;
    if (!ended) return on_failed(stamped.event.message);
    auto status = player_.engine().status();
    const auto slack = static_cast<std::uint64_t>(kEarlyEndSlack.count());
    if (status.duration_ms > 0 && status.position_ms + slack < status.duration_ms)
      return on_failed(std::string(kEndedEarly));
    on_ended();
  }

 private:
  void wait_for_starts() {
    CancellationToken never;
    while (player_.start_running()) runtime::sleep_for(player_.engine().clock(), kStartPoll, never);
  }

  void on_ended() {
    // It played to its end: the streams are fine again.
    player_.consecutive_play_failures.store(0);
    auto started = player_.start_picked(
        [](PlayQueue& q) -> std::optional<Track> {
          if (q.empty()) return std::nullopt;
          switch (q.mode()) {
            case PlayMode::single:
              return q.current_track();
            case PlayMode::sequence:
              return q.advance(false);
            case PlayMode::loop:
            case PlayMode::shuffle:  // shuffle never ends
              return q.advance(true);
          }
          return std::nullopt;
        },
        0, true);
    if (started) return;
    log::info("顺序播放队列已到达末尾");
    (void)player_.engine().pause();
    player_.save_snapshot();
  }

  void on_failed(const std::string& message) {
    // Where the broken stream stood, when the player can still tell; else the last position
    // the player noted.
    std::uint64_t position = player_.engine().status().position_ms;
    if (position == 0) position = player_.position_ms.load();
    log::warn("检测到媒体流中断 (" + message + ")，尝试在 " + std::to_string(position) +
              "ms 处执行无缝容灾恢复...");
    // Recovery puts back what the listener had: a paused track stays paused, at its place.
    const bool playing = player_.engine().wants_playing();
    enum class Plan { backup, restart, skip };
    for (;;) {
      std::string url;
      std::optional<Track> track;
      const Plan plan = player_.with_now_playing([&](NowPlaying& np) {
        if (!np.backup_urls.empty()) {
          url = std::move(np.backup_urls.front());
          np.backup_urls.pop_front();
          return Plan::backup;
        }
        if (np.resign_tried) return Plan::skip;
        np.resign_tried = true;
        if (!np.current) return Plan::skip;
        track = np.current;
        return Plan::restart;
      });
      switch (plan) {
        case Plan::backup:
          // A backup that fails too leads on to the next step, not straight to a skip.
          if (reload_from_backup(url, position, playing)) return;
          continue;
        case Plan::restart:
          player_.client().set_verify_auth("");
          // A restart that cannot play counts as this track's failure, like a skip.
          if (!player_.play_track(std::move(*track), position, playing, Play::recovered))
            return skip(playing);
          log::info("已通过重新签名换链从断点恢复播放");
          return;
        case Plan::skip:
          return skip(playing);
      }
    }
  }

  // True when the backup plays, or when the player belongs to a start now (nothing left to do).
  bool reload_from_backup(const std::string& url, std::uint64_t position, bool playing) {
    // Under the same supersede rule as a start: a start that begins later cancels this reload,
    // and a start already running owns the player.
    auto token = player_.claim_load_token();
    if (!token) return true;
    auto& engine = player_.engine();
    auto loaded = engine.load(url, &*token, playing);
    if (token->is_cancelled()) return true;  // never seek a newer track
    if (!loaded) return false;
    if (position > 0) (void)engine.seek(position);
    log::info("已无缝切换至备用 backup_url 恢复播放");
    return true;
  }

  void skip(bool playing) {
    const std::uint32_t n = player_.consecutive_play_failures.fetch_add(1) + 1;
    if (n <= 4) {
      (void)player_.start_picked(
          [](PlayQueue& q) -> std::optional<Track> {
            if (q.size() <= 1) return std::nullopt;
            return q.advance(q.mode() != PlayMode::sequence);
          },
          0, playing);
      return;
    }
    log::error(kLoopBreakerTripped);
    player_.emit_player_toast(kLoopBreakerTripped);
    (void)player_.engine().pause();
  }

  PlayerCoordinator& player_;
};

}  // namespace

void run_player_event_loop(std::shared_ptr<audio::MediaKeyChannel> keys,
                           std::shared_ptr<audio::EngineEventChannel> events,
                           std::shared_ptr<PlayerCoordinator> player) {
  // The stamp must be taken when the event leaves the engine, not when the loop, busy with an
  // earlier message, gets to it: this relay does nothing else, so it stamps at once.
  auto stamped = std::make_shared<StampedChannel>();
  std::thread relay([events, stamped, player] {
    CancellationToken never;
    while (auto event = events->receive(never)) {
      // The token first: a start that begins between the two reads then leaves the old token
      // with the flag set (dropped as stale), never its own token with the flag clear.
      auto token = player->load_token();
      bool during_start = player->start_running();
      stamped->send(StampedEvent{std::move(*event), std::move(token), during_start});
    }
    stamped->close();
  });

  auto notifier = std::make_shared<runtime::Notifier>();
  keys->watch(notifier);
  stamped->watch(notifier);
  std::mt19937 random(std::random_device{}());
  std::bernoulli_distribution keys_first;
  CancellationToken never;
  EventLoop loop(*player);
  for (;;) {
    const auto seen = notifier->count();
    std::optional<MediaKeyCommand> key;
    std::optional<StampedEvent> event;
    if (keys_first(random)) {
      key = keys->try_receive();
      if (!key) event = stamped->try_receive();
    } else {
      event = stamped->try_receive();
      if (!event) key = keys->try_receive();
    }
    if (key) {
      loop.on_key(*key);
    } else if (event) {
      loop.on_engine_event(std::move(*event));
    } else if (keys->closed() && stamped->closed()) {
      break;
    } else {
      notifier->wait_past(seen, never);
    }
  }
  keys->unwatch(notifier);
  stamped->unwatch(notifier);
  relay.join();
}

void run_playback_watch(std::shared_ptr<PlayerCoordinator> player,
                        runtime::CancellationToken stop) {
  auto& engine = player->engine();
  auto& clock = engine.clock();
  runtime::Interval interval(clock, kWatchPeriod);
  std::optional<std::uint64_t> last;  // the position last seen moving, of `watched`
  audio::Generation watched = 0;
  runtime::TimePoint moved_at{};
  while (interval.tick(stop)) {
    auto status = engine.status();
    if (!status.is_playing || status.is_loading || !player->source_loaded.load() ||
        player->start_running()) {
      last.reset();
      continue;
    }
    player->position_ms.store(status.position_ms);
    const auto now = clock.now();
    const auto source = engine.generation();
    if (!last || *last != status.position_ms || source != watched) {
      last = status.position_ms;
      watched = source;
      moved_at = now;
      continue;
    }
    const auto still = std::chrono::duration_cast<std::chrono::seconds>(now - moved_at);
    if (still < kStallLimit) continue;
    log::warn("播放停滞: 播放位置 " + std::to_string(status.position_ms) + "ms 已 " +
              std::to_string(still.count()) + " 秒未前进 (" + engine.describe() +
              ")，按媒体流中断处理");
    engine.report_stall("播放停滞");
    last.reset();
  }
}

void run_snapshot_autosave(std::shared_ptr<PlayerCoordinator> player,
                           runtime::CancellationToken stop) {
  runtime::Interval interval(player->engine().clock(), kAutosavePeriod);
  while (interval.tick(stop)) {
    auto status = player->engine().status();
    if (!status.is_playing) continue;
    player->position_ms.store(status.position_ms);
    player->save_snapshot();
  }
}

}  // namespace melvo::player
