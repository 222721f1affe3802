/*
 * Fetches recommended music (personal radio, daily songs and top playlists) and the contents of a
 * single playlist. Each call reads the credentials it needs, fills a KugouRequest and passes it to
 * request_json; the small builders at the top set the host and the backend header. Daily songs are
 * cached under a key that carries the service's day and have a second source when the first gives
 * none. A playlist is put together from two requests, of which only the song list is essential.
 * Nothing is kept here between calls.
 */
#include "kugou/endpoints/recommend.h"

#include "kugou/client.h"
#include "kugou/crypto.h"
#include "kugou/endpoints/paging.h"
#include "kugou/reply.h"
#include "kugou/service_day.h"
#include "log/log.h"

namespace melvo::kugou {

namespace {

using nlohmann::json;

KugouRequest gateway_post(std::string path) {
  KugouRequest request;
  request.method = HttpMethod::post;
  request.base = HostRole::gateway;
  request.path = std::move(path);
  return request;
}

// These requests all go to the gateway host, and the x-router value from the configuration tells
// the backends apart. The header list is assigned, not extended, so further headers must be added
// to the returned request.
KugouRequest routed_post(const KugouClient& client, Backend backend, std::string path) {
  KugouRequest request = gateway_post(std::move(path));
  request.extra_headers = {{"x-router", client.config().backend(backend)}};
  return request;
}

// Cacheable for the rest of the service's day: the key holds the day before the request's own
// identity. Without a day (a clock before 1970) nothing is cached.
void cache_for_the_day(KugouRequest& request, const KugouClient& client) {
  auto day = service_day_number(client.clock().wall_now());
  if (!day) return;
  request.cacheable = true;
  // With the date in front, the same request gets a new key when the service's day changes, and
  // yesterday's reply no longer matches. cache_key takes the request as it stands, so callers fill
  // in parameters and body first.
  request.cache_key = service_day_date(*day) + " " + cache_key(request, client.config());
}

// data.song_list, or without that key data.list, is an array with at least one element.
bool has_daily_songs(const json& reply) {
  if (!reply.is_object()) return false;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) return false;
  auto songs = data->find("song_list");
  // "list" counts only when "song_list" is absent. A "song_list" that is null or empty means no
  // songs, even if "list" has some.
  if (songs == data->end()) songs = data->find("list");
  return songs != data->end() && songs->is_array() && !songs->empty();
}

}  // namespace

std::expected<json, std::string> get_personal_fm(KugouClient& client) {
  // Read once, so that the user id and token in the body come from the same reading of the
  // session.
  const Credentials credentials = client.read_credentials();
  const std::uint64_t userid = user_id_number(credentials.userid);
  // One reading of the clock serves both `clienttime` and the hashed `key`; a second reading could
  // differ and leave the two out of step.
  const std::int64_t clienttime = unix_time_millis();
  const ServiceConfig& config = client.config();

  json body{
      {"action", "play"},
      {"appid", config.appid},
      {"area_code", 1},
      {"callerid", 0},
      {"clienttime", clienttime},
      {"clientver", config.clientver},
      {"fakem", config.personal_radio_fakem},
      {"is_overplay", 0},
      {"key", hash_app_key(config, std::to_string(clienttime))},
      {"m_type", 1},
      {"mid", client.mid()},
      {"mode", "normal"},
      {"platform", "ios"},
      {"recommend_source_locked", 0},
      {"remain_songcnt", 0},
      {"song_pool_id", 0},
  };
  // A user id of 0 is left out here, while the other calls in this file that send a user id send
  // it even when it is 0. The token is judged separately, by whether it is empty.
  if (userid != 0) {
    body["kguid"] = userid;
    body["userid"] = userid;
  }
  if (!credentials.token.empty()) body["token"] = credentials.token;

  KugouRequest request = routed_post(client, Backend::personal_radio, "/v2/personal_recommend");
  request.body = std::move(body);
  return request_json(std::move(request), client);
}

std::expected<json, std::string> get_daily_recommend(KugouClient& client) {
  const std::uint64_t userid = user_id_number(client.read_credentials().userid);

  KugouRequest daily = routed_post(client, Backend::daily_recommend, "/everyday_song_recommend");
  daily.params = {{"platform", "android"}};
  daily.body = json{{"platform", "android"}, {"userid", userid}};
  cache_for_the_day(daily, client);
  // A failed request leads to the fall-back like an empty list: its text is dropped.
  auto reply = request_json(std::move(daily), client);
  // A service error reply without songs is not returned either. From here on the caller sees only
  // the outcome of the second request, including its error text.
  if (reply && has_daily_songs(*reply)) return reply;

  log::warn(kDailyFallbackWarning);
  KugouRequest fallback = gateway_post("/youth/v1/song/single_card_recommend");
  fallback.params = {{"card_id", "3001"},   {"area_code", "1"}, {"platform", "ios"},
                     {"module_id", "1"},    {"ver", "v2"},      {"pagesize", "30"},
                     {"clientver", "12500"}};
  fallback.body = json{{"source_mixsong", ""}, {"tagid", ""}, {"u_info", ""}};
  cache_for_the_day(fallback, client);
  return request_json(std::move(fallback), client);
}

std::expected<json, std::string> get_top_playlists(KugouClient& client, std::uint32_t page,
                                                   std::uint32_t pagesize) {
  const std::uint64_t userid = user_id_number(client.read_credentials().userid);
  // Whole seconds as a text, unlike the milliseconds sent as a number by get_personal_fm. The same
  // text goes into the body and the hashed `key`.
  const std::string clienttime = std::to_string(unix_time_secs());
  const ServiceConfig& config = client.config();

  KugouRequest request = routed_post(client, Backend::special_recommend, "/v2/special_recommend");
  request.cacheable = true;
  // `retrun_min` and `return_special_falg` are keys of the request as it is sent, so correcting
  // their spelling would change the request itself.
  request.body = json{
      {"appid", config.appid},
      {"clienttime", clienttime},
      {"clientver", config.clientver},
      {"key", hash_app_key(config, clienttime)},
      {"mid", client.mid()},
      {"module_id", 1},
      {"page", page_number(page)},
      {"pagesize", page_size(pagesize, kMaxTopPlaylistsPageSize)},
      {"platform", "android"},
      {"req_multi", 1},
      {"retrun_min", 5},
      {"return_special_falg", 1},
      {"special_recommend",
       {{"area_code", 1},
        {"category_id", 0},
        {"is_selected", 0},
        {"sort", 1},
        {"ugc", 1},
        {"withrecommend", 1},
        {"withsong", 1},
        {"withtag", 1}}},
      {"userid", userid},
  };
  return request_json(std::move(request), client);
}

// The zero-based index of a page's first song: page 3 with an effective size of 30 starts at (3 -
// 1) * 30 = 60. page_number turns 0 into 1 before the subtraction, which would otherwise wrap, and
// the 64-bit type holds products beyond 32 bits.
std::uint64_t playlist_begin_index(std::uint32_t page, std::uint32_t pagesize) {
  return (static_cast<std::uint64_t>(page_number(page)) - 1) *
         page_size(pagesize, kMaxPlaylistPageSize);
}

std::expected<json, std::string> get_playlist_detail(KugouClient& client, std::string_view id,
                                                     std::uint32_t page, std::uint32_t pagesize) {
  const Credentials credentials = client.read_credentials();
  const std::uint64_t userid = user_id_number(credentials.userid);

  KugouRequest info_request = routed_post(client, Backend::public_songs, "/v3/get_list_info");
  info_request.cacheable = true;
  // json::array makes `data` a list with one object in it, where bare nested braces could be taken
  // by nlohmann for an object.
  info_request.body = json{
      {"data", json::array({json{{"global_collection_id", std::string(id)}}})},
      {"token", credentials.token},
      {"userid", userid},
  };
  // Without its information the list can still be shown: a failure gives null.
  auto info = request_json(std::move(info_request), client);

  KugouRequest songs_request;
  songs_request.method = HttpMethod::get;
  songs_request.base = HostRole::gateway;
  songs_request.path = "/pubsongs/v2/get_other_list_file_nofilt";
  songs_request.cacheable = true;
  // begin_idx and pagesize rest on the same capped size. If only one were capped, consecutive
  // pages would overlap or leave songs out.
  songs_request.params = {
      {"area_code", "1"},
      {"begin_idx", std::to_string(playlist_begin_index(page, pagesize))},
      {"plat", "1"},
      {"type", "1"},
      {"mode", "1"},
      {"personal_switch", "1"},
      {"extend_fields", "abtags,hot_cmt,popularization"},
      {"pagesize", std::to_string(page_size(pagesize, kMaxPlaylistPageSize))},
      {"global_collection_id", std::string(id)},
  };
  auto songs = request_json(std::move(songs_request), client);
  // Unlike the information above, the songs are required: their failure fails the whole call, even
  // when the information has arrived.
  if (!songs) return std::unexpected(songs.error());
  // The `info` key is present either way, so a reader of the result can test it for null.
  return json{{"info", info ? std::move(*info) : json(nullptr)}, {"songs", std::move(*songs)}};
}

}  // namespace melvo::kugou
