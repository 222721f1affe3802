/*
 * Checks how the service settings are made and how they may be redirected. defaults() gives the
 * starting values, with_base() derives a copy whose hosts all sit under one address, and
 * is_loopback_base() says which addresses qualify. apply_service_override() is tested as the path
 * through them: it takes a config and an optional address and returns either a moved config or one
 * with the same hosts. A log tap shows whether a refusal was reported.
 */
#include "kugou/service_config.h"

#include <gtest/gtest.h>

#include "integration/kugou/log_tap.h"

namespace melvo::kugou {
namespace {

// The expected values are written out here instead of being derived, so an accidental edit of a
// default fails the test.
TEST(ServiceConfig, DefaultsAreTheServiceValues) {
  auto c = ServiceConfig::defaults();
  EXPECT_EQ(c.appid, "3116");
  EXPECT_EQ(c.clientver, "11440");
  EXPECT_EQ(c.sign_salt, "LnT6xpN3khm36zse0QzvmgTZ3waWdRSA");
  EXPECT_EQ(c.qr_sign_salt, "NVPh5oo715z5DIWAeQlhMDsWXXQV4hwt");
  EXPECT_EQ(c.key_salt, "185672dd44712f60bb1736df5a377e82");
  EXPECT_EQ(c.kg_rf_value, "B9EDA08A64250DEFFBCADDEE00F8F25F");
  EXPECT_EQ(c.public_key_pem.size(), 271u);
  EXPECT_NE(c.public_key_pem.back(), '\n');
  // Each of these IVs is its key's text from offset 16 on, so a key and its IV have to be changed
  // together.
  EXPECT_EQ(c.p3_iv, c.p3_key.substr(16));
  EXPECT_EQ(c.t1_iv, c.t1_key.substr(16));
  EXPECT_EQ(c.t2_iv, c.t2_key.substr(16));
  EXPECT_EQ(c.host(HostRole::gateway), "https://gateway.kugou.com");
  EXPECT_EQ(c.host(HostRole::plain_gateway), "https://gateway.kugou.com");
  EXPECT_EQ(c.host(HostRole::login), "https://gateway.kugou.com");
  EXPECT_EQ(c.host(HostRole::audio_info), "https://gateway.kugou.com");
  EXPECT_FALSE(c.local_media_allowed);
  EXPECT_EQ(c.backend(Backend::complex_search), "complexsearch.kugou.com");
  EXPECT_EQ(c.backend(Backend::audio_info), "kmr.service.kugou.com");
  // Walks the role list, so a role added there without a host fails. Paths such as
  // "/v2/search/song" begin with a slash, and a host ending in one would double it.
  for (HostRole r : kHostRoles) {
    EXPECT_FALSE(c.host(r).empty());
    EXPECT_NE(c.host(r).back(), '/');
  }
  for (const auto& b : c.backends) EXPECT_FALSE(b.empty());
}

// The base's trailing slash is dropped before the role's segment is added. Roles that share a host
// by default get different segments here, so a server behind the base can tell them apart.
TEST(ServiceConfig, WithBasePutsEveryRoleUnderTheBaseAndKeepsTheKeys) {
  auto c = ServiceConfig::defaults().with_base("http://127.0.0.1:4321/");
  EXPECT_EQ(c.host(HostRole::gateway), "http://127.0.0.1:4321/gateway");
  EXPECT_EQ(c.host(HostRole::plain_gateway), "http://127.0.0.1:4321/plaingateway");
  EXPECT_EQ(c.host(HostRole::qr_login), "http://127.0.0.1:4321/qrlogin");
  EXPECT_EQ(c.host(HostRole::login_retry), "http://127.0.0.1:4321/loginretry");
  EXPECT_EQ(c.host(HostRole::risk_service), "http://127.0.0.1:4321/riskservice");
  EXPECT_EQ(c.host(HostRole::audio_info), "http://127.0.0.1:4321/audioinfo");
  EXPECT_EQ(c.sign_salt, ServiceConfig::defaults().sign_salt);
  EXPECT_EQ(c.backends, ServiceConfig::defaults().backends);
  EXPECT_TRUE(c.local_media_allowed);  // a service on this machine serves media here too
}

TEST(ServiceConfig, OverrideAcceptsOnlyLoopbackBases) {
  const struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:8080", true},
      {"http://localhost:1", true},
      {"http://[::1]:65535", true},
      {"http://127.0.0.1:8080/", true},
      {"https://127.0.0.1:8080", false},  // the fake speaks plain HTTP only
      {"http://127.0.0.1", false},        // no port
      {"http://127.0.0.1:", false},
      {"http://127.0.0.1:0", false},
      {"http://127.0.0.1:65536", false},
      {"http://127.0.0.1:80/api", false},
      {"http://127.0.0.2:80", false},
      {"http://10.0.0.1:80", false},
      {"http://localhost.example.com:80", false},
      {"http://127.0.0.1:80@example.com", false},
      {"http://127.0.0.1:8a", false},
      {"http://127.0.0.1:+80", false},
      {"ftp://127.0.0.1:80", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_base(c.url), c.ok) << c.url;
}

TEST(ServiceConfig, RefusedOverrideChangesNothingAndWarnsOnce) {
  test::LogTap tap;
  auto kept = apply_service_override(ServiceConfig::defaults(), "http://example.com:80");
  EXPECT_EQ(kept.hosts, ServiceConfig::defaults().hosts);
  ASSERT_EQ(tap.warn_lines().size(), 1u);
  // The warning names the setting to look at, while the refused address itself stays out of the
  // log.
  EXPECT_NE(tap.warn_lines()[0].find("MELVO_SERVICE_OVERRIDE"), std::string::npos);
  EXPECT_EQ(tap.text().find("example.com"), std::string::npos);

  // A fresh tap keeps the warning above out of this count: an accepted override and an absent one
  // both have to be silent.
  test::LogTap quiet;
  auto moved = apply_service_override(ServiceConfig::defaults(), "http://localhost:9");
  EXPECT_EQ(moved.host(HostRole::vip), "http://localhost:9/vip");
  auto unset = apply_service_override(ServiceConfig::defaults(), std::nullopt);
  EXPECT_EQ(unset.hosts, ServiceConfig::defaults().hosts);
  EXPECT_TRUE(quiet.warn_lines().empty());
}

}  // namespace
}  // namespace melvo::kugou
