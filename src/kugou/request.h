#pragma once
// KugouRequest describes one call to the service; send_request completes it the way the service
// expects from its mobile client (default parameters, request key, signature, fixed headers and
// cookie), sends it with up to three attempts and gives back the raw reply body.
//
// Endpoint code builds a KugouRequest field by field and calls request_json (reply.h), or
// send_request directly when the reply is not JSON (encrypted replies). Both block the calling
// worker thread; cancelling the request's token ends the wait at once with the text of the phase
// it is in:
//   "请求已被取消"               before an attempt
//   "请求在重试等待期间被取消"   during the back-off between attempts
//   "请求已被新操作取消"         while waiting for the reply head
//   "响应读取已被新操作取消"     while reading the reply body
// Other failures: "网络请求异常: " or "读取响应字节失败: " followed by the HTTP client's text,
// after three attempts. Any HTTP status is a success with its body.
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kugou/http_client.h"
#include "kugou/service_config.h"
#include "runtime/cancellation.h"

namespace melvo::kugou {

class KugouClient;

enum class SignMode {
  standard,  // SIGN_SALT: every request but the two below
  qr_login,  // QR_SIGN_SALT: the two QR-code sign-in requests
};

// None, a JSON value (written compactly, keys in byte order) or a text sent as it is.
using RequestBody = std::variant<std::monostate, nlohmann::json, std::string>;

// Keys in ascending byte order (std::string compares bytes as unsigned char).
using Params = std::map<std::string, std::string>;

struct KugouRequest {
  // Sent after the fixed headers, in this order. A "User-Agent" here replaces the default one.
  std::vector<std::pair<std::string, std::string>> extra_headers;
  RequestBody body;
  HttpMethod method = HttpMethod::get;
  HostRole base = HostRole::gateway;
  std::string path;  // begins with "/"
  // The endpoint's own parameters; one of them always wins over a default of the same name.
  Params params;
  std::optional<runtime::CancellationToken> cancel;
  bool add_key = false;            // add the request `key` (track-URL lookups)
  bool no_default_params = false;  // add none of the default parameters
  bool cacheable = false;          // request_json may serve and store the reply
  // What identifies the reply in the response cache when the parameters and the body do not: a
  // body that carries the time changes with every call, and a reply that turns over with the day
  // must not be served the next day. Nothing: the parameters and the body are the identity.
  std::optional<std::string> cache_key;
  SignMode sign_mode = SignMode::standard;
};

std::expected<std::string, std::string> send_request(KugouRequest request, KugouClient& client);

// The common start of an endpoint's request: method, host role, path and the endpoint's own
// parameters; headers, body and flags are the caller's to add.
KugouRequest make_request(HttpMethod method, HostRole base, std::string path, Params params = {});

// ---- The pieces, for request_json and for tests. ----

// The text a body is signed and sent as: "" for none.
std::string body_text(const RequestBody& body);

// Form encoding of one key or value: A-Z a-z 0-9 * - . _ kept, space as "+", every other byte as
// "%" and two upper-case hex digits.
std::string form_encode(std::string_view text);

// MD5(hash + key salt + appid + mid + userid) as the request `key`; appid defaults to the
// configuration's, a missing or empty userid to "0".
std::string compute_request_key(const Params& params, std::string_view mid,
                                const ServiceConfig& config);

// MD5(salt + every "key=value" in key order + body + salt).
std::string sign_request(const Params& params, std::string_view body, std::string_view salt);

// A request completed and fixed before the first attempt.
struct PreparedRequest {
  HttpRequest http;
  std::string path;  // for log lines: never the query
  Params params;     // as sent, signature included
  std::uint64_t session_generation = 0;
};

// Steps before sending: defaults, key, signature, URL, headers and cookie. Fails when a header
// value taken from the service or the session holds CR, LF or NUL.
std::expected<PreparedRequest, std::string> prepare_request(const KugouRequest& request,
                                                            KugouClient& client);

// The attempts of one prepared request.
std::expected<std::string, std::string> send_prepared(
    const PreparedRequest& prepared, const std::optional<runtime::CancellationToken>& cancel,
    KugouClient& client);

}  // namespace melvo::kugou
