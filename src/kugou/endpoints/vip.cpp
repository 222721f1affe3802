#include "kugou/endpoints/vip.h"

#include "kugou/client.h"
#include "kugou/crypto.h"
#include "kugou/reply.h"
#include "kugou/request.h"
#include "kugou/service_day.h"
#include "log/log.h"
#include "storage/settings.h"
#include "util/json_args.h"
#include "util/text.h"

namespace melvo::kugou {

namespace {

using nlohmann::json;

KugouRequest gateway_post(std::string path, Params params) {
  return make_request(HttpMethod::post, HostRole::gateway, std::move(path), std::move(params));
}

// A non-empty text member, or nothing.
std::optional<std::string> text_member(const json& reply, const char* key) {
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

std::expected<json, std::string> claim_for_day(KugouClient& client, std::int64_t day) {
  const Credentials session = client.read_credentials();
  KugouRequest receive = gateway_post(
      "/youth/v1/recharge/receive_vip_listen_song",
      {{"source_id", client.config().vip_source_id}, {"receive_day", service_day_date(day)}});
  receive.extra_headers = {{"content-type", "application/x-www-form-urlencoded"}};
  auto received = request_json(std::move(receive), client);
  if (!received) return std::unexpected(received.error());
  if (auto refusal = claim_refusal(*received))
    return std::unexpected("领取 VIP 未成功: " + *refusal);

  KugouRequest upgrade =
      gateway_post("/youth/v1/listen_song/upgrade_vip_reward",
                   {{"kugouid", std::to_string(user_id_number(session.userid))}, {"ad_type", "1"}});
  auto upgraded = request_json(std::move(upgrade), client);
  return json{{"receive", std::move(*received)},
              {"upgrade", upgraded ? std::move(*upgraded) : json(nullptr)}};
}

std::int64_t service_day_or_epoch(runtime::WallTimePoint now) {
  return service_day_number(now).value_or(0);
}

}  // namespace

std::string receive_day(runtime::WallTimePoint now) {
  return service_day_date(service_day_or_epoch(now));
}

std::expected<json, std::string> fetch_user_profile(KugouClient& client) {
  const Credentials session = client.read_credentials();
  const std::int64_t secs = unix_time_secs(client.clock());
  const json p_text = {{"clienttime", secs}, {"token", session.token}};
  auto p = rsa_encrypt_raw(client.config().public_key_pem, util::dump_json(p_text));
  if (!p) return std::unexpected(p.error());

  KugouRequest request = gateway_post("/v3/get_my_info", {{"plat", "1"}});
  request.extra_headers = {{"x-router", client.config().backend(Backend::user_center)}};
  request.body = json{{"p", util::to_upper_ascii(*p)},
                      {"userid", user_id_number(session.userid)},
                      {"usertype", 1},
                      {"visit_time", secs}};
  return request_json(std::move(request), client);
}

std::optional<std::string> claim_refusal(const json& receive_reply) {
  const std::int64_t code = service_code(receive_reply);
  bool granted = code == 0 || code == 200;
  if (granted && receive_reply.is_object()) {
    auto status = receive_reply.find("status");
    if (status != receive_reply.end() && status->is_number() && status->get<double>() == 0)
      granted = false;
  }
  if (granted) return std::nullopt;
  if (receive_reply.is_object()) {
    if (auto text = text_member(receive_reply, "error_msg")) return text;
    if (auto text = text_member(receive_reply, "msg")) return text;
  }
  return std::to_string(code);
}

std::expected<json, std::string> claim_vip_rewards(KugouClient& client) {
  return claim_for_day(client, service_day_or_epoch(client.clock().wall_now()));
}

std::expected<json, std::string> get_vip_detail(KugouClient& client) {
  auto request =
      make_request(HttpMethod::get, HostRole::vip, "/v1/get_union_vip", {{"busi_type", "concept"}});
  return request_json(std::move(request), client);
}

DailyClaim claim_daily_vip(KugouClient& client, storage::Database& db) {
  auto day = service_day_number(client.clock().wall_now());
  if (!day) return DailyClaim::no_day;
  // The same day names the claim and the record of it, so a claim made at the turn of the day is
  // recorded for the day it claimed.
  const std::string day_text = std::to_string(*day);
  if (storage::kv_get(db, "last_auto_vip_day") == day_text) return DailyClaim::already_claimed;
  if (!claim_for_day(client, *day)) return DailyClaim::failed;
  (void)storage::kv_set(db, "last_auto_vip_day", day_text);
  log::info("已完成今日概念版 VIP 自动签到领取");
  return DailyClaim::claimed;
}

}  // namespace melvo::kugou
