/*
 * Builds the table of request parameters, host URLs and back-end names for the music service, and
 * decides whether a run uses the compiled values or a loopback service.
 * service_config_from_environment starts from defaults() and passes the variable's text to
 * apply_service_override, which calls with_base only after is_loopback_base has accepted that
 * text. Configurations travel by value, so an override yields a new one and leaves copies already
 * handed out as they were.
 */
#include "kugou/service_config.h"

#include <charconv>
#include <cstdlib>

#include "log/log.h"

namespace melvo::kugou {

std::string_view role_name(HostRole role) {
  switch (role) {
    case HostRole::gateway:
      return "gateway";
    case HostRole::plain_gateway:
      return "plaingateway";
    case HostRole::qr_login:
      return "qrlogin";
    case HostRole::login:
      return "login";
    case HostRole::login_retry:
      return "loginretry";
    case HostRole::lyrics:
      return "lyrics";
    case HostRole::vip:
      return "vip";
    case HostRole::risk_service:
      return "riskservice";
    case HostRole::audio_info:
      return "audioinfo";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // warns about unhandled cases can point out a new role without a name.
  return "gateway";
}

// local_media_allowed keeps its initial false here; with_base is what recomputes it.
ServiceConfig ServiceConfig::defaults() {
  ServiceConfig c;
  c.appid = "3116";
  c.clientver = "11440";
  c.user_agent = "Android15-1070-11083-46-0-DiscoveryDRADProtocol-wifi";

  c.sign_salt = "LnT6xpN3khm36zse0QzvmgTZ3waWdRSA";
  c.qr_sign_salt = "NVPh5oo715z5DIWAeQlhMDsWXXQV4hwt";
  c.key_salt = "185672dd44712f60bb1736df5a377e82";
  c.kg_rf_value = "B9EDA08A64250DEFFBCADDEE00F8F25F";

  c.public_key_pem =
      "-----BEGIN PUBLIC KEY-----\n"
      "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDECi0Np2UR87scwrvTr72L6oO0\n"
      "1rBbbBPriSDFPxr3Z5syug0O24QyQO8bg27+0+4kBzTBTBOZ/WWU0WryL1JSXRTX\n"
      "LgFVxtzIY41Pe7lPOgsfTCn5kZcvKhYKJesKnnJDNr5/abvTGf+rHG3YRwsCHcQ0\n"
      "8/q6ifSioBszvb3QiwIDAQAB\n"
      "-----END PUBLIC KEY-----";

  c.p3_key = "c24f74ca2820225badc01946dba4fdf7";
  c.p3_iv = "adc01946dba4fdf7";
  c.t1_key = "5e4ef500e9597fe004bd09a46d8add98";
  c.t1_iv = "04bd09a46d8add98";
  c.t2_key = "fd14b35e3f81af3817a20ae7adae7020";
  c.t2_iv = "17a20ae7adae7020";
  c.t2_constant = "0f607264fc6318a92b9e13c65db7cd3c";

  c.krc_key_hex = "404761775e3274475136312dced26e69";
  c.personal_radio_fakem = "ca981cfc583a4c37f28d2d49000013c16a0a";
  c.vip_source_id = "90139";
  c.qr_login_page_host = "h5.kugou.com";
  // Ends in "&" so the caller can append its parameters directly. The appid is written out again
  // here, so a change to c.appid has to be made in this text as well.
  c.qr_login_page_prefix = "https://h5.kugou.com/apps/loginQRCode/html/index.html?appid=3116&";

  // The enumerator's value is the array index. This works while the roles run from 0 without gaps
  // and kHostRoleCount matches them; a role without a line below would keep an empty URL.
  auto set_host = [&](HostRole r, const char* url) { c.hosts[static_cast<std::size_t>(r)] = url; };
  set_host(HostRole::gateway, "https://gateway.kugou.com");
  // The same gateway over HTTPS, so the session cookie never crosses the network in the clear.
  set_host(HostRole::plain_gateway, "https://gateway.kugou.com");
  set_host(HostRole::qr_login, "https://login-user.kugou.com");
  // The login back-end through the HTTPS gateway (routed by x-router): these requests carry the
  // session token and the SMS code.
  set_host(HostRole::login, "https://gateway.kugou.com");
  set_host(HostRole::login_retry, "https://loginserviceretry.kugou.com");
  set_host(HostRole::lyrics, "https://lyrics.kugou.com");
  set_host(HostRole::vip, "https://kugouvip.kugou.com");
  set_host(HostRole::risk_service, "https://userservice.kugou.com");
  // Through the HTTPS gateway too: the cover lookup carries the token; its requests name the
  // back-end in x-router already.
  set_host(HostRole::audio_info, "https://gateway.kugou.com");

  // Indexed like set_host, but these are bare names without a scheme, because they are header
  // values and not request URLs.
  auto set_backend = [&](Backend b, const char* host) {
    c.backends[static_cast<std::size_t>(b)] = host;
  };
  set_backend(Backend::tracker_cdn_regional, "trackercdngz.kugou.com");
  set_backend(Backend::tracker_cdn, "trackercdn.kugou.com");
  set_backend(Backend::login, "login.user.kugou.com");
  set_backend(Backend::user_center, "usercenter.kugou.com");
  set_backend(Backend::complex_search, "complexsearch.kugou.com");
  set_backend(Backend::search_tip, "searchtip.kugou.com");
  set_backend(Backend::open_api, "openapi.kugou.com");
  set_backend(Backend::personal_radio, "persnfm.service.kugou.com");
  set_backend(Backend::daily_recommend, "everydayrec.service.kugou.com");
  set_backend(Backend::special_recommend, "specialrec.service.kugou.com");
  set_backend(Backend::public_songs, "pubsongs.kugou.com");
  set_backend(Backend::cloud_list, "cloudlist.service.kugou.com");
  set_backend(Backend::media_store, "media.store.kugou.com");
  set_backend(Backend::audio_info, "kmr.service.kugou.com");
  return c;
}

ServiceConfig ServiceConfig::with_base(std::string_view base) const {
  ServiceConfig c = *this;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // Roles that share one host in the defaults, such as gateway and login, get separate paths here,
  // so a local service can tell them apart.
  for (HostRole r : kHostRoles)
    c.hosts[static_cast<std::size_t>(r)] = std::string(base) + "/" + std::string(role_name(r));
  // A service on this machine hands out streams and covers on this machine.
  c.local_media_allowed = is_loopback_base(base);
  return c;
}

bool is_loopback_base(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return false;
  url.remove_prefix(kScheme.size());
  // Removes a single slash; a second one would stay in the port and be rejected as a non-digit.
  if (url.ends_with('/')) url.remove_suffix(1);
  std::string_view port;
  bool host_ok = false;
  // The colon is part of each literal, so the port is mandatory and a longer name that merely
  // begins with "localhost" does not match.
  for (std::string_view host : {"127.0.0.1:", "localhost:", "[::1]:"}) {
    if (url.starts_with(host)) {
      port = url.substr(host.size());
      host_ok = true;
      break;
    }
  }
  // Five digits are enough for 65535 and keep the parsed number at 99999 or less, leaving the
  // range check below to reject 0 and 65536 upwards.
  if (!host_ok || port.empty() || port.size() > 5) return false;
  for (char ch : port)
    if (ch < '0' || ch > '9') return false;
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && ptr == port.data() + port.size() && value >= 1 && value <= 65535;
}

ServiceConfig apply_service_override(ServiceConfig config, std::optional<std::string_view> value) {
  if (!value) return config;
  if (!is_loopback_base(*value)) {
    // The value itself stays out of the log: it is outside input of unknown shape.
    log::warn(
        "已忽略 MELVO_SERVICE_OVERRIDE: 只接受 http://127.0.0.1:<端口>、http://localhost:<端口> "
        "或 http://[::1]:<端口>");
    return config;
  }
  return config.with_base(*value);
}

ServiceConfig service_config_from_environment() {
  const char* value = std::getenv("MELVO_SERVICE_OVERRIDE");
  // An empty variable counts as unset. Passed on, it would fail the loopback check and log a
  // warning.
  if (!value || !*value) return ServiceConfig::defaults();
  return apply_service_override(ServiceConfig::defaults(), std::string_view(value));
}

}  // namespace melvo::kugou
