#pragma once
// What the page asks of the player beyond the coordinator's own operations: seeking, the fade
// switch, queue edits, starting a chosen track or queue, and the quality choice. Plain functions
// over the one coordinator, called by the IPC adapters (app/commands/player.cpp) on worker
// threads; each failure is the text the page shows.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "player/coordinator.h"
#include "player/track.h"

namespace melvo::player {

// Seeks the loaded track; before anything is loaded, the position waits for the next start.
std::expected<void, std::string> seek(PlayerCoordinator& player, std::uint64_t position_ms);

// Switches fades and stores the switch as `fade_enabled`.
std::expected<void, std::string> set_fade_enabled(PlayerCoordinator& player, bool enabled);

// Queue edits: the queue changes under its lock (rebuilding its shuffle order when the edit
// changed it), then the snapshot is saved whatever happened. An index out of range changes nothing.
void insert_next_queue(PlayerCoordinator& player, Track track);
void remove_from_queue(PlayerCoordinator& player, std::uint64_t index);
void move_queue_item(PlayerCoordinator& player, std::uint64_t from, std::uint64_t to);
// Empties the queue and pauses, stopping a start under way; nothing counts as loaded afterwards.
void clear_queue(PlayerCoordinator& player);

// The page's three choices of what to play. Each edits the queue and supersedes the start in
// progress in one step; of several racing, the latest `arrival` plays and the queue names it (an
// earlier one that comes last does nothing and answers success).
// Plays `track`: the queue's entry with the same hash (in any letter case) when there is one,
// else a new entry right after the current one.
std::expected<void, std::string> play_song(PlayerCoordinator& player, Track track,
                                           Arrival arrival = 0);
// Plays the queue's entry at `index` (an index out of range restarts the current one);
// "无效的队列索引" when there is none.
std::expected<void, std::string> play_queue_index(PlayerCoordinator& player, std::uint64_t index,
                                                  Arrival arrival = 0);
// Replaces the queue and plays from `start`, or from the queue's own start; an empty queue is no
// error.
std::expected<void, std::string> set_queue(PlayerCoordinator& player, std::vector<Track> tracks,
                                           std::optional<std::uint64_t> start, Arrival arrival = 0);
// "128", "320" or "flac" (anything else counts as "320"), stored as `audio_quality`; a loaded
// track whose quality changed restarts where it stood, playing or not as it was.
std::expected<void, std::string> set_quality(PlayerCoordinator& player, std::string_view quality);

}  // namespace melvo::player
