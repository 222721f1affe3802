// The account's service calls against the fake service, in-process: registration, the logins
// with their encrypted fields, the refresh and its race with a login, the profile, the VIP claim
// and the daily claim on a set date. The fake re-checks every field it can read.
#include <gtest/gtest.h>

#include <future>

#include "integration/kugou/client_fixture.h"
#include "integration/kugou/log_tap.h"
#include "kugou/client.h"
#include "kugou/crypto.h"
#include "kugou/endpoints/device.h"
#include "kugou/endpoints/login.h"
#include "kugou/endpoints/vip.h"
#include "kugou/service_day.h"
#include "storage/database.h"
#include "storage/secret_protector.h"
#include "storage/settings.h"
#include "support/fake_service.h"
#include "support/fake_service_account.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace melvo::kugou {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeFault;
using test::FakeRequest;

// Months and days count from 1, so utc(2026, 1, 5, 16, 0) is 16:00 UTC on 5 January 2026.
runtime::WallTimePoint utc(int y, unsigned m, unsigned d, int h, int min) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min};
}

// Calls the account functions directly. The client holds the session in memory and the database
// holds its stored copy; the logins and the stored-session refresh are given both, so tests
// compare the two afterwards.
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = *storage::open_database(dir.path());
    // Installed before any login runs, because logins store the token and t1 protected and the
    // tests read them back with kv_get_protected.
    storage::set_secret_protector(*db, std::make_shared<storage::FixedKeyProtector>());
  }
  void TearDown() override {
    EXPECT_EQ(routes.problems(), std::vector<std::string>{});
    EXPECT_EQ(fake.signature_mismatches(), 0);
  }

  std::vector<FakeRequest> sent(const std::string& role, const std::string& path) const {
    std::vector<FakeRequest> out;
    for (auto& r : fake.requests())
      if (r.role == role && r.path == path) out.push_back(std::move(r));
    return out;
  }
  // Paths without the role, unlike the role-and-path strings of the headless test.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) out.push_back(r.path);
    return out;
  }
  // Signs in the fake's login account by QR code.
  void qr_login() {
    // Signs in whichever account the fake is set to, so a test can call set_login_account and run
    // this again to switch users. The assertions here leave only this helper, not the calling
    // test.
    auto key = get_qr_key(*client);
    ASSERT_TRUE(key) << key.error();
    const std::string qrcode = (*key)["data"]["qrcode"];
    // The third poll is the one that confirms the login; the check below then proves that the
    // client took over the session.
    for (int poll = 0; poll < 3; ++poll) ASSERT_TRUE(check_qr_status(*client, *db, qrcode));
    ASSERT_NE(client->read_credentials().token, "");
  }
  // Returns the stored text as it is. That suits the user id and nickname, which are stored plain;
  // the token and t1 need kv_get_protected.
  std::optional<std::string> setting(const char* key) { return storage::kv_get(*db, key); }

  // Declared first because the routes and the client's base address both depend on it. Likewise
  // `dir` precedes `db`, so the database handle is released before the folder object goes away.
  test::FakeService fake;
  test::FakeAccountRoutes routes{fake};
  test::TempDir dir;
  std::shared_ptr<storage::Database> db;
  std::shared_ptr<KugouClient> client = test::make_test_client(fake.base_url());
};

TEST_F(AccountTest, RegistrationSetsTheFingerprintThatLaterRequestsCarry) {
  test::LogTap log;
  // Registration takes no database: it returns the fingerprint and sets it in the client, and
  // storing it is left to the caller.
  auto dfid = register_device(*client);
  ASSERT_TRUE(dfid) << dfid.error();
  EXPECT_EQ(*dfid, test::kFakeDfid);
  EXPECT_EQ(client->read_dfid(), test::kFakeDfid);
  EXPECT_NE(log.text().find("[INFO] 成功注册酷狗概念版设备指纹 dfid: " + *dfid), std::string::npos);
  auto registration = sent("riskservice", "/risk/v3/r_register_dev");
  ASSERT_EQ(registration.size(), 1u);
  EXPECT_EQ(registration[0].method, "POST");
  EXPECT_EQ(registration[0].header("Content-Type"), "text/plain;charset=utf-8");

  ASSERT_TRUE(get_vip_detail(*client));
  auto next = sent("vip", "/v1/get_union_vip").at(0);
  EXPECT_EQ(next.param("dfid"), *dfid);
  EXPECT_EQ(next.header("dfid"), *dfid);
  // The cookie carries the fingerprint twice, as its first member dfid and again further on as
  // kg_dfid.
  EXPECT_TRUE(next.header("Cookie").starts_with("dfid=" + *dfid + "; ")) << next.header("Cookie");
  EXPECT_NE(next.header("Cookie").find("; kg_dfid=" + *dfid + "; "), std::string::npos);
}

TEST_F(AccountTest, ARegistrationWithoutAUsableFingerprintChangesNothing) {
  // The first value would split into a second cookie member if it were sent, so it is refused
  // whole and not shortened to "ab". The others are empty, a number, absent, and not JSON at all.
  for (const char* reply : {R"({"data":{"dfid":"ab; token=forged"}})", R"({"data":{"dfid":""}})",
                            R"({"data":{"dfid":7}})", R"({"status":0})", "<html>"}) {
    SCOPED_TRACE(reply);
    routes.set_register_reply(reply);
    auto dfid = register_device(*client);
    ASSERT_FALSE(dfid);
    EXPECT_EQ(dfid.error(), "设备注册未返回有效 dfid");
    // "-" is what a client without a fingerprint holds and sends, and a failed registration must
    // leave it so. The request after the loop shows that other calls still work in that state.
    EXPECT_EQ(client->read_dfid(), "-");
  }
  ASSERT_TRUE(get_vip_detail(*client));
  EXPECT_TRUE(sent("vip", "/v1/get_union_vip").at(0).header("Cookie").starts_with("dfid=-; "));
}

// A client whose random key texts are known to the test: it can read what an encrypted request
// carries and answer it encrypted.
std::shared_ptr<KugouClient> client_with_random(const std::string& base, const std::string& seed) {
  KugouClient::Parts parts;
  // The fixed guid lets the registration test rebuild the expected device profile and compare it
  // in full.
  parts.identity = DeviceIdentity{test::kTestGuid, test::kTestMid, "3a:1f:00:c2:9b:46"};
  parts.config = ServiceConfig::defaults().with_base(base);
  // The seed fixes what the client draws. The tests can predict its first key text only, so they
  // build a new client whenever they need to know the key again.
  parts.random = std::make_shared<FixedRandomSource>(seed);
  return std::make_shared<KugouClient>(std::move(parts));
}

// The key text the first encryption of a client made with `seed` uses.
std::string first_key(const std::string& seed, std::size_t n) {
  // A second source with the same seed repeats the client's first draw, provided `n` is the length
  // the client asks for: 6 for the registration, 16 for the logins.
  FixedRandomSource random(seed);
  return random_key_string(n, random);
}

// Turns each pair of hex digits into one byte, so "4a6f" gives the bytes 0x4a and 0x6f. A single
// digit left at the end is ignored, and an empty text gives an empty result.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

TEST_F(AccountTest, AnEncryptedRegistrationReplyIsReadWithTheRequestsKey) {
  client = client_with_random(fake.base_url(), "register");
  // The MD5 of the key text, as 32 hex characters, serves as both halves of the cipher setup: the
  // first 16 characters are the AES key and the last 16 the initialization vector.
  const std::string key = md5_hex(first_key("register", 6));
  auto sealed = test::fake_aes_cbc(true, R"({"status":1,"data":{"dfid":"sealedDfid42"}})",
                                   key.substr(0, 16), key.substr(16));
  ASSERT_TRUE(sealed);
  // The sealed reply goes out as raw bytes, whereas the request body read below is base64 text.
  routes.set_register_reply(*sealed);
  auto dfid = register_device(*client);
  ASSERT_TRUE(dfid) << dfid.error();
  EXPECT_EQ(*dfid, "sealedDfid42");

  // What was sent is the device profile under that key.
  auto body = util::base64_decode(sent("riskservice", "/risk/v3/r_register_dev").at(0).body);
  ASSERT_TRUE(body);
  auto profile = test::fake_aes_cbc(false, *body, key.substr(0, 16), key.substr(16));
  ASSERT_TRUE(profile);
  EXPECT_EQ(*profile, device_profile_text(test::kTestGuid));
}

TEST_F(AccountTest, SecuParamsOfALoginReplyAreMergedStoredAndNotHandedOn) {
  client = client_with_random(fake.base_url(), "phone");
  // Logins use all 32 hex characters as the AES key, not just the first half as the registration
  // does. The initialization vector is again the last 16 characters.
  const std::string key = md5_hex(first_key("phone", 16));
  // Encrypts as the service would and writes the result as hex, the form in which secu_params
  // travels.
  auto seal = [&](const std::string& plain) {
    return test::fake_hex(*test::fake_aes_cbc(true, plain, key, key.substr(16)));
  };
  // In the first case the sealed user id 30003 replaces the 10001 sent in the clear beside it. In
  // the second the sealed text is not JSON, so it becomes the token and the clear user id stays.
  const struct {
    std::string plaintext;
    const char* token;
    const char* userid;
  } cases[] = {
      {R"({"token":"sealed-token","userid":30003,"t1":"sealed-t1"})", "sealed-token", "30003"},
      {"bare-token-text", "bare-token-text", "10001"},  // a bare text is the token
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plaintext);
    // Rebuilt for each case so that the login is again the first encryption of its client;
    // otherwise `key` would no longer fit.
    client = client_with_random(fake.base_url(), "phone");
    fake.clear_requests();
    const std::string sealed = seal(c.plaintext);
    // The handler refers to `sealed` of this pass, so the login that triggers it must finish
    // inside the same pass.
    fake.route("POST", "loginretry", "/v7/login_by_verifycode", [&](const FakeRequest&) {
      return test::FakeReply::json(
          {{"status", 1},
           {"error_code", 0},
           {"data", {{"userid", 10001}, {"nickname", "密封"}, {"secu_params", sealed}}}});
    });
    // The spaces around the code are deliberate: the payload decrypted below holds "246810"
    // without them.
    auto reply = login_cellphone(*client, *db, "13800138000", " 246810 ");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(client->read_credentials().token, c.token);
    EXPECT_EQ(client->read_credentials().userid, c.userid);
    EXPECT_EQ(storage::kv_get_protected(*db, "user_token"), c.token);
    for (const char* secret : {"secu_params", "token", "t1"})
      EXPECT_FALSE((*reply)["data"].contains(secret)) << secret;

    // The number travels unmasked only inside `params`, under the same key.
    auto body = json::parse(sent("loginretry", "/v7/login_by_verifycode").at(0).body);
    auto payload =
        test::fake_aes_cbc(false, unhex(body["params"].get<std::string>()), key, key.substr(16));
    ASSERT_TRUE(payload);
    // Compared as text, which also fixes the order of the two fields.
    EXPECT_EQ(*payload, R"({"code":"246810","mobile":"13800138000"})");
  }
  // The bare token of the second case brought no t1, and the value stored by the first case is
  // still in the database.
  EXPECT_EQ(storage::kv_get_protected(*db, "user_t1"), "sealed-t1");
}

TEST_F(AccountTest, ThePasswordTravelsAsItsDigest) {
  // A password that is already 32 hex digits is taken as a digest and only put in lower case. The
  // second is 32 characters long with its leading space but 31 after trimming, so it is hashed,
  // without the space.
  const struct {
    const char* password;
    std::string pwd;
  } cases[] = {
      {"0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcdef"},
      {" 0123456789abcdef0123456789abcde", md5_hex("0123456789abcdef0123456789abcde")},
  };
  for (const auto& c : cases) {
    client = client_with_random(fake.base_url(), "password");
    fake.clear_requests();
    ASSERT_TRUE(login_password(*client, *db, "listener", c.password));
    const std::string key = md5_hex(first_key("password", 16));
    auto body = json::parse(sent("gateway", "/v9/login_by_pwd").at(0).body);
    auto payload =
        test::fake_aes_cbc(false, unhex(body["params"].get<std::string>()), key, key.substr(16));
    ASSERT_TRUE(payload);
    auto fields = json::parse(*payload);
    EXPECT_EQ(fields["pwd"], c.pwd) << c.password;
    EXPECT_EQ(fields["code"], "");
    // The time inside the encrypted fields must equal the one in the open body, so both have to
    // come from a single reading of the clock.
    EXPECT_EQ(fields["clienttime_ms"], body["clienttime_ms"]);
  }
}

TEST_F(AccountTest, LoginsSendTheServiceLayoutAndLogOnlyTheUserId) {
  // Set up before the first login, so the search for secrets at the end covers the log lines of
  // each sign-in.
  test::LogTap log;
  qr_login();
  // Read straight after its login, since a later sign-in of the same user may replace the token
  // the fake remembers.
  const std::string qr_token = routes.token_of("10001");

  auto sms = send_sms_code(*client, " 13800138000 ");
  ASSERT_TRUE(sms) << sms.error();
  EXPECT_EQ((*sms)["status"], 1);
  // Both sides are parsed, so the order of the members does not matter here. The number is sent
  // without the surrounding spaces.
  EXPECT_EQ(json::parse(sent("login", "/v7/send_mobile_code").at(0).body),
            json::parse(R"({"businessid":5,"mobile":"13800138000","plat":3})"));

  auto phone = login_cellphone(*client, *db, " 13800138000 ", " 246810 ");
  ASSERT_TRUE(phone) << phone.error();
  EXPECT_EQ((*phone)["status"], 1);
  const std::string phone_token = routes.token_of("10001");
  EXPECT_EQ(client->read_credentials().token, phone_token);
  auto phone_body = json::parse(sent("loginretry", "/v7/login_by_verifycode").at(0).body);
  // The open body shows the first two digits and the last, with five asterisks between them
  // whatever is left out: 13800138000 becomes 13*****0.
  EXPECT_EQ(phone_body["mobile"], "13*****0");
  // This test registers no device, so the login sends the placeholder.
  EXPECT_EQ(phone_body["dfid"], "-");

  const std::string digest = "0123456789ABCDEF0123456789ABCDEF";
  auto password = login_password(*client, *db, "  listener  ", digest);
  ASSERT_TRUE(password) << password.error();
  auto password_body = json::parse(sent("gateway", "/v9/login_by_pwd").at(0).body);
  EXPECT_EQ(password_body["username"], "listener");
  const std::string password_token = routes.token_of("10001");
  EXPECT_EQ(storage::kv_get_protected(*db, "user_token"), password_token);
  EXPECT_EQ(storage::kv_get_protected(*db, "user_t1"), routes.t1_of("10001"));

  // What goes back to the page holds no secret of the login.
  for (const json& reply : {*phone, *password}) {
    EXPECT_FALSE(reply["data"].contains("token")) << reply.dump();
    EXPECT_FALSE(reply["data"].contains("t1")) << reply.dump();
    EXPECT_EQ(reply["data"]["userid"], 10001);
  }
  // Taken after the last login, so one copy is searched for the secrets of all three, including
  // the code, the phone number and the password digest as it was passed in.
  const std::string text = log.text();
  EXPECT_NE(text.find("[INFO] 扫码登录成功，用户 ID: 10001"), std::string::npos);
  EXPECT_NE(text.find("[INFO] 手机验证码登录成功，用户 ID: 10001"), std::string::npos);
  EXPECT_NE(text.find("[INFO] 账号密码登录成功，用户 ID: 10001"), std::string::npos);
  for (const std::string& secret : {qr_token, phone_token, password_token, routes.t1_of("10001"),
                                    std::string("246810"), std::string("13800138000"), digest})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(AccountTest, ALoginTheServiceRefusesStoresNothing) {
  // The error code turns the fake's usual answer into a refusal for the next request to this path.
  fake.push_fault(FakeFault{.path = "/loginretry/v7/login_by_verifycode", .error_code = 34175});
  auto phone = login_cellphone(*client, *db, "13800138000", "1");
  // A refusal by the service is still a successful call: the reply comes back with status 0, and
  // callers must look at that before treating the user as signed in.
  ASSERT_TRUE(phone) << phone.error();
  EXPECT_EQ((*phone)["status"], 0);
  EXPECT_FALSE((*phone)["data"].contains("token"));  // the fake's data had one
  EXPECT_FALSE(setting("user_token"));
  EXPECT_EQ(client->read_credentials().userid, "0");
}

TEST_F(AccountTest, RefreshSendsTheStoredSessionAndTheStartUpStoresItsReply) {
  // Without a session the refresh fails on its own check, before anything is sent; the request
  // count of zero confirms it.
  auto none = refresh_login_token(*client);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "当前未登录，无需刷新 Token");
  EXPECT_EQ(fake.request_count(), 0u);

  qr_login();
  const std::string first = routes.token_of("10001");
  // This call only returns the service's reply. refresh_stored_session further down sends its own
  // request and then puts the new token into both the client and the database.
  auto reply = refresh_login_token(*client);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["status"], 1);
  // The refresh alone changes nothing.
  EXPECT_EQ(client->read_credentials().token, first);
  EXPECT_EQ(storage::kv_get_protected(*db, "user_token"), first);

  auto session = refresh_stored_session(*client, *db);
  ASSERT_TRUE(session) << session.error();
  const std::string refreshed = routes.token_of("10001");
  EXPECT_NE(refreshed, first);
  EXPECT_EQ(client->read_credentials().token, refreshed);
  EXPECT_EQ(storage::kv_get_protected(*db, "user_token"), refreshed);
  EXPECT_EQ(client->read_credentials().t1, routes.t1_of("10001"));  // no t1 in the reply: kept
}

TEST_F(AccountTest, ARefreshNeverOverwritesALoginFinishedMeanwhile) {
  qr_login();
  // The next QR login will sign in another user, so the late refresh of 10001 and the new session
  // of 20002 can be told apart in each field.
  routes.set_login_account({"20002", "新账号", true});
  // The fake receives the refresh but holds back the start of its reply, which keeps the refresh
  // open for as long as the test needs.
  fake.push_fault(FakeFault{.path = "/login/v5/login_by_token", .stall_head = true});
  // The launch policy matters: a deferred task would not run until get(), and the wait for the
  // stalled request would be in vain.
  auto refresh =
      std::async(std::launch::async, [&] { return refresh_stored_session(*client, *db); });
  // Makes sure the refresh has left with the old session before the second login begins; otherwise
  // it could start with the new one and there would be no race.
  ASSERT_TRUE(fake.wait_for_stalls(1));
  qr_login();
  // Must come before get(), which waits for the refresh and therefore for the reply being held
  // back.
  fake.release_stalls();
  auto result = refresh.get();
  // The service did answer, but for a session that is no longer the current one, so the result is
  // an error and nothing of it is stored.
  EXPECT_FALSE(result);

  EXPECT_EQ(client->read_credentials().userid, "20002");
  EXPECT_EQ(client->read_credentials().token, routes.token_of("20002"));
  EXPECT_EQ(setting("user_id"), "20002");
  EXPECT_EQ(setting("user_nickname"), "新账号");
  EXPECT_EQ(storage::kv_get_protected(*db, "user_token"), routes.token_of("20002"));
  EXPECT_EQ(storage::kv_get_protected(*db, "user_t1"), routes.t1_of("20002"));
}

TEST_F(AccountTest, ProfileRequestNamesTheUserAndTheTime) {
  qr_login();
  // Whole seconds are read before and after the call, and visit_time must lie between them. Equal
  // values are fine, since the call usually takes less than a second.
  const auto before = unix_time_secs();
  auto profile = fetch_user_profile(*client);
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ((*profile)["data"]["nickname"], "林间听众");
  auto request = sent("gateway", "/v3/get_my_info").at(0);
  auto body = json::parse(request.body);
  // The body carries the user id as a number, although the credentials keep it as text.
  EXPECT_EQ(body["userid"], 10001);
  EXPECT_GE(body["visit_time"].get<std::int64_t>(), before);
  EXPECT_LE(body["visit_time"].get<std::int64_t>(), unix_time_secs());
  EXPECT_EQ(request.param("token"), routes.token_of("10001"));
}

TEST_F(AccountTest, ClaimNeedsTheServicesYes) {
  qr_login();
  auto granted = claim_vip_rewards(*client);
  ASSERT_TRUE(granted) << granted.error();
  // The result joins two replies: `receive` from the claim and `upgrade` from the request that
  // follows it.
  EXPECT_EQ((*granted)["receive"]["status"], 1);
  EXPECT_EQ((*granted)["upgrade"]["status"], 1);
  auto claim = sent("gateway", "/youth/v1/recharge/receive_vip_listen_song").at(0);
  EXPECT_EQ(claim.param("source_id"), "90139");
  // The date is that of the service's day, not of UTC or the local time zone, and it is derived
  // from the day number.
  EXPECT_EQ(claim.param("receive_day"),
            service_day_date(*service_day_number(std::chrono::system_clock::now())));
  EXPECT_EQ(sent("gateway", "/youth/v1/listen_song/upgrade_vip_reward").at(0).param("kugouid"),
            "10001");
  auto detail = get_vip_detail(*client);
  ASSERT_TRUE(detail);
  EXPECT_EQ((*detail)["data"]["is_vip"], 1);

  // A refused claim fails with the service's words and sends no upgrade.
  fake.clear_requests();
  // The error code is 0 here too, so the status alone must decide that the claim was refused.
  routes.set_claim_reply(json{{"status", 0}, {"error_code", 0}, {"error_msg", "今日已领取"}});
  auto refused = claim_vip_rewards(*client);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "领取 VIP 未成功: 今日已领取");
  // The exact list proves that the upgrade is not attempted after a refusal.
  EXPECT_EQ(paths(), std::vector<std::string>{"/youth/v1/recharge/receive_vip_listen_song"});

  // An upgrade that cannot be sent leaves its place empty; the claim stands.
  routes.set_claim_reply(std::nullopt);
  // A POST that may have reached the service is not sent again, so one cut reply is enough.
  fake.push_fault(
      FakeFault{.path = "/gateway/youth/v1/listen_song/upgrade_vip_reward", .cut_after = 0});
  // Still a success, because the first of the two requests was granted; callers must expect
  // `upgrade` to be null.
  auto no_upgrade = claim_vip_rewards(*client);
  ASSERT_TRUE(no_upgrade) << no_upgrade.error();
  EXPECT_TRUE((*no_upgrade)["upgrade"].is_null());

  // A claim that cannot be sent fails, and sends no upgrade either.
  fake.clear_requests();
  fake.push_fault(
      FakeFault{.path = "/gateway/youth/v1/recharge/receive_vip_listen_song", .cut_after = 0});
  auto lost = claim_vip_rewards(*client);
  ASSERT_FALSE(lost);
  // The message comes from reading the reply and not from the service, so it lacks the prefix of a
  // refused claim.
  EXPECT_TRUE(lost.error().starts_with("读取响应字节失败: ")) << lost.error();
  EXPECT_EQ(sent("gateway", "/youth/v1/listen_song/upgrade_vip_reward").size(), 0u);
}

TEST_F(AccountTest, KugouidIsTheUserIdNumber) {
  routes.set_claim_reply(json{{"status", 1}, {"error_code", 0}});
  // A plus sign is accepted, while a negative number, plain letters and 18446744073709551616, one
  // more than an unsigned 64-bit integer can hold, each give 0.
  const struct {
    const char* userid;
    const char* kugouid;
  } cases[] = {{"+12", "12"}, {"-3", "0"}, {"abc", "0"}, {"18446744073709551616", "0"}};
  for (const auto& c : cases) {
    fake.clear_requests();
    // Sets the session directly, since no QR login would produce such user ids. Only the client
    // changes; nothing is written to the database.
    client->set_session("tok", c.userid, std::nullopt);
    ASSERT_TRUE(claim_vip_rewards(*client));
    EXPECT_EQ(sent("gateway", "/youth/v1/listen_song/upgrade_vip_reward").at(0).param("kugouid"),
              c.kugouid)
        << c.userid;
  }
}

// Builds its own setup instead of using the fixture because the client must run on a clock the
// test can move.
TEST(DailyVipClaim, FollowsTheServiceDayAndRecordsOnlyAGrantedClaim) {
  test::FakeService fake;
  test::FakeAccountRoutes routes(fake);
  routes.set_claim_reply(json{{"status", 1}, {"error_code", 0}});
  test::TempDir dir;
  auto db = *storage::open_database(dir.path());
  // Shared with the client, so moving it changes the time the next claim sees without a new client
  // or a new session.
  auto clock = std::make_shared<runtime::ManualClock>();
  auto client = test::make_test_client(fake.base_url(), clock);
  client->set_session("tok", "10001", std::nullopt);
  // Counts the days since 1 January 1970 with the calendar types alone, independent of the
  // service-day code under test. For 5 January 2026 that is "20458".
  auto day_of = [](int y, unsigned m, unsigned d) {
    return std::to_string(sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count());
  };

  // The steps share one database and build on each other. The refusal stores nothing, so the
  // second step claims for the same day; the third finds that day recorded and sends nothing.
  const struct {
    runtime::WallTimePoint at;
    bool refused;
    DailyClaim outcome;
    const char* receive_day;  // the claim sent, or nothing
    std::string stored;       // last_auto_vip_day afterwards
  } steps[] = {
      {utc(2026, 1, 5, 15, 0), true, DailyClaim::failed, "2026-01-05", ""},
      {utc(2026, 1, 5, 15, 59), false, DailyClaim::claimed, "2026-01-05", day_of(2026, 1, 5)},
      {utc(2026, 1, 5, 15, 59), false, DailyClaim::already_claimed, nullptr, day_of(2026, 1, 5)},
      // 16:00 UTC is midnight at UTC+8: a new service day.
      {utc(2026, 1, 5, 16, 0), false, DailyClaim::claimed, "2026-01-06", day_of(2026, 1, 6)},
      {utc(2026, 1, 5, 23, 30), false, DailyClaim::already_claimed, nullptr, day_of(2026, 1, 6)},
      {utc(2026, 1, 6, 16, 0), false, DailyClaim::claimed, "2026-01-07", day_of(2026, 1, 7)},
  };
  test::LogTap log;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.receive_day ? s.receive_day : "no claim");
    // Cleared for each step, so that an empty list means this step sent no request at all.
    fake.clear_requests();
    clock->set_wall_now(s.at);
    routes.set_claim_reply(s.refused ? json{{"status", 0}, {"error_code", 0}, {"msg", "风控"}}
                                     : json{{"status", 1}, {"error_code", 0}});
    EXPECT_EQ(claim_daily_vip(*client, *db), s.outcome);
    auto claims = fake.requests();
    if (s.receive_day) {
      // A granted claim is followed by the upgrade request, so the list may hold more than one
      // entry; the claim is the first.
      ASSERT_FALSE(claims.empty());
      EXPECT_EQ(claims[0].param("receive_day"), s.receive_day);
    } else {
      EXPECT_TRUE(claims.empty());
    }
    // A missing setting reads as empty text, which is what the first step expects after its
    // refusal.
    EXPECT_EQ(storage::kv_get(*db, "last_auto_vip_day").value_or(""), s.stored);
  }
  std::size_t claimed_lines = 0;
  for (const auto& line : log.lines())
    if (line.find("[INFO] 已完成今日概念版 VIP 自动签到领取") != std::string::npos) ++claimed_lines;
  // One line for each of the three claimed steps; the refused step and the two already claimed
  // ones add none.
  EXPECT_EQ(claimed_lines, 3u);

  // One second before the epoch has no service day number, even though it is already 1 January
  // 1970 at UTC+8. The claim then ends with its own outcome, separate from a failed one.
  clock->set_wall_now(runtime::WallTimePoint{} - 1s);
  EXPECT_EQ(claim_daily_vip(*client, *db), DailyClaim::no_day);
}

}  // namespace
}  // namespace melvo::kugou
