#pragma once
// Sign-in and the session: the QR code (get_qr_key, then check_qr_status polled until the scan is
// confirmed), the SMS code (send_sms_code, then login_cellphone) and the password
// (login_password); logout and the stored account's profile; and the token refresh of the
// start-up task. A login that gives a session stores it with store_login_reply (token and t1
// protected) and sets it in the client; every later request carries it.
//
// The phone, password and refresh requests carry their login data encrypted in the service's
// layout (`params`, `pk`, `t1`, `t2`, `t3`, `p3`), and their replies may hold more of the session
// encrypted in `data.secu_params`. Nothing of a login is logged but the user id, and the replies
// handed back to the page lose `token`, `t1` and `secu_params` once they have been read here.
//
// Blocks the calling worker thread. The settings and the session change together under the
// client's account lock, never held across a request.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kugou/service_config.h"

namespace melvo::storage {
class Database;
}

namespace melvo::kugou {

class KugouClient;

// What a login gives the client: token, user id and, when the reply had one, t1.
struct LoginSession {
  std::string token;
  std::string userid;
  std::optional<std::string> t1;
};

// The account a login reply's `data` names, by the service's rules: a token that is a text and
// not blank (trimmed), a user id that is not "" or "0" (a number gives its digits), the nickname
// (else the user name, else "澄籁用户" when the first of them present is not a text), the picture
// and an optional t1. Nothing when the reply holds no usable session.
struct LoginRecord {
  LoginSession session;
  std::string nickname;
  std::string pic;
};
std::optional<LoginRecord> read_login_record(const nlohmann::json& data);

// Writes the record of `data` to the settings (user_token, user_id, user_nickname, user_pic and,
// only when present, user_t1; token and t1 protected; write errors ignored) and gives its
// session; nothing is written when there is no record.
std::optional<LoginSession> store_login_reply(storage::Database& db, const nlohmann::json& data);

// Removes `token`, `t1` and `secu_params` from the reply's `data`, if it is an object.
void strip_login_secrets(nlohmann::json& reply);

// The number as the login request names it outside its encrypted part: fewer than 11 code points
// unchanged, else the first two, "*****" and the eleventh. Never fails, whatever the text.
std::string mask_mobile(std::string_view trimmed_mobile);

// A password given as 32 hex digits is taken as its digest (lower-cased); anything else is hashed
// trimmed (MD5, lower-case hex).
std::string password_digest(std::string_view password);

// The encrypted login fields; each fails with the crypto's text.
std::expected<std::string, std::string> login_t1(const ServiceConfig& config,
                                                 std::string_view session_t1, std::int64_t ms);
std::expected<std::string, std::string> login_t2(const ServiceConfig& config, std::string_view guid,
                                                 std::string_view device_mac, std::int64_t ms);
std::expected<std::string, std::string> login_p3(const ServiceConfig& config,
                                                 std::string_view token, std::int64_t ms);

// The commands. A reply with a service error code is a result; network, parse and crypto errors
// fail with their texts, the crypto ones before anything is sent.
std::expected<nlohmann::json, std::string> get_qr_key(KugouClient& client);
std::expected<nlohmann::json, std::string> check_qr_status(KugouClient& client,
                                                           storage::Database& db,
                                                           std::string_view qrcode);
std::expected<nlohmann::json, std::string> send_sms_code(KugouClient& client,
                                                         std::string_view mobile);
std::expected<nlohmann::json, std::string> login_cellphone(KugouClient& client,
                                                           storage::Database& db,
                                                           std::string_view mobile,
                                                           std::string_view code);
std::expected<nlohmann::json, std::string> login_password(KugouClient& client,
                                                          storage::Database& db,
                                                          std::string_view username,
                                                          std::string_view password);

// Forgets the account: deletes the five settings (errors ignored), clears the session (t1 too)
// and logs it. Sends nothing.
void logout(KugouClient& client, storage::Database& db);

// The stored account, without a request; the token itself is never given out.
struct AuthProfile {
  bool is_logged_in = false;
  std::string userid;
  std::string nickname;
  std::string pic;
};
AuthProfile get_auth_profile(storage::Database& db);

// The refresh of the stored token: the reply after decryption. Stores nothing.
// "当前未登录，无需刷新 Token" without a session, and nothing is sent.
std::expected<nlohmann::json, std::string> refresh_login_token(KugouClient& client);

// The start-up task's refresh: refreshes the session in force and stores the session the reply
// gives, but only while the session is still the one the refresh began with: a login or logout
// finished meanwhile wins. The session it set, or the reason it set none (dropped by the caller).
std::expected<LoginSession, std::string> refresh_stored_session(KugouClient& client,
                                                                storage::Database& db);

}  // namespace melvo::kugou
