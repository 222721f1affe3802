// How a request is completed before it is sent: defaults, key, signature, query, headers, cookie.
#include "kugou/request.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "integration/kugou/client_fixture.h"
#include "kugou/client.h"
#include "kugou/crypto.h"

namespace melvo::kugou {
namespace {

using test::kTestMid;

constexpr const char* kSalt = "LnT6xpN3khm36zse0QzvmgTZ3waWdRSA";
constexpr const char* kQrSalt = "NVPh5oo715z5DIWAeQlhMDsWXXQV4hwt";

std::string query_of(const PreparedRequest& p) {
  auto q = p.http.url.find('?');
  return q == std::string::npos ? "" : p.http.url.substr(q + 1);
}

std::vector<std::string> keys_of(const Params& params) {
  std::vector<std::string> out;
  for (const auto& [k, v] : params) out.push_back(k);
  return out;
}

class RequestTest : public ::testing::Test {
 protected:
  std::shared_ptr<KugouClient> client = test::make_test_client("http://127.0.0.1:9");

  PreparedRequest prepare(const KugouRequest& r) {
    auto p = prepare_request(r, *client);
    EXPECT_TRUE(p) << (p ? "" : p.error());
    return p ? *p : PreparedRequest{};
  }
};

TEST(FormEncoding, KeepsOnlyTheUnreservedBytes) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"AZaz09*-._", "AZaz09*-._"},
      {"a b", "a+b"},
      {"&", "%26"},
      {"=", "%3D"},
      {"~", "%7E"},
      {"+", "%2B"},
      {"/?%", "%2F%3F%25"},
      {"中文", "%E4%B8%AD%E6%96%87"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(form_encode(c.in), c.out) << c.in;
  EXPECT_EQ(form_encode(std::string("\0\xff", 2)), "%00%FF");
}

TEST(RequestKey, WorkedValueAndItsInputs) {
  auto config = ServiceConfig::defaults();
  Params p{{"hash", "A1B2C3D4E5F60718293A4B5C6D7E8F90"}, {"appid", "3116"}};
  EXPECT_EQ(compute_request_key(p, kTestMid, config), "2eaa5345964e9c8dcbcdefcbc9c10b45");
  p.erase("appid");  // the default appid stands in
  EXPECT_EQ(compute_request_key(p, kTestMid, config), "2eaa5345964e9c8dcbcdefcbc9c10b45");
  p["userid"] = "";  // an empty user id counts as "0"
  EXPECT_EQ(compute_request_key(p, kTestMid, config), "2eaa5345964e9c8dcbcdefcbc9c10b45");
  p["userid"] = "77";
  p["appid"] = "1001";
  EXPECT_EQ(compute_request_key(p, kTestMid, config),
            md5_hex(std::string("A1B2C3D4E5F60718293A4B5C6D7E8F90185672dd44712f60bb1736df5a377e82"
                                "1001") +
                    kTestMid + "77"));
}

TEST(Signature, CoversSaltParamsInKeyOrderAndBody) {
  Params p{{"b", "x y"}, {"a", "1&2"}, {"C", "="}};
  EXPECT_EQ(sign_request(p, "{\"k\":1}", kSalt),
            md5_hex(std::string(kSalt) + "C==a=1&2b=x y{\"k\":1}" + kSalt));
  EXPECT_EQ(sign_request(p, "", kQrSalt),
            md5_hex(std::string(kQrSalt) + "C==a=1&2b=x y" + kQrSalt));
  EXPECT_EQ(sign_request({}, "", kSalt), md5_hex(std::string(kSalt) + kSalt));
}

TEST_F(RequestTest, LoggedInRequestGetsEightDefaultsAndTheSignature) {
  client->set_session("tok", "123", std::string("t1"));
  KugouRequest r;
  r.path = "/v1/x";
  auto p = prepare(r);
  EXPECT_EQ(keys_of(p.params),
            (std::vector<std::string>{"appid", "clienttime", "clientver", "dfid", "mid",
                                      "signature", "token", "userid", "uuid"}));
  EXPECT_EQ(p.params["token"], "tok");
  EXPECT_EQ(p.params["userid"], "123");
  EXPECT_EQ(p.params["dfid"], "-");
  EXPECT_EQ(p.params["mid"], kTestMid);
  Params unsigned_params = p.params;
  unsigned_params.erase("signature");
  EXPECT_EQ(p.params["signature"], sign_request(unsigned_params, "", kSalt));
  EXPECT_EQ(p.http.url, "http://127.0.0.1:9/gateway/v1/x?appid=3116&clienttime=" +
                            p.params["clienttime"] + "&clientver=11440&dfid=-&mid=" + kTestMid +
                            "&signature=" + p.params["signature"] + "&token=tok&userid=123&uuid=-");
}

TEST_F(RequestTest, LoggedOutRequestGetsSixDefaults) {
  KugouRequest r;
  r.path = "/v1/x";
  r.base = HostRole::lyrics;
  auto p = prepare(r);
  EXPECT_EQ(keys_of(p.params), (std::vector<std::string>{"appid", "clienttime", "clientver", "dfid",
                                                         "mid", "signature", "uuid"}));
  EXPECT_TRUE(p.http.url.starts_with("http://127.0.0.1:9/lyrics/v1/x?appid=3116&"));
}

TEST_F(RequestTest, OwnParametersWinOverDefaults) {
  KugouRequest r;
  r.path = "/p";
  r.params = {{"appid", "1001"}, {"clientver", "201"}, {"hash", "ABC"}};
  r.add_key = true;
  auto p = prepare(r);
  EXPECT_EQ(p.params["appid"], "1001");
  EXPECT_EQ(p.params["clientver"], "201");
  EXPECT_EQ(p.params["key"], md5_hex(std::string("ABC") + ServiceConfig::defaults().key_salt +
                                     "1001" + kTestMid + "0"));

  KugouRequest own;
  own.path = "/p";
  own.params = {{"signature", "mine"}, {"clienttime", "1700000000"}};
  auto q = prepare(own);
  EXPECT_EQ(q.params["signature"], "mine");
  EXPECT_EQ(q.http.headers[2], (std::pair<std::string, std::string>{"clienttime", "1700000000"}));
}

TEST_F(RequestTest, NoDefaultParamsLeavesOnlySignatureAndKey) {
  KugouRequest r;
  r.path = "/p";
  r.no_default_params = true;
  EXPECT_EQ(query_of(prepare(r)), "signature=" + md5_hex(std::string(kSalt) + kSalt));
  r.add_key = true;
  auto p = prepare(r);
  EXPECT_EQ(keys_of(p.params), (std::vector<std::string>{"key", "signature"}));
}

TEST_F(RequestTest, ByteOrderAndEncodingInQueryAndSignature) {
  KugouRequest r;
  r.path = "/p";
  r.no_default_params = true;
  r.params = {{"b", "1"}, {"B", "2"}, {"a", "x y&c=d~中"}};
  r.sign_mode = SignMode::qr_login;
  auto p = prepare(r);
  std::string sig = md5_hex(std::string(kQrSalt) + "B=2a=x y&c=d~中b=1" + kQrSalt);
  EXPECT_EQ(query_of(p), "B=2&a=x+y%26c%3Dd%7E%E4%B8%AD&b=1&signature=" + sig);
}

TEST_F(RequestTest, FixedHeadersAndCookie) {
  client->set_dfid("DFID1");
  client->set_session("tok", "55", std::nullopt);
  KugouRequest r;
  r.path = "/p";
  r.method = HttpMethod::post;
  r.extra_headers = {{"x-router", "complexsearch.kugou.com"}, {"User-Agent", "custom"}};
  r.body = nlohmann::json{{"b", 1}, {"a", "中"}};
  auto p = prepare(r);
  const std::string clienttime = p.params["clienttime"];
  const std::string cookie = std::string("dfid=DFID1; KUGOU_API_MID=") + kTestMid +
                             "; kg_mid=" + kTestMid + "; kg_dfid=DFID1; token=tok; userid=55";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"dfid", "DFID1"},
      {"mid", kTestMid},
      {"clienttime", clienttime},
      {"kg-rc", "1"},
      {"kg-thash", "5d816a0"},
      {"kg-rec", "1"},
      {"kg-rf", "B9EDA08A64250DEFFBCADDEE00F8F25F"},
      {"Cookie", cookie},
      {"x-router", "complexsearch.kugou.com"},
      {"User-Agent", "custom"},
      {"Content-Type", "application/json;charset=utf-8"},
  };
  EXPECT_EQ(p.http.headers, expected);
  EXPECT_EQ(p.http.body, R"({"a":"中","b":1})");
  Params unsigned_params = p.params;
  unsigned_params.erase("signature");
  EXPECT_EQ(p.params["signature"], sign_request(unsigned_params, R"({"a":"中","b":1})", kSalt));

  client->set_session("", "", std::nullopt);
  KugouRequest text;
  text.path = "/p";
  text.method = HttpMethod::post;
  text.body = std::string("raw text");
  auto t = prepare(text);
  EXPECT_EQ(t.http.headers[7].second, std::string("dfid=DFID1; KUGOU_API_MID=") + kTestMid +
                                          "; kg_mid=" + kTestMid +
                                          "; kg_dfid=DFID1; token=; userid=0");
  EXPECT_EQ(t.http.headers.back(),
            (std::pair<std::string, std::string>{"Content-Type", "text/plain;charset=utf-8"}));
  EXPECT_EQ(t.http.body, "raw text");
}

TEST(RequestRoles, NoRequestCarryingTheTokenLeavesInTheClear) {
  KugouClient::Parts parts;
  parts.identity = DeviceIdentity{test::kTestGuid, kTestMid, "3a:1f:00:c2:9b:46"};
  KugouClient client(std::move(parts));  // the service's own hosts
  client.set_session("secret-token", "77", std::string("t1"));
  for (HostRole role : kHostRoles) {
    KugouRequest r;
    r.base = role;
    r.path = "/p";
    auto p = prepare_request(r, client);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->http.url.starts_with("https://")) << role_name(role) << ": " << p->http.url;
  }
}

TEST_F(RequestTest, TheLoginRoleNamesItsBackEndAtTheGateway) {
  KugouRequest r;
  r.base = HostRole::login;
  r.path = "/v7/login_by_token";
  auto p = prepare(r);
  auto count = std::count_if(p.http.headers.begin(), p.http.headers.end(), [](const auto& h) {
    return h == std::pair<std::string, std::string>{"x-router", "login.user.kugou.com"};
  });
  EXPECT_EQ(count, 1);
  EXPECT_EQ(p.http.headers[8].first, "x-router");  // right after the fixed headers

  r.extra_headers = {{"x-router", "login.user.kugou.com"}};  // an endpoint that names it itself
  auto own = prepare(r);
  EXPECT_EQ(std::count_if(own.http.headers.begin(), own.http.headers.end(),
                          [](const auto& h) { return h.first == "x-router"; }),
            1);
  r.base = HostRole::gateway;
  r.extra_headers.clear();
  auto other = prepare(r);
  EXPECT_TRUE(std::none_of(other.http.headers.begin(), other.http.headers.end(),
                           [](const auto& h) { return h.first == "x-router"; }));
}

TEST_F(RequestTest, HeaderValuesWithLineBreaksAreRefused) {
  const std::string bad[] = {"tok\r\nX-Evil: 1", "tok\n", std::string("tok\0x", 5)};
  for (const auto& token : bad) {
    client->set_session(token, "1", std::nullopt);
    KugouRequest r;
    r.path = "/p";
    auto p = prepare_request(r, *client);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "请求头含有非法字符 (CR/LF/NUL): Cookie");
  }
  client->set_session("tok", "1", std::nullopt);
  client->set_dfid("d\rf");
  KugouRequest r;
  r.path = "/p";
  auto p = prepare_request(r, *client);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "请求头含有非法字符 (CR/LF/NUL): dfid");
  // send_request fails the same way, before any attempt.
  EXPECT_EQ(send_request(r, *client).error(), "请求头含有非法字符 (CR/LF/NUL): dfid");
}

}  // namespace
}  // namespace melvo::kugou
