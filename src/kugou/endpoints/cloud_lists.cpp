#include "kugou/endpoints/cloud_lists.h"

#include "kugou/client.h"
#include "kugou/crypto.h"
#include "kugou/endpoints/paging.h"
#include "kugou/endpoints/track_url.h"
#include "kugou/reply.h"
#include "util/json_args.h"
#include "util/text.h"

namespace melvo::kugou {

namespace {

using nlohmann::json;

struct Session {
  std::string token;
  std::string userid;  // as stored
  std::uint64_t userid_number = 0;
  bool signed_in() const { return !token.empty() && userid_number != 0; }
};

Session read_session(const KugouClient& client) {
  Credentials credentials = client.read_credentials();
  Session s;
  s.userid_number = user_id_number(credentials.userid);
  s.token = std::move(credentials.token);
  s.userid = std::move(credentials.userid);
  return s;
}

KugouRequest cloud_post(const KugouClient& client, std::string path, bool routed) {
  KugouRequest request;
  request.method = HttpMethod::post;
  request.base = HostRole::gateway;
  request.path = std::move(path);
  if (routed) request.extra_headers = {{"x-router", client.config().backend(Backend::cloud_list)}};
  return request;
}

// The query of the two edits that say when and where they were made.
Params edit_params(const Session& s, const std::string& clienttime) {
  return {{"last_time", clienttime},
          {"last_area", "gztx"},
          {"userid", std::to_string(s.userid_number)},
          {"token", s.token}};
}

}  // namespace

std::expected<json, std::string> get_user_playlists(KugouClient& client, std::uint32_t page,
                                                    std::uint32_t pagesize) {
  const Session s = read_session(client);
  if (!s.signed_in()) return std::unexpected(std::string(kSignInFirst));
  KugouRequest request = cloud_post(client, "/v7/get_all_list", true);
  request.params = {{"plat", "1"}, {"userid", std::to_string(s.userid_number)}, {"token", s.token}};
  request.body = json{
      {"userid", s.userid_number}, {"token", s.token},
      {"total_ver", 979},          {"type", 2},
      {"page", page_number(page)}, {"pagesize", page_size(pagesize, kMaxUserPlaylistsPageSize)},
  };
  return request_json(std::move(request), client);
}

std::expected<json, std::string> get_user_playlist_tracks(KugouClient& client, std::int64_t listid,
                                                          std::uint32_t page,
                                                          std::uint32_t pagesize) {
  const Session s = read_session(client);
  KugouRequest request = cloud_post(client, "/v4/get_list_all_file_v3", true);
  request.body = json{
      {"listid", listid},
      {"userid", s.userid},  // the stored text, as a string
      {"type", 0},
      {"page", page_number(page)},
      {"pagesize", page_size(pagesize, kMaxPlaylistTracksPageSize)},
      {"area_code", 1},
      {"allplatform", 1},
      {"show_cover", 1},
      {"token", s.token},
  };
  return request_json(std::move(request), client);
}

std::expected<json, std::string> favorite_song(KugouClient& client, std::int64_t listid,
                                               const FavoriteSong& song) {
  const Session s = read_session(client);
  if (!s.signed_in()) return std::unexpected(std::string(kSignInToFavorite));
  const std::string clienttime = std::to_string(unix_time_secs());
  KugouRequest request = cloud_post(client, "/cloudlist.service/v6/add_song", false);
  request.params = edit_params(s, clienttime);
  json entry{
      {"number", 1},
      {"name", song.singer + " - " + song.name},
      {"hash", song.hash},
      {"size", 0},
      {"sort", 0},
      {"timelen", 0},
      {"bitrate", 0},
      {"album_id", album_number(song.album_id)},
      {"mixsongid", song.album_audio_id.value_or(0)},
  };
  request.body = json{
      {"userid", s.userid_number},
      {"token", s.token},
      {"listid", listid},
      {"list_ver", 0},
      {"type", 0},
      {"slow_upload", 1},
      {"scene", "false;null"},
      {"data", json::array({std::move(entry)})},
  };
  return request_json(std::move(request), client);
}

std::expected<json, std::string> remove_playlist_song(KugouClient& client, std::int64_t listid,
                                                      std::int64_t fileid) {
  const Session s = read_session(client);
  KugouRequest request = cloud_post(client, "/v4/delete_songs", true);
  request.body = json{
      {"listid", listid},
      {"userid", s.userid_number},
      {"data", json::array({json{{"fileid", fileid}}})},
      {"type", 0},
      {"token", s.token},
      {"list_ver", 0},
  };
  return request_json(std::move(request), client);
}

std::expected<json, std::string> create_or_collect_playlist(KugouClient& client,
                                                            const NewPlaylist& list) {
  const Session s = read_session(client);
  if (!s.signed_in()) return std::unexpected(std::string(kSignInFirst));
  const std::string clienttime = std::to_string(unix_time_secs());
  KugouRequest request = cloud_post(client, "/cloudlist.service/v5/add_list", false);
  if (list.list_type == 0) request.params = edit_params(s, clienttime);
  request.body = json{
      {"userid", s.userid_number},
      {"token", s.token},
      {"total_ver", 0},
      {"name", std::string(util::trim_unicode_whitespace(list.name))},
      {"type", list.list_type},
      {"source", 1},
      {"is_pri", 0},
      {"list_create_userid", list.create_userid.value_or(s.userid_number)},
      {"list_create_listid", list.create_listid.value_or(0)},
      {"list_create_gid", list.create_gid.value_or("")},
      {"from_shupinmv", 0},
  };
  return request_json(std::move(request), client);
}

std::expected<json, std::string> delete_playlist(KugouClient& client, std::int64_t listid) {
  const Session s = read_session(client);
  if (!s.signed_in()) return std::unexpected(std::string(kSignInFirst));
  const std::string clienttime = std::to_string(unix_time_secs());
  const ServiceConfig& config = client.config();

  auto payload = encrypt_register_payload(
      util::dump_json(json{{"listid", listid}, {"total_ver", 0}, {"type", 1}}), client.random());
  if (!payload) return std::unexpected(payload.error());
  const auto& [ciphertext, random_key] = *payload;
  auto key_block = rsa_encrypt_pkcs1(
      config.public_key_pem,
      util::dump_json(json{{"aes", random_key}, {"uid", s.userid_number}, {"token", s.token}}),
      client.random());
  if (!key_block) return std::unexpected(key_block.error());

  KugouRequest request = cloud_post(client, "/v2/delete_list", true);
  request.params = {
      {"clienttime", clienttime},   {"key", hash_app_key(config, clienttime)},
      {"last_area", "gztx"},        {"last_time", clienttime},
      {"p", std::move(*key_block)},
  };
  request.body = ciphertext;
  // Not request_json: the reply is encrypted, and no cache or session rule applies to it.
  auto reply = send_request(std::move(request), client);
  if (!reply) return std::unexpected(reply.error());

  auto plain = decrypt_register_reply(*reply, random_key);
  const std::string& text = plain ? *plain : *reply;
  json value = json::parse(text, nullptr, false);
  if (!value.is_discarded()) return value;
  // Decrypted but not JSON: the service's own short answer, kept for the page. Neither decrypted
  // nor JSON: something else answered, and success cannot be claimed.
  if (!plain) return std::unexpected(std::string(kDeleteReplyUnreadable));
  return json{{"raw", util::lossy_utf8(text)}, {"status", 1}};
}

}  // namespace melvo::kugou
