/*
 * Carries one started track through a cover lookup, a history write and a cloud report, in that
 * order. The cover found flows into the queue, the media controls and the history entry, while the
 * report does not use it. Each network helper checks what it needs, reads the credentials afresh
 * and passes on the coordinator's closing token. A step that fails yields nothing and the next one
 * still runs.
 */
#include "player/play_recording.h"

#include "audio/engine.h"
#include "audio/media_events.h"
#include "kugou/client.h"
#include "kugou/crypto.h"
#include "kugou/endpoints/track_url.h"
#include "kugou/reply.h"
#include "kugou/request.h"
#include "player/coordinator.h"
#include "storage/history.h"
#include "util/text.h"

namespace melvo::player {

using nlohmann::json;

namespace {

// Points into `j`, so the result is valid only while that value lives unchanged. A key holding
// JSON null still gives a non-null pointer, so callers check the type too.
const json* member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// The search resumes after the inserted text, so a replacement is not scanned again. `from` must
// not be empty, or the search would match at every step without end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

bool lacks_cover(const Track& track) {
  return !track.cover_url || track.cover_url->empty();
}

// Gives nothing for a blank hash, a failed request, a reply without a picture or a URL that
// media_url_allowed rejects; the caller cannot tell these apart.
std::optional<std::string> look_up_cover(const Track& track, kugou::KugouClient& client,
                                         const runtime::CancellationToken& stop) {
  std::string hash(util::trim_unicode_whitespace(track.hash));
  if (hash.empty()) return std::nullopt;
  auto credentials = client.read_credentials();
  const std::uint64_t userid = kugou::user_id_number(credentials.userid);
  // Read once because the body's time and the key derived from it must agree; a second reading
  // could differ by a millisecond.
  const std::int64_t clienttime = kugou::unix_time_millis();
  json body{
      {"appid", "3116"},
      {"clienttime", clienttime},
      {"clientver", "11440"},
      {"data", json::array({json{{"audio_id", 0}, {"hash", hash}}})},
      {"dfid", client.read_dfid()},
      {"key", kugou::hash_app_key(client.config(), std::to_string(clienttime))},
      {"mid", client.mid()},
  };
  // The lookup also works without a session: the token and user id join the body only when
  // present, a user id of 0 counting as none.
  if (!credentials.token.empty()) body["token"] = credentials.token;
  if (userid != 0) body["userid"] = userid;

  kugou::KugouRequest request;
  request.method = kugou::HttpMethod::post;
  request.base = kugou::HostRole::audio_info;
  request.path = "/v1/audio/audio";
  request.extra_headers.emplace_back("x-router",
                                     client.config().backend(kugou::Backend::audio_info));
  request.cacheable = true;
  // The body carries the time and a key made from it, so it never repeats: the hash is what the
  // answer depends on (the session's part goes with the cache at every session change).
  request.cache_key = hash;
  request.body = std::move(body);
  request.cancel = stop;  // the quit does not wait for the network
  auto reply = kugou::request_json(std::move(request), client);
  if (!reply) return std::nullopt;
  auto cover = cover_from_audio_info(*reply);
  if (cover && !kugou::media_url_allowed(*cover, client.config())) return std::nullopt;
  return cover;
}

// Unlike the cover lookup, this needs both a token and a non-zero user id, plus a positive
// album_audio_id; lacking one, it returns before any request.
void upload_play(const Track& track, kugou::KugouClient& client,
                 const runtime::CancellationToken& stop) {
  if (!track.album_audio_id || *track.album_audio_id <= 0) return;
  auto credentials = client.read_credentials();
  const std::uint64_t userid = kugou::user_id_number(credentials.userid);
  if (credentials.token.empty() || userid == 0) return;
  kugou::KugouRequest request;
  request.method = kugou::HttpMethod::post;
  request.base = kugou::HostRole::gateway;
  request.path = "/playhistory/v1/upload_songs";
  request.params = {{"plat", "3"}};
  request.body = json{
      {"songs", json::array({json{{"mxid", *track.album_audio_id},
                                  {"op", 1},
                                  {"ot", kugou::unix_time_secs()},
                                  {"pc", 1}}})},
      {"token", credentials.token},
      {"userid", userid},
  };
  request.cancel = stop;
  (void)kugou::request_json(std::move(request), client);
}

}  // namespace

std::optional<std::string> cover_from_audio_info(const json& reply) {
  const json* data = member(reply, "data");
  if (!data || !data->is_array() || data->empty()) return std::nullopt;
  const json* entry = &(*data)[0];
  // Only one level of nesting is unwrapped: [[{...}]] is read like [{...}], while a third level
  // ends in nothing.
  if (entry->is_array()) {
    if (entry->empty()) return std::nullopt;
    entry = &(*entry)[0];
  }
  if (!entry->is_object()) return std::nullopt;
  const json* picture = nullptr;
  const json* trans = member(*entry, "trans_param");
  // The presence of the key decides, not its value. A union_cover that is null or empty therefore
  // gives no cover, even when album_img holds a good one.
  if (trans && trans->is_object() && trans->contains("union_cover"))
    picture = member(*trans, "union_cover");
  else if (const json* album = member(*entry, "album_img"))
    picture = album;
  else
    picture = member(*entry, "sizable_cover");
  if (!picture || !picture->is_string() || picture->get_ref<const std::string&>().empty())
    return std::nullopt;
  std::string cover = picture->get<std::string>();
  replace_all(cover, "{size}", "100");
  replace_all(cover, "http://", "https://");
  return cover;
}

void record_play_task(const Track& track, PlayerCoordinator& player) {
  kugou::KugouClient& client = player.client();

  std::optional<std::string> cover;
  if (lacks_cover(track)) cover = look_up_cover(track, client, player.closing());
  if (cover) {
    // The request is over by now, so the queue is held only for the fill. Entries that gained a
    // cover meanwhile keep it.
    player.with_queue([&](PlayQueue& q) { q.fill_missing_cover(track.hash, *cover); });
    // A recording finishes after its track may have been replaced: the controls show the
    // newer track then and must keep showing it.
    bool still_playing = player.with_now_playing(
        [&](NowPlaying& np) { return np.current && same_hash(np.current->hash, track.hash); });
    if (still_playing)
      (void)audio::update_smtc_display(player.engine().controls(), track.name, track.singer, cover);
  }

  storage::HistoryEntry entry;
  entry.hash = track.hash;
  entry.name = track.name;
  entry.singer = track.singer;
  entry.album_id = track.album_id;
  entry.album_audio_id = track.album_audio_id;
  entry.duration = track.duration;
  // Without a looked-up cover the entry takes the track's own value, so a failed lookup does not
  // stop the history write.
  entry.cover_url = cover ? cover : track.cover_url;
  (void)storage::upsert_history(player.db(), entry);

  // Comes last so that a slow network cannot delay the local history.
  upload_play(track, client, player.closing());
}

void install_play_recording(const std::shared_ptr<PlayerCoordinator>& player) {
  std::weak_ptr<PlayerCoordinator> weak = player;
  // The coordinator keeps this callback, so capturing a shared pointer would form a cycle and keep
  // it alive for good. The lock inside holds it until the recording ends.
  player->set_record_play([weak](const Track& track) {
    if (auto p = weak.lock()) record_play_task(track, *p);
  });
}

}  // namespace melvo::player
