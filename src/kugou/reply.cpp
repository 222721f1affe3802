#include "kugou/reply.h"

#include "kugou/client.h"
#include "log/log.h"
#include "util/json_parse.h"
#include "util/text.h"

namespace melvo::kugou {

namespace {

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

std::int64_t service_code(const nlohmann::json& reply) {
  if (!reply.is_object()) return 0;
  auto it = reply.find("error_code");
  if (it == reply.end()) it = reply.find("errcode");
  if (it == reply.end()) return 0;
  // Only integers written without fraction or exponent; the parser keeps those as integers, and an
  // unsigned one above the signed range does not fit.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
  }
  return 0;
}

ErrorClass classify(std::int64_t code) {
  switch (code) {
    case 10018:
    case 20018:
    case 30001:
      return ErrorClass::token_expired;
    case 10032:
    case 20022:
    case 30002:
      return ErrorClass::risk_control;
    default:
      return ErrorClass::none;
  }
}

std::expected<nlohmann::json, std::string> parse_reply(std::string_view body) {
  // A valid body is parsed where it lies; only a body that needs replacement characters is copied.
  std::string repaired;
  if (!util::is_valid_utf8(body)) {
    repaired = util::lossy_utf8(body);
    body = repaired;
  }
  std::string_view view = util::trim_unicode_whitespace(body);
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (view.starts_with(kBom)) view.remove_prefix(kBom.size());
  auto parsed = util::parse_json_bounded(view);
  if (!parsed) return std::unexpected("响应 JSON 解析失败: " + parsed.error());
  return std::move(*parsed);
}

std::string cache_key(const KugouRequest& request, const ServiceConfig& config) {
  std::string key = config.host(request.base);
  key += request.path;
  // "#" never follows the path in the other form, so the two kinds of key cannot meet.
  if (request.cache_key) return key + "#" + *request.cache_key;
  key += ":{";
  bool first = true;
  for (const auto& [name, value] : request.params) {
    if (!first) key += ", ";
    first = false;
    append_quoted(key, name);
    key += ": ";
    append_quoted(key, value);
  }
  key += "}:";
  key += body_text(request.body);
  return key;
}

std::expected<nlohmann::json, std::string> request_json(KugouRequest request, KugouClient& client) {
  std::string key;
  if (request.cacheable) {
    key = cache_key(request, client.config());
    if (auto hit = client.cache_lookup(key)) return std::move(*hit);
  }

  if (request.cancel && request.cancel->is_cancelled()) return std::unexpected("请求已被取消");
  auto prepared = prepare_request(request, client);
  if (!prepared) return std::unexpected(prepared.error());
  // The session the request carries: what this reply may act on.
  const std::uint64_t generation = prepared->session_generation;
  auto body = send_prepared(*prepared, request.cancel, client);
  if (!body) return std::unexpected(body.error());

  auto value = parse_reply(*body);
  if (!value) return std::unexpected(value.error());

  const std::int64_t code = service_code(*value);
  switch (classify(code)) {
    case ErrorClass::token_expired:
      // A login that replaced the one this request carried is not logged out by its late reply.
      if (client.expire_session(generation)) {
        log::warn("检测到酷狗登录令牌已过期 (err_code=" + std::to_string(code) +
                  ")，已清理短期凭证");
        client.set_notice(std::string(kTokenExpiredNotice));
      }
      break;
    case ErrorClass::risk_control:
      log::warn("触发酷狗风控验证拦截 (err_code=" + std::to_string(code) + ")");
      client.set_notice(std::string(kRiskControlNotice));
      break;
    case ErrorClass::none:
      break;
  }
  if (request.cacheable && (code == 200 || code == 0))
    client.cache_store(key, *value, generation, body->size());
  return std::move(*value);
}

}  // namespace melvo::kugou
