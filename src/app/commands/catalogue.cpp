// The catalogue, recommendation and cloud-list commands: arguments read first (a bad call sends
// nothing and touches no session), then the service room's call, whose JSON goes back unchanged.
#include "kugou/endpoints/catalogue.h"

#include "app/commands/commands.h"
#include "kugou/client.h"
#include "kugou/endpoints/cloud_lists.h"
#include "kugou/endpoints/recommend.h"
#include "player/track.h"
#include "util/json_args.h"

namespace melvo::app::commands {

namespace {

// The client pointer must be set before any command here runs, because it is dereferenced without
// a check.
kugou::KugouClient& client(CommandContext& ctx) {
  return *ctx.state.client;
}

// Both numbers go to the service call as the page sent them: no default is filled in and no upper
// limit is applied here.
struct Paging {
  std::uint32_t page = 0;
  std::uint32_t pagesize = 0;
};

// The command name is passed in because the argument readers take it along with the key. Page is
// read before pagesize, so when both are bad the error is about page.
std::expected<Paging, std::string> read_paging(const json& args, std::string_view cmd) {
  auto page = util::required_arg(args, cmd, "page", util::read_u32);
  if (!page) return std::unexpected(page.error());
  auto pagesize = util::required_arg(args, cmd, "pagesize", util::read_u32);
  if (!pagesize) return std::unexpected(pagesize.error());
  return Paging{*page, *pagesize};
}

// A text id and the paging, as the three song-list commands take them.
template <auto Call>
CommandResult paged_by_text(CommandContext& ctx, const json& args, std::string_view cmd,
                            std::string_view id_key) {
  // Call is a template argument, so each command below names its service function at compile time
  // and shares this body. The id is read first: get_album_songs called with neither albumId nor
  // page reports albumId. The key is a parameter because the commands name their id differently.
  auto id = util::required_arg(args, cmd, id_key, util::read_string);
  if (!id) return std::unexpected(id.error());
  auto paging = read_paging(args, cmd);
  if (!paging) return std::unexpected(paging.error());
  // Call must accept the client, a text id and two 32-bit numbers in this order. A service
  // function with another kind of id cannot go through this helper.
  return Call(client(ctx), *id, paging->page, paging->pagesize);
}

CommandResult get_artist_songs(CommandContext& ctx, const json& args) {
  return paged_by_text<kugou::get_artist_songs>(ctx, args, "get_artist_songs", "authorId");
}

CommandResult get_album_songs(CommandContext& ctx, const json& args) {
  return paged_by_text<kugou::get_album_songs>(ctx, args, "get_album_songs", "albumId");
}

CommandResult get_rankings(CommandContext& ctx, const json&) {
  return kugou::get_rankings(client(ctx));
}

CommandResult get_ranking_songs(CommandContext& ctx, const json& args) {
  // The ranking id is read as text, so a page that sends rankId as a JSON number does not match
  // what the reader is asked for.
  return paged_by_text<kugou::get_ranking_songs>(ctx, args, "get_ranking_songs", "rankId");
}

CommandResult get_personal_fm(CommandContext& ctx, const json&) {
  return kugou::get_personal_fm(client(ctx));
}

CommandResult get_daily_recommend(CommandContext& ctx, const json&) {
  return kugou::get_daily_recommend(client(ctx));
}

CommandResult get_top_playlists(CommandContext& ctx, const json& args) {
  // There is no id to read here, so the paging helper is used directly instead of paged_by_text.
  auto paging = read_paging(args, "get_top_playlists");
  if (!paging) return std::unexpected(paging.error());
  return kugou::get_top_playlists(client(ctx), paging->page, paging->pagesize);
}

CommandResult get_playlist_detail(CommandContext& ctx, const json& args) {
  // The playlist id here is text, unlike the signed 64-bit listid that the cloud-list commands
  // below take. The two are not interchangeable.
  return paged_by_text<kugou::get_playlist_detail>(ctx, args, "get_playlist_detail", "id");
}

CommandResult get_user_playlists(CommandContext& ctx, const json& args) {
  auto paging = read_paging(args, "get_user_playlists");
  if (!paging) return std::unexpected(paging.error());
  return kugou::get_user_playlists(client(ctx), paging->page, paging->pagesize);
}

CommandResult get_user_playlist_tracks(CommandContext& ctx, const json& args) {
  constexpr std::string_view cmd = "get_user_playlist_tracks";
  // The numeric listid is why this handler repeats the steps of paged_by_text instead of using it.
  // The order is the same, id first and then paging.
  auto listid = util::required_arg(args, cmd, "listid", util::read_i64);
  if (!listid) return std::unexpected(listid.error());
  auto paging = read_paging(args, cmd);
  if (!paging) return std::unexpected(paging.error());
  return kugou::get_user_playlist_tracks(client(ctx), *listid, paging->page, paging->pagesize);
}

CommandResult favorite_song(CommandContext& ctx, const json& args) {
  constexpr std::string_view cmd = "favorite_song";
  auto listid = util::required_arg(args, cmd, "listid", util::read_i64);
  if (!listid) return std::unexpected(listid.error());
  // The player room's own track reader is used, so favorite_song accepts the track shape that
  // reader defines. Changing read_track therefore also changes what this command accepts.
  auto track = util::required_arg(args, cmd, "track", player::read_track);
  if (!track) return std::unexpected(track.error());
  // The strings are moved out of the parsed track, so it must not be read after this line. The
  // values are matched by position, so their order has to follow the declaration of FavoriteSong.
  kugou::FavoriteSong song{std::move(track->hash), std::move(track->name), std::move(track->singer),
                           std::move(track->album_id), track->album_audio_id};
  return kugou::favorite_song(client(ctx), *listid, song);
}

CommandResult remove_playlist_song(CommandContext& ctx, const json& args) {
  constexpr std::string_view cmd = "remove_playlist_song";
  auto listid = util::required_arg(args, cmd, "listid", util::read_i64);
  if (!listid) return std::unexpected(listid.error());
  // Both ids are signed 64-bit numbers, so the compiler would not notice if they were swapped in
  // the call below. The list comes first, then the file.
  auto fileid = util::required_arg(args, cmd, "fileid", util::read_i64);
  if (!fileid) return std::unexpected(fileid.error());
  return kugou::remove_playlist_song(client(ctx), *listid, *fileid);
}

CommandResult create_or_collect_playlist(CommandContext& ctx, const json& args) {
  constexpr std::string_view cmd = "create_or_collect_playlist";
  auto name = util::required_arg(args, cmd, "name", util::read_string);
  if (!name) return std::unexpected(name.error());
  auto list_type = util::required_arg(args, cmd, "listType", util::read_u32);
  if (!list_type) return std::unexpected(list_type.error());
  // Absent and null both mean none.
  auto userid = util::optional_arg(args, cmd, "listCreateUserid", util::read_u64);
  // This tests only whether reading failed. A missing value passes the test, and userid then holds
  // an empty optional, which is handed on as such.
  if (!userid) return std::unexpected(userid.error());
  auto listid = util::optional_arg(args, cmd, "listCreateListid", util::read_i64);
  if (!listid) return std::unexpected(listid.error());
  auto gid = util::optional_arg(args, cmd, "listCreateGid", util::read_string);
  if (!gid) return std::unexpected(gid.error());
  // Here *userid, *listid and *gid are still optionals, so NewPlaylist receives "none" where the
  // page sent nothing. No check ties them to listType: a call with just name and listType gets
  // through, and deciding whether that suffices is left to the service call.
  return kugou::create_or_collect_playlist(
      client(ctx),
      kugou::NewPlaylist{std::move(*name), *list_type, *userid, *listid, std::move(*gid)});
}

CommandResult delete_playlist(CommandContext& ctx, const json& args) {
  auto listid = util::required_arg(args, "delete_playlist", "listid", util::read_i64);
  if (!listid) return std::unexpected(listid.error());
  return kugou::delete_playlist(client(ctx), *listid);
}

}  // namespace

// Adding a handler above has no effect until it is listed here under the name of its table row.
std::vector<NamedCommand> catalogue_commands() {
  return {
      {"get_artist_songs", get_artist_songs},
      {"get_album_songs", get_album_songs},
      {"get_rankings", get_rankings},
      {"get_ranking_songs", get_ranking_songs},
      {"get_personal_fm", get_personal_fm},
      {"get_daily_recommend", get_daily_recommend},
      {"get_top_playlists", get_top_playlists},
      {"get_playlist_detail", get_playlist_detail},
      {"get_user_playlists", get_user_playlists},
      {"get_user_playlist_tracks", get_user_playlist_tracks},
      {"favorite_song", favorite_song},
      {"remove_playlist_song", remove_playlist_song},
      {"create_or_collect_playlist", create_or_collect_playlist},
      {"delete_playlist", delete_playlist},
  };
}

}  // namespace melvo::app::commands
