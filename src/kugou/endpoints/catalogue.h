#pragma once
// Catalogue lists for the page: the songs of a singer, the songs of an album, the service's
// rankings and one page of a ranking's songs. Each is one signed, cacheable request to the
// gateway whose reply goes to the page unchanged (a service error code included); the page reads
// the songs out of it. A failure is request_json's text.
//
// Runs on the command worker threads; no lock of its own (request_json takes the cache's).
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace melvo::kugou {

class KugouClient;

inline constexpr std::uint32_t kMaxArtistPageSize = 100;
inline constexpr std::uint32_t kMaxAlbumPageSize = 50;
inline constexpr std::uint32_t kMaxRankingPageSize = 100;
// The ranking asked for when the page's id is not a plain unsigned number.
inline constexpr std::uint64_t kFallbackRankingId = 8888;

// `rank_id` exactly as given (no trimming) as an unsigned number, else 8888.
std::uint64_t ranking_id(std::string_view rank_id);

// `author_id` and `album_id` go out as given, empty or not.
std::expected<nlohmann::json, std::string> get_artist_songs(KugouClient& client,
                                                            std::string_view author_id,
                                                            std::uint32_t page,
                                                            std::uint32_t pagesize);
std::expected<nlohmann::json, std::string> get_album_songs(KugouClient& client,
                                                           std::string_view album_id,
                                                           std::uint32_t page,
                                                           std::uint32_t pagesize);
std::expected<nlohmann::json, std::string> get_rankings(KugouClient& client);
std::expected<nlohmann::json, std::string> get_ranking_songs(KugouClient& client,
                                                             std::string_view rank_id,
                                                             std::uint32_t page,
                                                             std::uint32_t pagesize);

}  // namespace melvo::kugou
