/*
 * Turns named calls with JSON arguments into operations on the one player coordinator, and their
 * outcomes into JSON or an error text. Handlers that take arguments read them all before they
 * touch the player, so a bad argument changes nothing. Queue changes run inside with_queue, while
 * engine and storage calls come after it has returned. The calls that choose a track settle the
 * queue's current entry first, then give the track to play_track. player_commands at the end ties
 * the handlers to their names.
 */
#include "player/commands.h"

#include <cmath>

#include "audio/engine.h"
#include "player/coordinator.h"
#include "storage/settings.h"
#include "util/json_args.h"

namespace melvo::player {

namespace {

using app::CommandContext;
using app::CommandResult;
using app::ordered_json;
using nlohmann::json;

// Needs state.player to be set before a command runs; the reference is borrowed, not owned.
PlayerCoordinator& coordinator(CommandContext& ctx) { return *ctx.state.player; }

// Turns an operation's outcome into the call's answer: null, or its error text unchanged.
CommandResult null_or(std::expected<void, std::string> outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return ordered_json(nullptr);
}

// Parsing an already written record keeps its field order.
ordered_json record(const std::string& text) { return ordered_json::parse(text); }

// The first bad element ends the reading with its error, so a list is taken whole or not at all.
// An empty array is valid and gives an empty list.
std::expected<std::vector<Track>, std::string> read_tracks(const json& value) {
  if (!value.is_array()) return std::unexpected(util::invalid_type(value, "a sequence"));
  std::vector<Track> tracks;
  tracks.reserve(value.size());
  for (const auto& item : value) {
    auto track = read_track(item);
    if (!track) return std::unexpected(track.error());
    tracks.push_back(std::move(*track));
  }
  return tracks;
}

// While the engine plays, building the snapshot also refreshes the stored position_ms.
CommandResult get_snapshot(CommandContext& ctx, const json&) {
  return record(snapshot_json(coordinator(ctx).build_player_snapshot()));
}

CommandResult pause(CommandContext& ctx, const json&) { return null_or(coordinator(ctx).pause_playback()); }

CommandResult seek(CommandContext& ctx, const json& args) {
  auto position = util::required_arg(args, "seek", "positionMs", util::read_u64);
  if (!position) return std::unexpected(position.error());
  auto& player = coordinator(ctx);
  // With no stream to move, the position is parked where resume_playback picks it up: a seek to
  // 42000 followed by play starts at 42000, and the snapshot shows 42000 until then.
  if (!player.source_loaded.load()) {
    player.pending_start_ms.store(*position);
    player.position_ms.store(*position);
    return ordered_json(nullptr);
  }
  if (auto ok = player.engine().seek(*position); !ok) return std::unexpected(ok.error());
  // Stored after the engine has accepted the seek, so a refused one leaves the old position.
  player.position_ms.store(*position);
  return ordered_json(nullptr);
}

CommandResult set_volume(CommandContext& ctx, const json& args) {
  auto volume = util::required_arg(args, "set_volume", "volume", util::read_f64);
  if (!volume) return std::unexpected(volume.error());
  // If the engine refuses the volume, its error is the answer and no snapshot is saved.
  return null_or(coordinator(ctx).set_player_volume(*volume));
}

CommandResult set_mode(CommandContext& ctx, const json& args) {
  auto mode = util::required_arg(args, "set_mode", "mode", read_play_mode);
  if (!mode) return std::unexpected(mode.error());
  coordinator(ctx).set_play_mode(*mode);
  return ordered_json(nullptr);
}

CommandResult set_fade_enabled(CommandContext& ctx, const json& args) {
  auto enabled = util::required_arg(args, "set_fade_enabled", "enabled", util::read_bool);
  if (!enabled) return std::unexpected(enabled.error());
  auto& player = coordinator(ctx);
  // The switch applies at once, before it is stored. PlayerCoordinator::create reads the text back
  // at the next run and takes "true" as on.
  player.fade_enabled.store(*enabled);
  return null_or(storage::kv_set(player.db(), "fade_enabled", *enabled ? "true" : "false"));
}

// The queue edits: change under the lock (the queue rebuilds its shuffle order when an edit
// changed it), then save whatever happened.
template <class Edit>
CommandResult edit_queue(PlayerCoordinator& player, Edit edit) {
  player.with_queue([&](PlayQueue& q) { (void)edit(q); });
  // save_snapshot enters with_queue itself, so it is called after the edit has returned and not
  // from inside it. The edit's own result is dropped: an edit that changed nothing still answers
  // null.
  player.save_snapshot();
  return ordered_json(nullptr);
}

CommandResult insert_next_queue(CommandContext& ctx, const json& args) {
  auto track = util::required_arg(args, "insert_next_queue", "track", read_track);
  if (!track) return std::unexpected(track.error());
  // The edit runs before edit_queue returns, so it can capture the local track by reference and
  // move from it.
  return edit_queue(coordinator(ctx), [&](PlayQueue& q) { return q.insert_next(std::move(*track)); });
}

CommandResult remove_from_queue(CommandContext& ctx, const json& args) {
  auto index = util::required_arg(args, "remove_from_queue", "index", util::read_u64);
  if (!index) return std::unexpected(index.error());
  return edit_queue(coordinator(ctx), [&](PlayQueue& q) { return q.remove_at(*index); });
}

CommandResult move_queue_item(CommandContext& ctx, const json& args) {
  auto from = util::required_arg(args, "move_queue_item", "from", util::read_u64);
  if (!from) return std::unexpected(from.error());
  auto to = util::required_arg(args, "move_queue_item", "to", util::read_u64);
  if (!to) return std::unexpected(to.error());
  return edit_queue(coordinator(ctx), [&](PlayQueue& q) { return q.move_item(*from, *to); });
}

CommandResult clear_queue(CommandContext& ctx, const json&) {
  auto& player = coordinator(ctx);
  player.with_queue([](PlayQueue& q) { q.clear(); });
  (void)player.engine().pause();
  // Once this is false, play asks the queue for a track rather than resuming the stream the engine
  // had. It comes before the save, which then doesn't take the old stream's position.
  player.source_loaded.store(false);
  player.save_snapshot();
  return ordered_json(nullptr);
}

CommandResult get_queue(CommandContext& ctx, const json&) {
  // The text is made under the queue's lock and parsed after it is released, which keeps the lock
  // short.
  return record(coordinator(ctx).with_queue([](PlayQueue& q) { return queue_json(q); }));
}

CommandResult play(CommandContext& ctx, const json&) { return null_or(coordinator(ctx).resume_playback()); }
// When nothing is started, the coordinator pauses, and the answer is the outcome of that pause.
CommandResult next_track(CommandContext& ctx, const json&) { return null_or(coordinator(ctx).play_next()); }
CommandResult previous_track(CommandContext& ctx, const json&) {
  return null_or(coordinator(ctx).play_previous());
}

CommandResult play_song(CommandContext& ctx, const json& args) {
  auto track = util::required_arg(args, "play_song", "track", read_track);
  if (!track) return std::unexpected(track.error());
  auto& player = coordinator(ctx);
  player.with_queue([&](PlayQueue& q) {
    const auto& tracks = q.tracks();
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      // The first match wins when a hash is queued twice. It returns early, so neither the list
      // nor the shuffle order changes.
      if (same_hash(tracks[i].hash, track->hash)) {
        q.set_current(i);
        return;
      }
    }
    auto c = q.current();
    // With entry 2 of 5 current, the track goes in at 3; with no valid current entry it goes at
    // the end.
    std::size_t at = (c && *c < q.size()) ? *c + 1 : q.size();
    // Inserts a copy, because the track itself is moved into play_track below.
    q.insert_at(at, *track);
    q.set_current(at);
    if (q.mode() == PlayMode::shuffle) q.rebuild_shuffle_order();
  });
  player.consecutive_failures.store(0);
  return null_or(player.play_track(std::move(*track), 0, true));
}

CommandResult play_queue_index(CommandContext& ctx, const json& args) {
  auto index = util::required_arg(args, "play_queue_index", "index", util::read_u64);
  if (!index) return std::unexpected(index.error());
  auto& player = coordinator(ctx);
  auto track = player.with_queue([&](PlayQueue& q) {
    // An index of 9 in a queue of 3 leaves the current entry as it is, and that one starts again.
    // The error below is for a queue with no current track.
    if (*index < q.size()) q.set_current(*index);
    return q.current_track();
  });
  if (!track) return std::unexpected("无效的队列索引");
  player.consecutive_failures.store(0);
  return null_or(player.play_track(std::move(*track), 0, true));
}

CommandResult set_queue(CommandContext& ctx, const json& args) {
  auto tracks = util::required_arg(args, "set_queue", "tracks", read_tracks);
  if (!tracks) return std::unexpected(tracks.error());
  auto start = util::optional_arg(args, "set_queue", "startIndex", util::read_u64);
  // Two questions are kept apart: start tells whether the argument could be read, *start whether
  // one was given.
  if (!start) return std::unexpected(start.error());
  auto& player = coordinator(ctx);
  auto track = player.with_queue([&](PlayQueue& q) {
    std::optional<std::size_t> s;
    // Clamped before the cast, since a 32-bit size_t would turn 4294967296 into 0 and start at the
    // first track.
    if (*start) s = static_cast<std::size_t>(std::min<std::uint64_t>(**start, SIZE_MAX));
    q.replace(std::move(*tracks), s);
    return q.current_track();
  });
  player.consecutive_failures.store(0);
  // Replacing the queue with an empty list ends here with success; the failure count has been
  // reset by then.
  if (!track) return ordered_json(nullptr);
  return null_or(player.play_track(std::move(*track), 0, true));
}

CommandResult set_quality(CommandContext& ctx, const json& args) {
  auto quality = util::required_arg(args, "set_quality", "quality", util::read_string);
  if (!quality) return std::unexpected(quality.error());
  std::string normalised = (*quality == "128" || *quality == "320" || *quality == "flac") ? *quality : "320";
  auto& player = coordinator(ctx);
  // Swapping returns the old value in one locked step, so two calls at once can't both read the
  // same old value and miss a change.
  std::string old = player.exchange_quality(normalised);
  if (auto stored = storage::kv_set(player.db(), "audio_quality", normalised); !stored)
    return std::unexpected(stored.error());
  if (old == normalised || !player.source_loaded.load()) return ordered_json(nullptr);
  auto track = player.with_queue([](PlayQueue& q) { return q.current_track(); });
  if (!track) return ordered_json(nullptr);
  // Position and play state come from one status, taken just before the restart: a track paused at
  // 61000 comes back at 61000, still paused.
  auto status = player.engine().status();
  return null_or(player.play_track(std::move(*track), status.position_ms, status.is_playing));
}

}  // namespace

// A call finds its handler by the name on the left. Handlers with arguments pass the same text to
// the argument readers, so a rename has to be made in both places.
std::vector<app::NamedCommand> player_commands() {
  return {
      {"get_snapshot", get_snapshot},
      {"pause", pause},
      {"seek", seek},
      {"set_volume", set_volume},
      {"set_mode", set_mode},
      {"set_fade_enabled", set_fade_enabled},
      {"insert_next_queue", insert_next_queue},
      {"remove_from_queue", remove_from_queue},
      {"move_queue_item", move_queue_item},
      {"clear_queue", clear_queue},
      {"get_queue", get_queue},
      {"play", play},
      {"next_track", next_track},
      {"previous_track", previous_track},
      {"set_quality", set_quality},
      {"play_song", play_song},
      {"play_queue_index", play_queue_index},
      {"set_queue", set_queue},
  };
}

}  // namespace melvo::player
