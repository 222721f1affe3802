/*
 * Fetches the songs of an artist, an album or a ranking, and the list of rankings itself. Each
 * fetch starts from the same cacheable gateway request, adds the query parameters or JSON body its
 * endpoint takes and hands it to request_json, whose reply or error text goes back unchanged. Page
 * numbers and sizes pass through the paging helpers first, with a separate maximum size for each
 * kind of song list.
 */
#include "kugou/endpoints/catalogue.h"

#include "kugou/client.h"
#include "kugou/endpoints/paging.h"
#include "kugou/reply.h"

namespace melvo::kugou {

namespace {

using nlohmann::json;

// The cacheable flag suits reads only, POST ones included; a request that changes something at the
// service must not start here.
KugouRequest cacheable(HttpMethod method, std::string path) {
  KugouRequest request;
  request.method = method;
  request.base = HostRole::gateway;
  request.path = std::move(path);
  request.cacheable = true;
  return request;
}

}  // namespace

std::uint64_t ranking_id(std::string_view rank_id) {
  // "12" and "+12" give 12; empty text, "-1", "12a" or an overflowing number give the fallback
  // ranking instead of an error.
  return unsigned_number(rank_id).value_or(kFallbackRankingId);
}

std::expected<json, std::string> get_artist_songs(KugouClient& client, std::string_view author_id,
                                                  std::uint32_t page, std::uint32_t pagesize) {
  KugouRequest request = cacheable(HttpMethod::get, "/openapi/kmr/v2/audio_group/author");
  request.extra_headers = {{"kg-tid", "36"}};
  // Query values are text, so the adjusted page and size are converted here; the POST bodies below
  // keep them as JSON numbers.
  request.params = {
      {"author_id", std::string(author_id)},
      {"area_code", "all"},
      {"sort", "1"},
      {"page", std::to_string(page_number(page))},
      {"pagesize", std::to_string(page_size(pagesize, kMaxArtistPageSize))},
      {"replace_api_version", "1"},
      {"mvdata_need", "1"},
      {"show_audio_honor", "1"},
      {"show_audio_tag", "1"},
      {"replace_need", "1"},
  };
  return request_json(std::move(request), client);
}

std::expected<json, std::string> get_album_songs(KugouClient& client, std::string_view album_id,
                                                 std::uint32_t page, std::uint32_t pagesize) {
  KugouRequest request = cacheable(HttpMethod::post, "/v1/album_audio/lite");
  request.extra_headers = {{"x-router", client.config().backend(Backend::open_api)},
                           {"kg-tid", "255"}};
  // The album id is passed on as text, unchecked, unlike the ranking id below.
  request.body = json{
      {"album_id", std::string(album_id)},
      {"is_buy", ""},
      {"page", page_number(page)},
      {"pagesize", page_size(pagesize, kMaxAlbumPageSize)},
  };
  return request_json(std::move(request), client);
}

std::expected<json, std::string> get_rankings(KugouClient& client) {
  KugouRequest request = cacheable(HttpMethod::get, "/ocean/v6/rank/list");
  request.params = {{"plat", "2"}, {"withsong", "1"}, {"parentid", "0"}};
  return request_json(std::move(request), client);
}

std::expected<json, std::string> get_ranking_songs(KugouClient& client, std::string_view rank_id,
                                                   std::uint32_t page, std::uint32_t pagesize) {
  KugouRequest request = cacheable(HttpMethod::post, "/openapi/kmr/v2/rank/audio");
  request.extra_headers = {{"kg-tid", "369"}};
  // `rank_id` goes out as a number, which is why the caller's text passes through ranking_id
  // first.
  request.body = json{
      {"area_code", 1},
      {"filter_original_remarks", 1},
      {"page", page_number(page)},
      {"pagesize", page_size(pagesize, kMaxRankingPageSize)},
      {"rank_cid", 0},
      {"rank_id", ranking_id(rank_id)},
      {"show_portrait_mv", 1},
      {"show_type_total", 1},
      {"type", 1},
  };
  return request_json(std::move(request), client);
}

}  // namespace melvo::kugou
