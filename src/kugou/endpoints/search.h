#pragma once
// Catalogue search and the completion hints for typed text. Both are signed GET requests to the
// gateway whose replies go to the page unchanged. A search is the one request a newer one
// supersedes: the client keeps the token of the search in flight, and supersede_search cancels it
// and leaves the new search's token there. Suggestions are never cancelled.
//
// Runs on the command worker threads; the only lock taken here is the search slot's, and only to
// swap the token.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kugou/request.h"
#include "runtime/cancellation.h"

namespace melvo::kugou {

class KugouClient;

// What `searchType` asks for. Only the exact, case-sensitive texts "album", "author", "special"
// and "lyric" pick their kind; anything else (also "Album" or "") is a song search.
enum class SearchKind { song, album, author, special, lyric };
SearchKind search_kind(std::string_view search_type);
// The request path of a kind; never built from the caller's text.
std::string_view search_path(SearchKind kind);

// 0 counts as 1; the page size is at most 60.
std::uint32_t search_page(std::uint32_t page);
std::uint32_t search_page_size(std::uint32_t pagesize);
inline constexpr std::uint32_t kMaxSearchPageSize = 60;

// The request of one search; `keyword` is sent trimmed, empty or not.
KugouRequest build_search_request(const ServiceConfig& config, std::string_view keyword,
                                  std::uint32_t page, std::uint32_t pagesize, SearchKind kind,
                                  std::optional<runtime::CancellationToken> cancel);
KugouRequest build_suggest_request(const ServiceConfig& config, std::string_view keyword);

// Cancels the search in flight and gives the token of the one about to start, which takes its
// place in the client's search slot.
runtime::CancellationToken supersede_search(KugouClient& client);

// Sends one search with `cancel` (from supersede_search). A superseded search ends with the
// cancellation text of the phase it was in.
std::expected<nlohmann::json, std::string> search(KugouClient& client, SearchKind kind,
                                                  std::string_view keyword, std::uint32_t page,
                                                  std::uint32_t pagesize,
                                                  runtime::CancellationToken cancel);
// {"data": []} without a request when the trimmed keyword is empty.
std::expected<nlohmann::json, std::string> search_suggest(KugouClient& client,
                                                          std::string_view keyword);

}  // namespace melvo::kugou
