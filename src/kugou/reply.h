#pragma once
// request_json: the usual way to call the service. Serves cacheable requests from the client's
// response cache, otherwise sends them, parses the reply as JSON, reacts to the two program-wide
// error classes (an expired login clears the session, risk control only warns) and stores
// cacheable successful replies. A reply that carries a service error code is still a result: the
// endpoint decides what the code means for it.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kugou/request.h"

namespace melvo::kugou {

class KugouClient;

std::expected<nlohmann::json, std::string> request_json(KugouRequest request, KugouClient& client);

// ---- The pieces, for endpoints and tests. ----

enum class ErrorClass { none, token_expired, risk_control };

// "error_code", else "errcode", when it is an integer that fits 64 bits; otherwise 0.
std::int64_t service_code(const nlohmann::json& reply);
ErrorClass classify(std::int64_t code);

inline constexpr std::string_view kTokenExpiredNotice = "酷狗账号登录状态已过期，请重新登录";
inline constexpr std::string_view kRiskControlNotice =
    "触发酷狗安全风控校验，请稍后重试或使用扫码重新登录";

// Lossy UTF-8, white space trimmed, leading byte-order marks removed, then parsed; the error is
// "响应 JSON 解析失败: " and the parser's text.
std::expected<nlohmann::json, std::string> parse_reply(std::string_view body);

// Base URL, path, ":", the endpoint's own parameters as a map text, ":", the body text; or, for a
// request that names its own identity, base URL, path, "#" and that text.
std::string cache_key(const KugouRequest& request, const ServiceConfig& config);

}  // namespace melvo::kugou
