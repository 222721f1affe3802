/*
 * Turns a KugouRequest into a signed HTTP request and sends it with a bounded number of attempts.
 * Preparation reads the session once, fills in defaults, then derives the key, the signature and
 * the URL in that order, because each is computed over what came before it. Sending repeats that
 * one fixed request, so a retry carries the same time and signature as the first attempt. The
 * session generation travels with the prepared request, so a reply can be matched to the login it
 * was sent under.
 */
#include "kugou/request.h"

#include <algorithm>
#include <string>

#include "kugou/client.h"
#include "kugou/crypto.h"
#include "log/log.h"
#include "runtime/clock.h"
#include "util/json_args.h"

namespace melvo::kugou {

namespace {

constexpr int kMaxAttempts = 3;
constexpr auto kFirstBackoff = std::chrono::milliseconds(250);

// CR, LF or NUL in a header would let outside data end the header and write its own.
bool unsafe_header_text(std::string_view s) {
  // The length 3 is spelled out because a view built from the bare literal would end at its NUL
  // and never search for one.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string fill(std::string_view templ, int attempt, std::string_view path,
                 std::string_view text) {
  // "… ({}/{}) {}: {}"
  std::string out;
  std::string values[] = {std::to_string(attempt), std::to_string(kMaxAttempts), std::string(path),
                          std::string(text)};
  std::size_t next = 0;
  for (std::size_t i = 0; i < templ.size(); ++i) {
    // Inserted text is not scanned again, so a "{}" inside the path or the error text stays as it
    // is.
    if (templ.substr(i, 2) == "{}" && next < 4) {
      out += values[next++];
      ++i;
    } else {
      out += templ[i];
    }
  }
  return out;
}

}  // namespace

std::string body_text(const RequestBody& body) {
  if (const auto* j = std::get_if<nlohmann::json>(&body)) return util::dump_json(*j);
  if (const auto* t = std::get_if<std::string>(&body)) return *t;
  return {};
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Unsigned, because a negative char would index outside kHex. Byte 0xE9 gives 14 and 9, so
  // "%E9".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string compute_request_key(const Params& params, std::string_view mid,
                                const ServiceConfig& config) {
  // Returns a pointer into the map, so a missing parameter (null) can be told from an empty one.
  auto value_of = [&](const char* key) -> const std::string* {
    auto it = params.find(key);
    return it == params.end() ? nullptr : &it->second;
  };
  std::string text;
  if (const auto* h = value_of("hash")) text += *h;
  text += config.key_salt;
  const auto* a = value_of("appid");
  text += a ? *a : config.appid;
  text += mid;
  const auto* u = value_of("userid");
  // An empty userid counts as missing here, while an empty appid above is used as it is.
  text += (u && !u->empty()) ? *u : std::string("0");
  return md5_hex(text);
}

// Pairs are joined without a separator and with their raw values, not the form-encoded ones: a=1
// and b=2 with body X and salt S hash "Sa=1b=2XS".
std::string sign_request(const Params& params, std::string_view body, std::string_view salt) {
  std::string text(salt);
  for (const auto& [key, value] : params) {
    text += key;
    text += '=';
    text += value;
  }
  text += body;
  text += salt;
  return md5_hex(text);
}

std::expected<PreparedRequest, std::string> prepare_request(const KugouRequest& request,
                                                            KugouClient& client) {
  const ServiceConfig& config = client.config();
  const std::string dfid = client.read_dfid();
  const SessionSnapshot session = client.read_session();
  const std::string& token = session.credentials.token;
  const std::string& userid = session.credentials.userid;
  const std::string now = std::to_string(unix_time_secs());

  PreparedRequest out;
  out.path = request.path;
  // Comes from the same snapshot as the token, so an expired-login reply is tied to the login this
  // request really carried.
  out.session_generation = session.generation;
  Params& p = out.params;
  p = request.params;
  if (!request.no_default_params) {
    // try_emplace leaves a key that is already present alone, which is how the endpoint's own
    // parameters win.
    p.try_emplace("dfid", dfid);
    p.try_emplace("mid", client.mid());
    p.try_emplace("uuid", "-");
    p.try_emplace("appid", config.appid);
    p.try_emplace("clientver", config.clientver);
    p.try_emplace("clienttime", now);
    if (!token.empty()) p.try_emplace("token", token);
    if (!userid.empty() && userid != "0") p.try_emplace("userid", userid);
  }
  // Runs after the defaults, since it reads appid and userid from p, and before signing, since the
  // signature covers the key. Unlike a default, it overwrites a "key" the endpoint set.
  if (request.add_key) p["key"] = compute_request_key(p, client.mid(), config);
  const std::string body = body_text(request.body);
  // A signature supplied by the endpoint is kept and sent unchanged.
  if (!p.contains("signature")) {
    const std::string& salt =
        request.sign_mode == SignMode::qr_login ? config.qr_sign_salt : config.sign_salt;
    // The right side is evaluated first, so p holds no "signature" entry yet while it is being
    // hashed.
    p["signature"] = sign_request(p, body, salt);
  }

  // Trailing slashes go because the path brings its own leading one.
  std::string url(config.host(request.base));
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += request.path;
  if (!p.empty()) {
    url += '?';
    bool first = true;
    for (const auto& [key, value] : p) {
      if (!first) url += '&';
      first = false;
      url += form_encode(key);
      url += '=';
      url += form_encode(value);
    }
  }

  // The header repeats the clienttime parameter, even one the endpoint chose; the clock reading is
  // used only when there is no such parameter.
  auto clienttime = p.find("clienttime");
  std::string cookie = "dfid=" + dfid + "; KUGOU_API_MID=" + client.mid() +
                       "; kg_mid=" + client.mid() + "; kg_dfid=" + dfid + "; token=" + token +
                       "; userid=" + userid;
  auto& headers = out.http.headers;
  headers = {
      {"dfid", dfid},
      {"mid", client.mid()},
      {"clienttime", clienttime != p.end() ? clienttime->second : now},
      {"kg-rc", "1"},
      {"kg-thash", "5d816a0"},
      {"kg-rec", "1"},
      {"kg-rf", config.kg_rf_value},
      {"Cookie", cookie},
  };
  // The login role is the HTTPS gateway, which finds the login back-end by this header.
  if (request.base == HostRole::login &&
      std::none_of(request.extra_headers.begin(), request.extra_headers.end(),
                   [](const auto& h) { return h.first == "x-router"; }))
    headers.emplace_back("x-router", config.backend(Backend::login));
  for (const auto& h : request.extra_headers) headers.push_back(h);
  if (std::holds_alternative<nlohmann::json>(request.body))
    headers.emplace_back("Content-Type", "application/json;charset=utf-8");
  else if (std::holds_alternative<std::string>(request.body))
    headers.emplace_back("Content-Type", "text/plain;charset=utf-8");
  // Checked once the list is complete, so the cookie built from session values and the caller's
  // headers are covered too. A bad name is reported as "?" to keep its control characters out of
  // the error text.
  for (const auto& [name, value] : headers) {
    if (name.empty() || unsafe_header_text(name) || unsafe_header_text(value))
      return std::unexpected("请求头含有非法字符 (CR/LF/NUL): " +
                             (unsafe_header_text(name) ? std::string("?") : name));
  }
  // A fingerprint with ";" or a blank would add cookie members of its own.
  if (dfid != "-" && !is_usable_dfid(dfid)) return std::unexpected("设备指纹 dfid 含有非法字符");

  out.http.method = request.method;
  out.http.url = std::move(url);
  // A POST without a body still gets an empty one, while a GET without a body leaves the field
  // unset.
  if (!std::holds_alternative<std::monostate>(request.body) || request.method == HttpMethod::post)
    out.http.body = body;
  return out;
}

std::expected<std::string, std::string> send_prepared(
    const PreparedRequest& prepared, const std::optional<runtime::CancellationToken>& cancel,
    KugouClient& client) {
  const runtime::CancellationToken* token = cancel ? &*cancel : nullptr;
  // Gives the back-off sleep a token to watch when the caller passed none; nothing cancels it.
  const runtime::CancellationToken never;
  std::string last_error;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (token && token->is_cancelled()) return std::unexpected("请求已被取消");
    if (attempt > 1) {
      // Waits 250 ms before attempt 2 and 500 ms before attempt 3.
      auto backoff = kFirstBackoff * (1 << (attempt - 2));
      if (!runtime::sleep_for(client.clock(), backoff, token ? *token : never))
        return std::unexpected("请求在重试等待期间被取消");
    }
    HttpOutcome outcome = client.http().perform(prepared.http, token);
    // Only a failed transfer gets past this switch; a reply or a cancel returns at once.
    switch (outcome.kind) {
      case HttpOutcome::Kind::reply:
        return std::move(outcome.body);
      case HttpOutcome::Kind::cancelled:
        return std::unexpected(outcome.phase == HttpOutcome::Phase::head
                                   ? "请求已被新操作取消"
                                   : "响应读取已被新操作取消");
      case HttpOutcome::Kind::failed:
        break;
    }
    // Overwritten by each failure, so the caller gets the text of the last one.
    last_error =
        (outcome.phase == HttpOutcome::Phase::head ? "网络请求异常: " : "读取响应字节失败: ") +
        outcome.error;
    // A body past the size bound comes back the same on every attempt; a POST that may have
    // reached the service is not sent again (it could add a song or claim a reward twice).
    // Neither is a retry, so neither writes a retry line.
    if (outcome.too_large) {
      log::warn("酷狗接口响应过大，不再重试 " + prepared.path + ": " + last_error);
      break;
    }
    if (prepared.http.method == HttpMethod::post && !outcome.surely_unsent) {
      log::warn("酷狗接口 POST 请求失败，不重发 " + prepared.path + ": " + last_error);
      break;
    }
    // Only the path goes to the log: the query carries the token and the signature.
    log::warn(fill(outcome.phase == HttpOutcome::Phase::head ? "酷狗接口网络重试 ({}/{}) {}: {}"
                                                             : "酷狗接口读取重试 ({}/{}) {}: {}",
                   attempt, prepared.path, last_error));
  }
  // Reached after the third failure or through one of the breaks above.
  return std::unexpected(last_error);
}

KugouRequest make_request(HttpMethod method, HostRole base, std::string path, Params params) {
  KugouRequest request;
  request.method = method;
  request.base = base;
  request.path = std::move(path);
  request.params = std::move(params);
  return request;
}

std::expected<std::string, std::string> send_request(KugouRequest request, KugouClient& client) {
  // Spares a cancelled request the preparation; send_prepared looks again before each attempt.
  if (request.cancel && request.cancel->is_cancelled()) return std::unexpected("请求已被取消");
  auto prepared = prepare_request(request, client);
  if (!prepared) return std::unexpected(prepared.error());
  return send_prepared(*prepared, request.cancel, client);
}

}  // namespace melvo::kugou
