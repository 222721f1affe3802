#include "kugou/endpoints/login.h"

#include <algorithm>

#include "kugou/client.h"
#include "kugou/crypto.h"
#include "kugou/reply.h"
#include "kugou/request.h"
#include "log/log.h"
#include "storage/settings.h"
#include "util/json_args.h"
#include "util/text.h"

namespace melvo::kugou {

namespace {

using nlohmann::json;

constexpr std::string_view kDev = "Melvo";
constexpr std::string_view kT3 = "MCwwLDAsMCwwLDAsMCwwLDA=";
constexpr std::string_view kDefaultNickname = "澄籁用户";
constexpr std::string_view kQrAppid = "3116";
constexpr std::string_view kQrSrcAppid = "2919";

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A JSON value as the user id text: a text as it is, anything else as its compact JSON.
std::string user_id_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return util::dump_json(value);
}

bool member_is_int(const json& object, const char* key, std::int64_t expected) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_number_integer() && it->get<std::int64_t>() == expected;
}

// The members every encrypted login request shares, and the random key its reply decrypts with.
struct LoginBody {
  json body;
  std::string random_key;
};

enum class PkCase { lower, upper };

std::expected<LoginBody, std::string> login_body(const KugouClient& client, std::int64_t ms,
                                                 std::string_view payload, PkCase pk_case,
                                                 std::string_view session_t1) {
  const ServiceConfig& config = client.config();
  auto params = encrypt_login_params(payload, client.random());
  if (!params) return std::unexpected(params.error());
  auto& [params_hex, random_key] = *params;
  const json pk_text = {{"clienttime_ms", ms}, {"key", random_key}};
  auto pk = rsa_encrypt_raw(config.public_key_pem, util::dump_json(pk_text));
  if (!pk) return std::unexpected(pk.error());
  auto t1 = login_t1(config, session_t1, ms);
  if (!t1) return std::unexpected(t1.error());
  auto t2 = login_t2(config, client.guid(), client.device_mac(), ms);
  if (!t2) return std::unexpected(t2.error());
  LoginBody out;
  out.body = {{"clienttime_ms", ms},
              {"dev", kDev},
              {"params", std::move(params_hex)},
              {"pk", pk_case == PkCase::upper ? util::to_upper_ascii(*pk) : std::move(*pk)},
              {"plat", 1},
              {"t1", std::move(*t1)},
              {"t2", std::move(*t2)}};
  out.random_key = std::move(random_key);
  return out;
}

KugouRequest post_json(HostRole base, std::string path, json body) {
  KugouRequest request = make_request(HttpMethod::post, base, std::move(path));
  request.body = std::move(body);
  return request;
}

// The two QR-code requests: signed with the QR salt.
KugouRequest qr_get(std::string path, Params params) {
  KugouRequest request =
      make_request(HttpMethod::get, HostRole::qr_login, std::move(path), std::move(params));
  request.sign_mode = SignMode::qr_login;
  return request;
}

// Sends an encrypted login and merges what `secu_params` holds into the reply's `data`.
std::expected<json, std::string> send_login(KugouRequest request, std::string_view random_key,
                                            KugouClient& client) {
  auto reply = request_json(std::move(request), client);
  if (!reply) return reply;
  decrypt_secu_params(*reply, random_key);
  return reply;
}

// Stores the session of `data` and sets it in the client, together. Gives the user id when a
// session was set.
std::optional<std::string> commit_login(KugouClient& client, storage::Database& db,
                                        const json& data) {
  auto account = client.lock_account();
  auto session = store_login_reply(db, data);
  if (!session) return std::nullopt;
  client.set_session(session->token, session->userid, session->t1);
  return session->userid;
}

// A phone or password login: a reply with status 1 and `data` signs in; the reply goes back to
// the page without its secrets either way.
std::expected<json, std::string> finish_login(std::expected<json, std::string> reply,
                                              KugouClient& client, storage::Database& db,
                                              std::string_view log_prefix) {
  if (!reply) return reply;
  if (member_is_int(*reply, "status", 1) && reply->contains("data")) {
    if (auto userid = commit_login(client, db, (*reply)["data"]))
      log::info(std::string(log_prefix) + *userid);
  }
  strip_login_secrets(*reply);
  return reply;
}

}  // namespace

std::optional<LoginRecord> read_login_record(const json& data) {
  if (!data.is_object()) return std::nullopt;
  auto token = data.find("token");
  if (token == data.end() || !token->is_string()) return std::nullopt;
  std::string trimmed(util::trim_unicode_whitespace(token->get_ref<const std::string&>()));
  if (trimmed.empty()) return std::nullopt;
  auto userid = data.find("userid");
  if (userid == data.end()) return std::nullopt;
  std::string id = user_id_text(*userid);
  if (id.empty() || id == "0") return std::nullopt;

  LoginRecord record;
  record.session.token = std::move(trimmed);
  record.session.userid = std::move(id);
  auto name = data.find("nickname");
  if (name == data.end()) name = data.find("username");
  record.nickname = (name != data.end() && name->is_string()) ? name->get<std::string>()
                                                              : std::string(kDefaultNickname);
  auto pic = data.find("pic");
  if (pic != data.end() && pic->is_string()) record.pic = pic->get<std::string>();
  auto t1 = data.find("t1");
  if (t1 != data.end() && t1->is_string()) record.session.t1 = t1->get<std::string>();
  return record;
}

std::optional<LoginSession> store_login_reply(storage::Database& db, const json& data) {
  auto record = read_login_record(data);
  if (!record) return std::nullopt;
  // Each write stands alone: a failed one must not keep the session from being set.
  (void)storage::kv_set_protected(db, "user_token", record->session.token);
  (void)storage::kv_set(db, "user_id", record->session.userid);
  (void)storage::kv_set(db, "user_nickname", record->nickname);
  (void)storage::kv_set(db, "user_pic", record->pic);
  if (record->session.t1) (void)storage::kv_set_protected(db, "user_t1", *record->session.t1);
  return std::move(record->session);
}

void strip_login_secrets(json& reply) {
  if (!reply.is_object()) return;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) return;
  for (const char* key : {"token", "t1", "secu_params"}) data->erase(key);
}

std::string mask_mobile(std::string_view trimmed_mobile) {
  // Where each code point begins; a stray continuation byte counts with the one before it.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < trimmed_mobile.size(); ++i) {
    auto byte = static_cast<unsigned char>(trimmed_mobile[i]);
    if (i == 0 || (byte & 0xC0) != 0x80) starts.push_back(i);
  }
  if (starts.size() < 11) return std::string(trimmed_mobile);
  auto point = [&](std::size_t n) {
    std::size_t end = n + 1 < starts.size() ? starts[n + 1] : trimmed_mobile.size();
    return trimmed_mobile.substr(starts[n], end - starts[n]);
  };
  std::string out(trimmed_mobile.substr(0, starts[2]));
  out += "*****";
  out += point(10);
  return out;
}

std::string password_digest(std::string_view password) {
  if (password.size() == 32 && std::all_of(password.begin(), password.end(), is_hex_digit))
    return util::to_lower_ascii(password);
  return md5_hex(util::trim_unicode_whitespace(password));
}

std::expected<std::string, std::string> login_t1(const ServiceConfig& config,
                                                 std::string_view session_t1, std::int64_t ms) {
  std::string text(session_t1);
  text += '|';
  text += std::to_string(ms);
  return aes256_cbc_encrypt_hex(text, config.t1_key, config.t1_iv);
}

std::expected<std::string, std::string> login_t2(const ServiceConfig& config, std::string_view guid,
                                                 std::string_view device_mac, std::int64_t ms) {
  std::string text(guid);
  text += '|';
  text += config.t2_constant;
  text += '|';
  text += device_mac;
  text += '|';
  text += kDev;
  text += '|';
  text += std::to_string(ms);
  return aes256_cbc_encrypt_hex(text, config.t2_key, config.t2_iv);
}

std::expected<std::string, std::string> login_p3(const ServiceConfig& config,
                                                 std::string_view token, std::int64_t ms) {
  const json p3 = {{"clienttime", ms / 1000}, {"token", std::string(token)}};
  return aes256_cbc_encrypt_hex(util::dump_json(p3), config.p3_key, config.p3_iv);
}

std::expected<json, std::string> get_qr_key(KugouClient& client) {
  auto reply =
      request_json(qr_get("/v2/qrcode", {{"appid", "1001"},
                                         {"type", "1"},
                                         {"plat", "4"},
                                         {"qrcode_txt", client.config().qr_login_page_prefix},
                                         {"srcappid", std::string(kQrSrcAppid)}}),
                   client);
  if (!reply || !reply->is_object()) return reply;
  auto data = reply->find("data");
  if (data == reply->end() || !data->is_object()) return reply;
  auto img = data->find("qrcode_img");
  if (img != data->end() && img->is_string()) {
    auto& text = img->get_ref<std::string&>();
    // The service sends the picture as bare Base64; the page shows it as a data address.
    if (!text.empty() && !text.starts_with("data:image")) text = "data:image/png;base64," + text;
  }
  return reply;
}

std::expected<json, std::string> check_qr_status(KugouClient& client, storage::Database& db,
                                                 std::string_view qrcode) {
  auto reply =
      request_json(qr_get("/v2/get_userinfo_qrcode", {{"plat", "4"},
                                                      {"appid", std::string(kQrAppid)},
                                                      {"srcappid", std::string(kQrSrcAppid)},
                                                      {"qrcode", std::string(qrcode)},
                                                      {"dev", std::string(kDev)}}),
                   client);
  if (!reply) return reply;
  if (reply->is_object() && member_is_int(reply->value("data", json()), "status", 4)) {
    if (auto userid = commit_login(client, db, (*reply)["data"]))
      log::info("扫码登录成功，用户 ID: " + *userid);
  }
  strip_login_secrets(*reply);
  return reply;
}

std::expected<json, std::string> send_sms_code(KugouClient& client, std::string_view mobile) {
  json body = {{"businessid", 5},
               {"mobile", std::string(util::trim_unicode_whitespace(mobile))},
               {"plat", 3}};
  return request_json(post_json(HostRole::login, "/v7/send_mobile_code", std::move(body)), client);
}

std::expected<json, std::string> login_cellphone(KugouClient& client, storage::Database& db,
                                                 std::string_view mobile, std::string_view code) {
  const std::string number(util::trim_unicode_whitespace(mobile));
  const json payload = {{"code", std::string(util::trim_unicode_whitespace(code))},
                        {"mobile", number}};
  const std::int64_t ms = unix_time_millis(client.clock());
  auto login = login_body(client, ms, util::dump_json(payload), PkCase::upper, "");
  if (!login) return std::unexpected(login.error());
  json& body = login->body;
  body["dfid"] = client.read_dfid();
  body["gitversion"] = "5f0b7c4";
  body["key"] = hash_app_key(client.config(), std::to_string(ms));
  body["mobile"] = mask_mobile(number);
  body["support_multi"] = 1;

  KugouRequest request = post_json(HostRole::login_retry, "/v7/login_by_verifycode", body);
  request.extra_headers = {{"support-calm", "1"},
                           {"User-Agent", "Android16-1070-11440-130-0-LOGIN-wifi"}};
  return finish_login(send_login(std::move(request), login->random_key, client), client, db,
                      "手机验证码登录成功，用户 ID: ");
}

std::expected<json, std::string> login_password(KugouClient& client, storage::Database& db,
                                                std::string_view username,
                                                std::string_view password) {
  const std::int64_t ms = unix_time_millis(client.clock());
  const json payload = {{"clienttime_ms", ms}, {"code", ""}, {"pwd", password_digest(password)}};
  auto login = login_body(client, ms, util::dump_json(payload), PkCase::upper, "");
  if (!login) return std::unexpected(login.error());
  json& body = login->body;
  body["support_multi"] = 1;
  body["t3"] = kT3;
  body["username"] = std::string(util::trim_unicode_whitespace(username));

  KugouRequest request = post_json(HostRole::gateway, "/v9/login_by_pwd", body);
  request.extra_headers = {{"x-router", client.config().backend(Backend::login)}};
  return finish_login(send_login(std::move(request), login->random_key, client), client, db,
                      "账号密码登录成功，用户 ID: ");
}

void logout(KugouClient& client, storage::Database& db) {
  {
    auto account = client.lock_account();
    for (const char* key : {"user_token", "user_id", "user_nickname", "user_pic", "user_t1"})
      (void)storage::kv_delete(db, key);
    client.set_session("", "0", std::string());
  }
  log::info("用户已退出登录并清除本地凭证");
}

AuthProfile get_auth_profile(storage::Database& db) {
  const std::string token = storage::kv_get_protected(db, "user_token").value_or("");
  auto userid = storage::kv_get(db, "user_id");
  AuthProfile profile;
  profile.is_logged_in = !token.empty() && userid && !userid->empty() && *userid != "0";
  profile.userid = userid.value_or("");
  profile.nickname = storage::kv_get(db, "user_nickname").value_or("未登录");
  profile.pic = storage::kv_get(db, "user_pic").value_or("");
  return profile;
}

std::expected<json, std::string> refresh_login_token(KugouClient& client) {
  const Credentials session = client.read_credentials();
  if (session.token.empty() || session.userid == "0")
    return std::unexpected("当前未登录，无需刷新 Token");
  const std::string dfid = client.read_dfid();
  const std::int64_t ms = unix_time_millis(client.clock());
  auto login = login_body(client, ms, "{}", PkCase::lower, session.t1);
  if (!login) return std::unexpected(login.error());
  auto p3 = login_p3(client.config(), session.token, ms);
  if (!p3) return std::unexpected(p3.error());
  json& body = login->body;
  body["dfid"] = dfid;
  body["p3"] = std::move(*p3);
  body["t3"] = kT3;
  body["userid"] = session.userid;
  return send_login(post_json(HostRole::login, "/v5/login_by_token", body), login->random_key,
                    client);
}

std::expected<LoginSession, std::string> refresh_stored_session(KugouClient& client,
                                                                storage::Database& db) {
  const std::uint64_t generation = client.session_generation();
  auto reply = refresh_login_token(client);
  if (!reply) return std::unexpected(reply.error());
  if (!reply->is_object() || !reply->contains("data"))
    return std::unexpected("刷新 Token 的响应没有 data");
  auto account = client.lock_account();
  // A login, logout or expiry since the refresh began owns the session and the settings now.
  if (client.session_generation() != generation)
    return std::unexpected("刷新 Token 期间会话已改变");
  auto session = store_login_reply(db, (*reply)["data"]);
  if (!session) return std::unexpected("刷新 Token 的响应没有可用的会话");
  client.set_session_if(generation, session->token, session->userid, session->t1);
  return std::move(*session);
}

}  // namespace melvo::kugou
