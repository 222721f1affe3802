#pragma once
// The player's two long-lived tasks, spawned once by the start-up task after the snapshot restore.
//
// The event loop turns media-key presses and the end or failure of the playing stream into
// coordinator operations, one message at a time. At the end of a track it advances the queue by
// the play mode; when a stream breaks it tries, in this order, an untried backup URL of the track,
// one re-authorised restart at the last known position, and a skip, with a breaker after five
// failures in a row. An event that belongs to a stream replaced meanwhile (by a start or a backup
// reload) is dropped, so the loop never advances, reloads or seeks a track it was not about.
//
// The autosave stores the snapshot every 6 s while the engine plays, so a crash loses at most a
// few seconds of position. The watch follows the position every second and catches a stream that
// plays without moving.
//
// Threads: both block the worker they run on (runtime::task_pool()) for the life of the process.
// They keep no state of their own; everything lives in the coordinator and takes its own locks.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "audio/events.h"
#include "runtime/cancellation.h"

namespace melvo::player {

class PlayerCoordinator;

inline constexpr std::string_view kLoopBreakerTripped =
    "连续 5 首歌曲播放失败，已触发熔断停止自动切歌";
// The text a stream is failed with when it ends well before its known length: a body cut short
// by the network reaches the player as an end, and playing on from there is a recovery, not an
// advance.
inline constexpr std::string_view kEndedEarly = "音频流未播放到结尾即已结束";
// How far before its known length a stream may end and still count as played through: lengths
// estimated from a bitrate are not exact.
inline constexpr std::chrono::milliseconds kEarlyEndSlack{3000};
inline constexpr std::chrono::seconds kAutosavePeriod{6};
inline constexpr std::chrono::seconds kWatchPeriod{1};
// A stream that reads as playing (not buffering) while its position stays put this long has
// stalled silently.
inline constexpr std::chrono::seconds kStallLimit{10};

// Runs until both channels are closed and drained. Waits on both at once; at each wait the two
// are polled in a random order, so neither can starve the other.
void run_player_event_loop(std::shared_ptr<audio::MediaKeyChannel> keys,
                           std::shared_ptr<audio::EngineEventChannel> events,
                           std::shared_ptr<PlayerCoordinator> player);

// Ticks every kWatchPeriod on the engine's clock while the program runs. While the engine plays
// it keeps the player's position current (where a recovery resumes). A stream that plays, not
// buffering and with no start under way, but whose position has not moved for kStallLimit is
// reported as broken, after a WARN saying where the pipeline stood; the event loop then recovers
// it like any other break. Runs until `stop` is cancelled.
void run_playback_watch(std::shared_ptr<PlayerCoordinator> player,
                        runtime::CancellationToken stop = runtime::CancellationToken());

// Ticks every kAutosavePeriod on the engine's clock, the first tick at once and missed ticks back
// to back; at each tick while the engine plays it stores the position and saves the snapshot.
// Runs until `stop` is cancelled (the program never does).
void run_snapshot_autosave(std::shared_ptr<PlayerCoordinator> player,
                           runtime::CancellationToken stop = runtime::CancellationToken());

}  // namespace melvo::player
