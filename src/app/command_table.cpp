/*
 * Builds the table that maps each command name to its argument keys and its handler. Rows start
 * out on placeholders that answer with an error, then build_table lets the lists from the command
 * rooms replace handlers by name. command_table keeps the finished result for the life of the
 * process. Row order and argument keys are decided here alone, because a NamedCommand carries just
 * a name and a function.
 */
#include "app/command.h"
#include "app/commands/commands.h"
#include "util/json_args.h"

namespace melvo::app {

namespace {

// A command whose room is not built yet answers with this until it is.
template <const std::string_view& Name>
CommandResult not_implemented(CommandContext&, const json&) {
  // Name is a template parameter, so each command gets its own plain function that fits the
  // CommandFn pointer type without captured state. For get_lyric the error text ends in
  // "get_lyric". The string_view is turned into a std::string because the concatenation needs one.
  return std::unexpected("未实现的命令: " + std::string(Name));
}

// For set_theme this defines k_set_theme, holding the text "set_theme", and pending_set_theme,
// pointing at the matching instantiation. The text needs a named variable at namespace scope
// because a string literal cannot be a template argument itself, and a reference parameter needs
// an object with static storage.
#define MELVO_PENDING(name)                    \
  constexpr std::string_view k_##name = #name; \
  constexpr CommandFn pending_##name = &not_implemented<k_##name>;

// A table row that names pending_x compiles only if x is listed here, so a new command needs a
// line in this list as well as a row in build_table, even when its real handler already exists.
MELVO_PENDING(set_theme)
MELVO_PENDING(get_app_settings)
MELVO_PENDING(set_close_behavior)
MELVO_PENDING(close_main_window)
MELVO_PENDING(open_log_folder)
MELVO_PENDING(get_history)
MELVO_PENDING(clear_history)
MELVO_PENDING(get_storage_dir)
MELVO_PENDING(pick_storage_folder)
MELVO_PENDING(set_storage_dir)
MELVO_PENDING(open_storage_folder)
MELVO_PENDING(backup_database_now)
MELVO_PENDING(get_auth_profile)
MELVO_PENDING(get_qr_key)
MELVO_PENDING(check_qr_status)
MELVO_PENDING(send_sms_code)
MELVO_PENDING(login_cellphone)
MELVO_PENDING(login_password)
MELVO_PENDING(logout)
MELVO_PENDING(claim_vip)
MELVO_PENDING(get_vip_detail)
MELVO_PENDING(search)
MELVO_PENDING(search_suggest)
MELVO_PENDING(get_lyric)
MELVO_PENDING(get_artist_songs)
MELVO_PENDING(get_album_songs)
MELVO_PENDING(get_rankings)
MELVO_PENDING(get_ranking_songs)
MELVO_PENDING(get_personal_fm)
MELVO_PENDING(get_daily_recommend)
MELVO_PENDING(get_top_playlists)
MELVO_PENDING(get_playlist_detail)
MELVO_PENDING(get_user_playlists)
MELVO_PENDING(get_user_playlist_tracks)
MELVO_PENDING(favorite_song)
MELVO_PENDING(remove_playlist_song)
MELVO_PENDING(create_or_collect_playlist)
MELVO_PENDING(delete_playlist)
MELVO_PENDING(list_audio_devices)
MELVO_PENDING(set_audio_device)
MELVO_PENDING(get_snapshot)
MELVO_PENDING(pause)
MELVO_PENDING(seek)
MELVO_PENDING(set_volume)
MELVO_PENDING(set_mode)
MELVO_PENDING(set_fade_enabled)
MELVO_PENDING(insert_next_queue)
MELVO_PENDING(remove_from_queue)
MELVO_PENDING(move_queue_item)
MELVO_PENDING(clear_queue)
MELVO_PENDING(get_queue)
MELVO_PENDING(play)
MELVO_PENDING(next_track)
MELVO_PENDING(previous_track)
MELVO_PENDING(set_quality)
MELVO_PENDING(play_song)
MELVO_PENDING(play_queue_index)
MELVO_PENDING(set_queue)
MELVO_PENDING(update_shortcuts)

#undef MELVO_PENDING

// Until the player exists, seek still checks its argument, so a bad call is told what is wrong.
CommandResult seek_pending(CommandContext& ctx, const json& args) {
  // The argument is read before the placeholder runs, so a call with no positionMs gets the
  // argument error rather than the not-implemented one. The value itself is dropped after the
  // check.
  auto position = util::required_arg(args, "seek", "positionMs", util::read_u64);
  if (!position) return std::unexpected(position.error());
  // With a valid position the answer is still an error, the placeholder's text for "seek". This
  // wrapper drops out of use once a room hands in its own "seek", because the row's handler is
  // then overwritten.
  return pending_seek(ctx, args);
}

// Works in two passes: first every row with its placeholder, then the overrides. The overrides
// only change the run pointer, so the order and keys of the rows stay as written, whichever rooms
// have handed in commands.
std::vector<CommandSpec> build_table() {
  // The keys must be spelled as the handlers read them: the get_playlist_detail row says "id"
  // because its handler asks for "id", while get_album_songs says "albumId" in both places. Empty
  // braces mean the command takes no arguments.
  std::vector<CommandSpec> table = {
      {"set_theme", {"theme", "resolvedDark"}, pending_set_theme},
      {"get_app_settings", {}, pending_get_app_settings},
      {"set_close_behavior", {"behavior"}, pending_set_close_behavior},
      {"close_main_window", {}, pending_close_main_window},
      {"open_log_folder", {}, pending_open_log_folder},
      {"get_history", {"limit"}, pending_get_history},
      {"clear_history", {}, pending_clear_history},
      {"get_storage_dir", {}, pending_get_storage_dir},
      {"pick_storage_folder", {}, pending_pick_storage_folder},
      {"set_storage_dir", {"newDir"}, pending_set_storage_dir},
      {"open_storage_folder", {}, pending_open_storage_folder},
      {"backup_database_now", {}, pending_backup_database_now},
      {"get_auth_profile", {}, pending_get_auth_profile},
      {"get_qr_key", {}, pending_get_qr_key},
      {"check_qr_status", {"qrcode"}, pending_check_qr_status},
      {"send_sms_code", {"mobile"}, pending_send_sms_code},
      {"login_cellphone", {"mobile", "code"}, pending_login_cellphone},
      {"login_password", {"username", "password"}, pending_login_password},
      {"logout", {}, pending_logout},
      {"claim_vip", {}, pending_claim_vip},
      {"get_vip_detail", {}, pending_get_vip_detail},
      {"search", {"keyword", "page", "pagesize", "searchType"}, pending_search},
      {"search_suggest", {"keyword"}, pending_search_suggest},
      {"get_lyric", {"hash", "durationMs", "keyword", "albumAudioId"}, pending_get_lyric},
      {"get_artist_songs", {"authorId", "page", "pagesize"}, pending_get_artist_songs},
      {"get_album_songs", {"albumId", "page", "pagesize"}, pending_get_album_songs},
      {"get_rankings", {}, pending_get_rankings},
      {"get_ranking_songs", {"rankId", "page", "pagesize"}, pending_get_ranking_songs},
      {"get_personal_fm", {}, pending_get_personal_fm},
      {"get_daily_recommend", {}, pending_get_daily_recommend},
      {"get_top_playlists", {"page", "pagesize"}, pending_get_top_playlists},
      {"get_playlist_detail", {"id", "page", "pagesize"}, pending_get_playlist_detail},
      {"get_user_playlists", {"page", "pagesize"}, pending_get_user_playlists},
      {"get_user_playlist_tracks",
       {"listid", "page", "pagesize"},
       pending_get_user_playlist_tracks},
      {"favorite_song", {"listid", "track"}, pending_favorite_song},
      {"remove_playlist_song", {"listid", "fileid"}, pending_remove_playlist_song},
      {"create_or_collect_playlist",
       {"name", "listType", "listCreateUserid", "listCreateListid", "listCreateGid"},
       pending_create_or_collect_playlist},
      {"delete_playlist", {"listid"}, pending_delete_playlist},
      {"list_audio_devices", {}, pending_list_audio_devices},
      {"set_audio_device", {"deviceId"}, pending_set_audio_device},
      {"get_snapshot", {}, pending_get_snapshot},
      {"pause", {}, pending_pause},
      {"seek", {"positionMs"}, seek_pending},
      {"set_volume", {"volume"}, pending_set_volume},
      {"set_mode", {"mode"}, pending_set_mode},
      {"set_fade_enabled", {"enabled"}, pending_set_fade_enabled},
      {"insert_next_queue", {"track"}, pending_insert_next_queue},
      {"remove_from_queue", {"index"}, pending_remove_from_queue},
      {"move_queue_item", {"from", "to"}, pending_move_queue_item},
      {"clear_queue", {}, pending_clear_queue},
      {"get_queue", {}, pending_get_queue},
      {"play", {}, pending_play},
      {"next_track", {}, pending_next_track},
      {"previous_track", {}, pending_previous_track},
      {"set_quality", {"quality"}, pending_set_quality},
      {"play_song", {"track"}, pending_play_song},
      {"play_queue_index", {"index"}, pending_play_queue_index},
      {"set_queue", {"tracks", "startIndex"}, pending_set_queue},
      {"update_shortcuts", {"config"}, pending_update_shortcuts},
  };
  // Each adapter file hands in the commands built so far; the rest stay pending.
  for (const auto& room :
       {commands::app_commands(), commands::window_commands(), commands::storage_commands(),
        commands::account_commands(), commands::service_commands(), commands::audio_commands(),
        commands::player_commands(), commands::desktop_commands(), commands::catalogue_commands()}) {
    // The room vectors are temporaries that live until the outer loop ends. That is long enough,
    // since only function pointers are copied out of them. The commands:: qualifier matters for
    // app_commands: the list of the same name directly in melvo::app is a different one and is not
    // merged here.
    for (const auto& command : room) {
      // The match is by exact name. A command whose name has no row is skipped without an error
      // and adds none, so a misspelt name leaves the placeholder answering. If two rooms hand in
      // the same name, the one later in the list above wins.
      for (auto& spec : table)
        if (spec.name == command.name) spec.run = command.run;
    }
  }
  // Rows that no room claimed leave here still pointing at their placeholders, so a pending
  // command is a known name that answers with an error, not an unknown one.
  return table;
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  // The table is built on the first call, and the language makes that initialisation safe when
  // several threads arrive together. It is const afterwards, so it can be read without a lock, and
  // references or pointers to its rows stay valid.
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

}  // namespace melvo::app
