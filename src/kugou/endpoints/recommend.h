#pragma once
// The service's personal and editorial lists: the personal radio (a fresh batch of songs on every
// call), the daily recommendation (with a fall-back card when it gives no songs), the recommended
// public playlists and the detail of one public playlist (its information and one page of its
// songs). Each identifies the user inside its body with the session's token and user id number;
// replies go to the page unchanged.
//
// The daily list and its fall-back turn over at the service's midnight (UTC+8): their cache entries
// are keyed by the service's day as well, so a program left running past midnight asks again.
//
// Runs on the command worker threads; the requests of one call run one after another. No lock of
// its own.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace melvo::kugou {

class KugouClient;

inline constexpr std::uint32_t kMaxTopPlaylistsPageSize = 30;
inline constexpr std::uint32_t kMaxPlaylistPageSize = 100;

// The WARN line written before the fall-back is asked.
inline constexpr std::string_view kDailyFallbackWarning =
    "个性化每日推荐为空（可能未登录），自动回退至概念版私人专属好歌推荐卡片";

std::expected<nlohmann::json, std::string> get_personal_fm(KugouClient& client);

// The daily list, kept when its data holds a non-empty `song_list` (or, without that key, `list`)
// array; otherwise, also when its request failed, the fall-back's reply or error.
std::expected<nlohmann::json, std::string> get_daily_recommend(KugouClient& client);

std::expected<nlohmann::json, std::string> get_top_playlists(KugouClient& client,
                                                             std::uint32_t page,
                                                             std::uint32_t pagesize);

// {"info": the information reply, or null when it failed, "songs": the songs reply}. A failed
// songs request fails the call.
std::expected<nlohmann::json, std::string> get_playlist_detail(KugouClient& client,
                                                               std::string_view id,
                                                               std::uint32_t page,
                                                               std::uint32_t pagesize);

// The first song of a page: (page - 1) x pagesize with page 0 counted as 1, in 64 bits so that a
// large page cannot wrap round to an earlier one.
std::uint64_t playlist_begin_index(std::uint32_t page, std::uint32_t pagesize);

}  // namespace melvo::kugou
