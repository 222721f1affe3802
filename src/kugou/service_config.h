#pragma once
// ServiceConfig: every fixed value the music service checks against its own copies (salts, keys,
// the public key, hosts by role, x-router back-ends). The compiled defaults are the service's;
// tests and demos may point the hosts at a loopback fake, and nothing else can change them.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace melvo::kugou {

// The service hosts a request can go to. The role names are the path prefixes of the fake service.
enum class HostRole {
  gateway,
  plain_gateway,
  qr_login,
  login,
  login_retry,
  lyrics,
  vip,
  risk_service,
  audio_info,
};
inline constexpr std::size_t kHostRoleCount = 9;
inline constexpr std::array<HostRole, kHostRoleCount> kHostRoles = {
    HostRole::gateway, HostRole::plain_gateway, HostRole::qr_login,
    HostRole::login,   HostRole::login_retry,   HostRole::lyrics,
    HostRole::vip,     HostRole::risk_service,  HostRole::audio_info,
};
// "gateway", "plaingateway", "qrlogin", "login", "loginretry", "lyrics", "vip", "riskservice",
// "audioinfo".
std::string_view role_name(HostRole role);

// The gateway's internal back-ends, named by the `x-router` header.
enum class Backend {
  tracker_cdn_regional,  // verification and authorisation of track URLs
  tracker_cdn,           // second track-URL lookup
  login,
  user_center,
  complex_search,
  search_tip,
  open_api,
  personal_radio,
  daily_recommend,
  special_recommend,
  public_songs,
  cloud_list,
  media_store,  // privilege query
  audio_info,
};
inline constexpr std::size_t kBackendCount = 14;

struct ServiceConfig {
  // Default parameters and the client build the service sees.
  std::string appid;
  std::string clientver;
  std::string user_agent;

  std::string sign_salt;     // signature, sign mode standard; hash_app_key
  std::string qr_sign_salt;  // signature, sign mode QR login
  std::string key_salt;      // request `key`
  std::string kg_rf_value;   // header kg-rf

  // RSA-1024 SubjectPublicKeyInfo, PEM.
  std::string public_key_pem;

  // Login keys (AES-256-CBC); each IV is the second half of its key.
  std::string p3_key, p3_iv;
  std::string t1_key, t1_iv;
  std::string t2_key, t2_iv;
  std::string t2_constant;

  std::string krc_key_hex;           // 16 bytes, hex
  std::string personal_radio_fakem;  // `fakem` of the personal radio
  std::string vip_source_id;         // `source_id` of the VIP reward claim
  std::string qr_login_page_host;
  std::string qr_login_page_prefix;  // the page address up to the query the caller appends

  // Base URLs by role: scheme and host, no path, no trailing "/".
  std::array<std::string, kHostRoleCount> hosts;
  // Host names by back-end, for the x-router header.
  std::array<std::string, kBackendCount> backends;

  // Stream and cover URLs that name this machine or a private network are refused, so a reply
  // cannot make the player fetch from local services. Only a loopback service (tests, demos)
  // may name loopback media.
  bool local_media_allowed = false;

  const std::string& host(HostRole role) const { return hosts[static_cast<std::size_t>(role)]; }
  const std::string& backend(Backend b) const { return backends[static_cast<std::size_t>(b)]; }

  // The service's own values.
  static ServiceConfig defaults();

  // The same keys and salts with every host at `base` + "/" + the role's name; local media are
  // allowed when `base` is a loopback address.
  ServiceConfig with_base(std::string_view base) const;
};

// True for exactly http://127.0.0.1:<port>, http://localhost:<port> or http://[::1]:<port>
// (port 1 to 65535, optionally one trailing "/").
bool is_loopback_base(std::string_view url);

// Applies an override value (the text of MELVO_SERVICE_OVERRIDE): a loopback base replaces every
// host; any other value is ignored with one WARN line. nullopt changes nothing.
ServiceConfig apply_service_override(ServiceConfig config, std::optional<std::string_view> value);

// The defaults with MELVO_SERVICE_OVERRIDE applied.
ServiceConfig service_config_from_environment();

}  // namespace melvo::kugou
