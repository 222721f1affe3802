#pragma once
// The signed-in user's profile and the service's daily VIP listening reward: the profile request
// the start-up task sends once per start, the reward claim (two requests: the claim, then its
// upgrade) made once a day by the start-up task and on demand by the page, and the query of the
// user's VIP state. The replies go to the page as they came.
//
// A claim counts only when the service granted it: a refused one (an expired login, risk
// control, a claim the service turned down) fails, so the page shows it and the start-up task
// records nothing and tries again at the next start. The upgrade never fails a claim.
//
// Blocks the calling worker thread; the session is only read.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "runtime/clock.h"

namespace melvo::storage {
class Database;
}

namespace melvo::kugou {

class KugouClient;

// The service's date of `now` (UTC+8), "2026-01-05"; "1970-01-01" for a clock before 1970.
std::string receive_day(runtime::WallTimePoint now);

std::expected<nlohmann::json, std::string> fetch_user_profile(KugouClient& client);

// Why the service refused a claim, from the claim's reply: nothing when its code is 0 or 200 and
// its `status`, if present, is not 0. Else `error_msg`, else `msg`, else the code.
std::optional<std::string> claim_refusal(const nlohmann::json& receive_reply);

// {"receive": the claim's reply, "upgrade": the upgrade's reply or null when it failed}. Fails
// with the claim's error, or "领取 VIP 未成功: " and the refusal, and then sends no upgrade.
std::expected<nlohmann::json, std::string> claim_vip_rewards(KugouClient& client);

std::expected<nlohmann::json, std::string> get_vip_detail(KugouClient& client);

// The start-up task's claim, once per service day: skipped when `last_auto_vip_day` already holds
// today's day number (UTC+8); after a granted claim it stores it and logs the claim.
enum class DailyClaim { claimed, already_claimed, failed, no_day };
DailyClaim claim_daily_vip(KugouClient& client, storage::Database& db);

}  // namespace melvo::kugou
