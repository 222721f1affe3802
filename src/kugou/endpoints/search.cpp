#include "kugou/endpoints/search.h"

#include <algorithm>

#include "kugou/client.h"
#include "kugou/reply.h"
#include "util/text.h"

namespace melvo::kugou {

namespace {

using nlohmann::json;

KugouRequest gateway_get(const ServiceConfig& config, Backend router, std::string_view path) {
  KugouRequest request;
  request.method = HttpMethod::get;
  request.base = HostRole::gateway;
  request.path = std::string(path);
  request.extra_headers.emplace_back("x-router", config.backend(router));
  request.cacheable = true;
  return request;
}

}  // namespace

SearchKind search_kind(std::string_view search_type) {
  if (search_type == "album") return SearchKind::album;
  if (search_type == "author") return SearchKind::author;
  if (search_type == "special") return SearchKind::special;
  if (search_type == "lyric") return SearchKind::lyric;
  return SearchKind::song;
}

std::string_view search_path(SearchKind kind) {
  switch (kind) {
    case SearchKind::album:
      return "/v1/search/album";
    case SearchKind::author:
      return "/v1/search/author";
    case SearchKind::special:
      return "/v1/search/special";
    case SearchKind::lyric:
      return "/v1/search/lyric";
    case SearchKind::song:
      break;
  }
  return "/v2/search/song";
}

std::uint32_t search_page(std::uint32_t page) {
  return std::max<std::uint32_t>(page, 1);
}

std::uint32_t search_page_size(std::uint32_t pagesize) {
  return std::clamp<std::uint32_t>(pagesize, 1, kMaxSearchPageSize);
}

KugouRequest build_search_request(const ServiceConfig& config, std::string_view keyword,
                                  std::uint32_t page, std::uint32_t pagesize, SearchKind kind,
                                  std::optional<runtime::CancellationToken> cancel) {
  KugouRequest request = gateway_get(config, Backend::complex_search, search_path(kind));
  Params& p = request.params;
  p["keyword"] = std::string(keyword);
  p["page"] = std::to_string(search_page(page));
  p["pagesize"] = std::to_string(search_page_size(pagesize));
  p["platform"] = "AndroidFilter";
  p["iscorrection"] = "1";
  switch (kind) {
    case SearchKind::song:
      p["privilegefilter"] = "0";
      p["area_code"] = "1";
      p["dopicfull"] = "1";
      // The search back-end wants its own client version; the default one is not added over it.
      p["clientver"] = "201";
      break;
    case SearchKind::album:
      p["category"] = "1";
      p["sorttype"] = "0";
      p["searchsong"] = "0";
      p["clientver"] = "201";
      break;
    case SearchKind::author:
    case SearchKind::special:
    case SearchKind::lyric:
      p["albumhide"] = "0";
      p["nocollect"] = "0";
      break;
  }
  request.cancel = std::move(cancel);
  return request;
}

KugouRequest build_suggest_request(const ServiceConfig& config, std::string_view keyword) {
  KugouRequest request = gateway_get(config, Backend::search_tip, "/v2/getSearchTip");
  request.params = {{"keyword", std::string(keyword)},
                    {"AlbumTipCount", "4"},
                    {"CorrectTipCount", "2"},
                    {"MVTipCount", "0"},
                    {"MusicTipCount", "8"},
                    {"radiotip", "1"}};
  return request;
}

runtime::CancellationToken supersede_search(KugouClient& client) {
  runtime::CancellationToken token;
  // The token of a finished search stays in the slot; cancelling it then is harmless.
  if (auto previous = client.swap_search_cancel(token)) previous->cancel();
  return token;
}

std::expected<json, std::string> search(KugouClient& client, SearchKind kind,
                                        std::string_view keyword, std::uint32_t page,
                                        std::uint32_t pagesize, runtime::CancellationToken cancel) {
  auto request = build_search_request(client.config(), util::trim_unicode_whitespace(keyword), page,
                                      pagesize, kind, std::move(cancel));
  return request_json(std::move(request), client);
}

std::expected<json, std::string> search_suggest(KugouClient& client, std::string_view keyword) {
  std::string_view trimmed = util::trim_unicode_whitespace(keyword);
  if (trimmed.empty()) return json{{"data", json::array()}};
  return request_json(build_suggest_request(client.config(), trimmed), client);
}

}  // namespace melvo::kugou
