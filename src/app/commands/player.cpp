/*
 * Turns the page's playback requests into calls on the one player in ctx.state. Each command first
 * reads its arguments, then makes a single player call, and answers null, an error text or, for
 * the snapshot and the queue, the JSON the player wrote. Calls that can fail go through null_or;
 * calls that report nothing back always answer null once the arguments are good. The list at the
 * end ties each handler to its command name.
 */
#include "app/commands/commands.h"
#include "player/actions.h"
#include "player/coordinator.h"
#include "player/play_mode.h"
#include "player/track.h"
#include "util/json_args.h"

namespace melvo::app::commands {

namespace {

using player::PlayerCoordinator;
using player::Track;

// Dereferences without a check, so ctx.state.player must be set before these commands run.
PlayerCoordinator& coordinator(CommandContext& ctx) {
  return *ctx.state.player;
}

// Parsing an already written record keeps its field order.
ordered_json record(const std::string& text) {
  // parse throws on malformed text, so this takes only text written by the player's own JSON
  // functions.
  return ordered_json::parse(text);
}

// All or nothing: the first bad item ends the read with its error, so set_queue never gets part of
// a list. An empty array is valid and gives an empty list.
std::expected<std::vector<Track>, std::string> read_tracks(const json& value) {
  if (!value.is_array()) return std::unexpected(util::invalid_type(value, "a sequence"));
  std::vector<Track> tracks;
  tracks.reserve(value.size());
  for (const auto& item : value) {
    auto track = player::read_track(item);
    if (!track) return std::unexpected(track.error());
    tracks.push_back(std::move(*track));
  }
  return tracks;
}

CommandResult get_snapshot(CommandContext& ctx, const json&) {
  return record(player::snapshot_json(coordinator(ctx).build_player_snapshot()));
}

CommandResult pause(CommandContext& ctx, const json&) {
  return null_or(coordinator(ctx).pause_playback());
}

CommandResult seek(CommandContext& ctx, const json& args) {
  auto position = util::required_arg(args, "seek", "positionMs", util::read_u64);
  if (!position) return std::unexpected(position.error());
  return null_or(player::seek(coordinator(ctx), *position));
}

CommandResult set_volume(CommandContext& ctx, const json& args) {
  auto volume = util::required_arg(args, "set_volume", "volume", util::read_f64);
  if (!volume) return std::unexpected(volume.error());
  return null_or(coordinator(ctx).set_player_volume(*volume));
}

CommandResult set_mode(CommandContext& ctx, const json& args) {
  auto mode = util::required_arg(args, "set_mode", "mode", player::read_play_mode);
  if (!mode) return std::unexpected(mode.error());
  // Reports no failure, so the only error here is a mode that read_play_mode refuses.
  coordinator(ctx).set_play_mode(*mode);
  return ordered_json(nullptr);
}

CommandResult set_fade_enabled(CommandContext& ctx, const json& args) {
  auto enabled = util::required_arg(args, "set_fade_enabled", "enabled", util::read_bool);
  if (!enabled) return std::unexpected(enabled.error());
  return null_or(player::set_fade_enabled(coordinator(ctx), *enabled));
}

CommandResult insert_next_queue(CommandContext& ctx, const json& args) {
  auto track = util::required_arg(args, "insert_next_queue", "track", player::read_track);
  if (!track) return std::unexpected(track.error());
  // The track is moved out and must not be used after this call.
  player::insert_next_queue(coordinator(ctx), std::move(*track));
  return ordered_json(nullptr);
}

CommandResult remove_from_queue(CommandContext& ctx, const json& args) {
  auto index = util::required_arg(args, "remove_from_queue", "index", util::read_u64);
  if (!index) return std::unexpected(index.error());
  // Nothing comes back from the call, so the page gets null whatever became of the index; it has
  // to ask get_queue to see the result.
  player::remove_from_queue(coordinator(ctx), *index);
  return ordered_json(nullptr);
}

CommandResult move_queue_item(CommandContext& ctx, const json& args) {
  auto from = util::required_arg(args, "move_queue_item", "from", util::read_u64);
  if (!from) return std::unexpected(from.error());
  // Both positions are read before anything moves, so a bad "to" leaves the queue as it was.
  auto to = util::required_arg(args, "move_queue_item", "to", util::read_u64);
  if (!to) return std::unexpected(to.error());
  player::move_queue_item(coordinator(ctx), *from, *to);
  return ordered_json(nullptr);
}

CommandResult clear_queue(CommandContext& ctx, const json&) {
  player::clear_queue(coordinator(ctx));
  return ordered_json(nullptr);
}

// The queue is written to text inside the with_queue callback, so no reference to it is used after
// the callback returns.
CommandResult get_queue(CommandContext& ctx, const json&) {
  return record(
      coordinator(ctx).with_queue([](player::PlayQueue& q) { return player::queue_json(q); }));
}

// Takes no track and resumes what the player already has; choosing one is the work of play_song,
// play_queue_index and set_queue.
CommandResult play(CommandContext& ctx, const json&) {
  return null_or(coordinator(ctx).resume_playback());
}
CommandResult next_track(CommandContext& ctx, const json&) {
  return null_or(coordinator(ctx).play_next());
}
CommandResult previous_track(CommandContext& ctx, const json&) {
  return null_or(coordinator(ctx).play_previous());
}

CommandResult play_song(CommandContext& ctx, const json& args) {
  auto track = util::required_arg(args, "play_song", "track", player::read_track);
  if (!track) return std::unexpected(track.error());
  // ctx.arrival is passed on by the three commands that choose what to play; next_track and
  // previous_track go without it.
  return null_or(player::play_song(coordinator(ctx), std::move(*track), ctx.arrival));
}

CommandResult play_queue_index(CommandContext& ctx, const json& args) {
  auto index = util::required_arg(args, "play_queue_index", "index", util::read_u64);
  if (!index) return std::unexpected(index.error());
  return null_or(player::play_queue_index(coordinator(ctx), *index, ctx.arrival));
}

CommandResult set_queue(CommandContext& ctx, const json& args) {
  auto tracks = util::required_arg(args, "set_queue", "tracks", read_tracks);
  if (!tracks) return std::unexpected(tracks.error());
  // The result holds an optional inside the expected: a missing startIndex reaches the player as
  // empty, not as 0, while one of the wrong type is an error and leaves the queue untouched.
  auto start = util::optional_arg(args, "set_queue", "startIndex", util::read_u64);
  if (!start) return std::unexpected(start.error());
  return null_or(player::set_queue(coordinator(ctx), std::move(*tracks), *start, ctx.arrival));
}

// Any string passes the reader; whether it is a usable quality is for player::set_quality to say,
// and its error text is the answer.
CommandResult set_quality(CommandContext& ctx, const json& args) {
  auto quality = util::required_arg(args, "set_quality", "quality", util::read_string);
  if (!quality) return std::unexpected(quality.error());
  return null_or(player::set_quality(coordinator(ctx), *quality));
}

}  // namespace

// Handlers with arguments repeat their name in the required_arg and optional_arg calls, so a
// renamed command must be changed in both places.
std::vector<NamedCommand> player_commands() {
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

}  // namespace melvo::app::commands
