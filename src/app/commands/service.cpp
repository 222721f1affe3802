/*
 * Answers searches, search suggestions and lyric requests through the shared client in ctx.state.
 * The arguments are read one after another and the first bad one ends the command before the
 * client is used. Only the full search takes over the search slot; suggestions and lyrics leave a
 * running search alone.
 */
#include "app/commands/commands.h"
#include "kugou/client.h"
#include "kugou/endpoints/lyrics.h"
#include "kugou/endpoints/search.h"
#include "util/json_args.h"

namespace melvo::app::commands {

namespace {

// Arguments are read before the search slot is touched, so a bad call cancels nothing.
CommandResult search(CommandContext& ctx, const json& args) {
  constexpr std::string_view cmd = "search";
  auto keyword = util::required_arg(args, cmd, "keyword", util::read_string);
  if (!keyword) return std::unexpected(keyword.error());
  auto page = util::required_arg(args, cmd, "page", util::read_u32);
  if (!page) return std::unexpected(page.error());
  auto pagesize = util::required_arg(args, cmd, "pagesize", util::read_u32);
  if (!pagesize) return std::unexpected(pagesize.error());
  auto search_type = util::required_arg(args, cmd, "searchType", util::read_string);
  if (!search_type) return std::unexpected(search_type.error());
  auto& client = *ctx.state.client;
  // The handle returned here travels with the request, which ties this search to the slot that the
  // next one takes over.
  auto cancel = kugou::supersede_search(client);
  // No error branch exists for searchType: search_kind turns whatever text came in into a kind.
  return kugou::search(client, kugou::search_kind(*search_type), *keyword, *page, *pagesize,
                       std::move(cancel));
}

CommandResult search_suggest(CommandContext& ctx, const json& args) {
  auto keyword = util::required_arg(args, "search_suggest", "keyword", util::read_string);
  if (!keyword) return std::unexpected(keyword.error());
  return kugou::search_suggest(*ctx.state.client, *keyword);
}

CommandResult get_lyric(CommandContext& ctx, const json& args) {
  constexpr std::string_view cmd = "get_lyric";
  auto hash = util::required_arg(args, cmd, "hash", util::read_string);
  if (!hash) return std::unexpected(hash.error());
  auto duration_ms = util::required_arg(args, cmd, "durationMs", util::read_u64);
  if (!duration_ms) return std::unexpected(duration_ms.error());
  // Leaving out an optional argument is fine, but giving it with the wrong type is still an error.
  auto keyword = util::optional_arg(args, cmd, "keyword", util::read_string);
  if (!keyword) return std::unexpected(keyword.error());
  auto album_audio_id = util::optional_arg(args, cmd, "albumAudioId", util::read_i64);
  if (!album_audio_id) return std::unexpected(album_audio_id.error());
  // A missing keyword becomes an empty string and a missing albumAudioId becomes 0, so get_lyric
  // receives plain values and cannot tell these from arguments given that way.
  auto lyric = kugou::get_lyric(*ctx.state.client, *hash, *duration_ms, keyword->value_or(""),
                                album_audio_id->value_or(0));
  if (!lyric) return std::unexpected(lyric.error());
  // Wrapped by hand, unlike the two searches, whose results are returned as they come.
  return ordered_json(std::move(*lyric));
}

}  // namespace

std::vector<NamedCommand> service_commands() {
  return {
      {"search", search},
      {"search_suggest", search_suggest},
      {"get_lyric", get_lyric},
  };
}

}  // namespace melvo::app::commands
