// Sign-in, logout and what the start-up task does with the account, through melvo-headless on real
// files against the fake service: the device registration of a fresh data folder, the QR login as
// the page drives it, and the refresh, profile and daily claim of the following starts.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "kugou/service_day.h"
#include "support/headless_host.h"

namespace melvo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Reads the program's settings table through a separate SQLite connection opened for each call, so
// a test sees what has been committed to disk and not what the program holds in memory.
struct Settings {
  std::filesystem::path file;
  std::map<std::string, std::string> all() const {
    std::map<std::string, std::string> out;
    sqlite3* db = nullptr;
    // Opened without the create flag, so polling before the program has made its database yields
    // an empty map and leaves no file behind. That matters because start() takes the existence of
    // this file as the sign of a used folder.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT key, value FROM kv_settings", -1, &st, nullptr) ==
          SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW)
          out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
              reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      // A prepare that failed, for example because the table does not exist yet, leaves the
      // statement null. Finalizing null is a no-op, so that case also ends in an empty map.
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }
  std::optional<std::string> get(const std::string& key) const {
    auto values = all();
    auto it = values.find(key);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  }
  // For changing the settings between two runs, while the program is stopped. One string may hold
  // several statements separated by semicolons; SQLite runs them in order and stops at the first
  // that fails.
  void exec(const std::string& sql) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
};

// Runs the real program against one data folder and one fake service per test. Calling start()
// again after stop() reuses the same folder, which is how the tests get a second or third start.
class AccountHeadless : public ::testing::Test {
 protected:
  void TearDown() override {
    // A test may end with the program still running. It is stopped first, so its exit code is
    // checked and the fake's findings below cover its whole run.
    if (program) stop();
    EXPECT_EQ(host.account.problems(), std::vector<std::string>{});
    EXPECT_EQ(host.fake.signature_mismatches(), 0);
  }

  // Starts the program and waits until its start-up task is past the account: the log line of the
  // registration on a fresh folder, else that of the snapshot restore (every later start has the
  // snapshot the last quit saved).
  void start() {
    // Both counts are taken before the launch because the log may already hold these lines from an
    // earlier run. With one restore line already there, the wait ends when a second one appears.
    const std::size_t restores = count("已从 SQLite 恢复播放断点状态");
    const std::size_t registrations = count("成功注册酷狗概念版设备指纹");
    // Must be read before the launch: the running program creates this file, and a fresh folder
    // would then be taken for a used one.
    const bool fresh = !std::filesystem::exists(host.appdata / "Melvo/melvo.db");
    program = host.start();
    ASSERT_TRUE(eventually([&] {
      return fresh ? count("成功注册酷狗概念版设备指纹") > registrations
                   : count("已从 SQLite 恢复播放断点状态") > restores;
    })) << host.log();
  }
  // Closing stdin is the request to quit. Resetting the pointer afterwards tells TearDown that
  // nothing is left to stop and allows another start().
  void stop() {
    program->close_stdin();
    EXPECT_EQ(program->wait(20s), 0);
    program.reset();
  }
  // The answer's raw line, so the order of its members can be read.
  std::string call_raw(const std::string& cmd, const json& args = json::object()) {
    // The id grows with each call and the prefix compared below includes the comma, so the answer
    // to 1 is not confused with that to 12. Lines that do not match are read and dropped.
    program->write(json{{"id", ++id}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
    while (auto line = program->read_line(20s))
      if (line->starts_with("{\"id\":" + std::to_string(id) + ",")) return *line;
    ADD_FAILURE() << "no answer to " << cmd;
    return "{}";
  }
  // For commands that must succeed. A refused one marks the test as failed and execution goes on,
  // so tests that expect an error parse the result of call_raw themselves.
  json call(const std::string& cmd, const json& args = json::object()) {
    json answer = json::parse(call_raw(cmd, args));
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["value"];
  }

  std::size_t count(const std::string& text) const {
    // A fresh folder has no log before the first start, which counts as zero occurrences.
    const std::string log =
        std::filesystem::exists(host.appdata / "Melvo/logs/melvo.log") ? host.log() : "";
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  template <class F>
  static bool eventually(F test, std::chrono::milliseconds limit = 20s) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms))
      if (test()) return true;
    // One last look after the deadline, so a condition that became true during the final sleep
    // still counts.
    return test();
  }
  // The paths the fake was sent since the last clear, in order.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : host.fake.requests()) out.push_back(r.role + r.path);
    return out;
  }
  std::vector<test::FakeRequest> sent(const std::string& role, const std::string& path) const {
    std::vector<test::FakeRequest> out;
    for (auto& r : host.fake.requests())
      if (r.role == role && r.path == path) out.push_back(r);
    return out;
  }
  void qr_login() {
    json key = call("get_qr_key");
    const std::string qrcode = key["data"]["qrcode"];
    // Each poll moves the fake one step on: 1, then 2, then 4. The third poll is the one that
    // signs in, so stopping earlier would leave no session.
    for (int status : {1, 2, 4}) {
      json reply = call("check_qr_status", {{"qrcode", qrcode}});
      ASSERT_EQ(reply["data"]["status"], status);
    }
  }
  // The day number as decimal text, the form in which the program stores last_auto_vip_day.
  static std::string today() {
    return std::to_string(*kugou::service_day_number(std::chrono::system_clock::now()));
  }

  // Declared before `settings`, whose path is built from host.appdata, and before `program`, so
  // the process handle is destroyed ahead of the host.
  test::HeadlessHost host;
  Settings settings{host.appdata / "Melvo/melvo.db"};
  std::unique_ptr<test::Process> program;
  int id = 0;

  // These join role and path the way sent() does: role "login" and path "/v5/login_by_token" give
  // "login/v5/login_by_token".
  static constexpr const char* kRefresh = "login/v5/login_by_token";
  static constexpr const char* kProfile = "gateway/v3/get_my_info";
  static constexpr const char* kClaim = "gateway/youth/v1/recharge/receive_vip_listen_song";
  static constexpr const char* kUpgrade = "gateway/youth/v1/listen_song/upgrade_vip_reward";
  static constexpr const char* kRegister = "riskservice/risk/v3/r_register_dev";
};

TEST_F(AccountHeadless, AFreshFolderRegistersOnceAndEveryLaterRequestCarriesTheFingerprint) {
  start();
  EXPECT_EQ(sent(), std::vector<std::string>{kRegister});
  // Polled, because the log line start() waits for does not prove that the fingerprint has reached
  // the database yet.
  EXPECT_TRUE(eventually([&] { return settings.get("dfid") == std::string(test::kFakeDfid); }));
  call("get_vip_detail");
  auto next = sent("vip", "/v1/get_union_vip").at(0);
  EXPECT_EQ(next.param("dfid"), test::kFakeDfid);
  EXPECT_EQ(next.header("dfid"), test::kFakeDfid);
  EXPECT_NE(next.header("Cookie").find("kg_dfid=" + std::string(test::kFakeDfid) + ";"),
            std::string::npos);
  stop();

  host.fake.clear_requests();
  start();
  call("get_vip_detail");
  EXPECT_EQ(sent(), std::vector<std::string>{"vip/v1/get_union_vip"});  // nothing registered
}

TEST_F(AccountHeadless, QrLoginStoresTheAccountProtectedAndLogoutForgetsIt) {
  start();
  json picture = call("get_qr_key");
  EXPECT_TRUE(picture["data"]["qrcode_img"].get<std::string>().starts_with(
      "data:image/png;base64,iVBORw0KGgo"));
  const std::string qrcode = picture["data"]["qrcode"];
  std::vector<json> replies;
  for (int poll = 0; poll < 3; ++poll)
    replies.push_back(call("check_qr_status", {{"qrcode", qrcode}}));
  EXPECT_EQ(replies[0]["data"]["status"], 1);
  EXPECT_EQ(replies[1]["data"]["status"], 2);
  EXPECT_EQ(replies[1]["data"]["nickname"], "林间听众");
  EXPECT_EQ(replies[2]["data"]["status"], 4);
  EXPECT_FALSE(replies[2]["data"].contains("token"));
  EXPECT_FALSE(replies[2]["data"].contains("t1"));
  EXPECT_EQ(replies[2]["data"]["userid"], 10001);

  // Taken raw because parsing into nlohmann's json sorts the members by name. The user id is text
  // here, while the QR reply above carries it as a number.
  const std::string profile = call_raw("get_auth_profile");
  EXPECT_NE(
      profile.find(
          R"("value":{"is_logged_in":true,"userid":"10001","nickname":"林间听众","pic":"http)"),
      std::string::npos)
      << profile;
  const std::string token = host.account.token_of("10001"), t1 = host.account.t1_of("10001");
  // An empty token would be found at position 0 of any text and make the searches below
  // meaningless.
  ASSERT_FALSE(token.empty());
  auto stored = settings.all();
  EXPECT_EQ(stored["user_id"], "10001");
  ASSERT_TRUE(stored.count("user_token") && stored.count("user_t1"));
  // Searches the values under all keys, so a plain copy of either secret is noticed wherever it
  // was written.
  for (const auto& [key, value] : stored) {
    EXPECT_EQ(value.find(token), std::string::npos) << key;
    EXPECT_EQ(value.find(t1), std::string::npos) << key;
  }
  EXPECT_NE(host.log().find("[INFO] 扫码登录成功，用户 ID: 10001"), std::string::npos);
  EXPECT_EQ(host.log().find(token), std::string::npos);
  call("get_vip_detail");
  EXPECT_EQ(sent("vip", "/v1/get_union_vip").back().param("token"), token);

  EXPECT_TRUE(call("logout").is_null());
  EXPECT_NE(host.log().find("[INFO] 用户已退出登录并清除本地凭证"), std::string::npos);
  stored = settings.all();
  for (const char* key : {"user_token", "user_id", "user_nickname", "user_pic", "user_t1"})
    EXPECT_FALSE(stored.count(key)) << key;
  call("get_vip_detail");
  auto after = sent("vip", "/v1/get_union_vip").back();
  EXPECT_FALSE(after.has_param("token"));
  EXPECT_FALSE(after.has_param("userid"));
  // Signed out, the query drops both parameters, but the cookie keeps its two members with an
  // empty token and user id 0.
  EXPECT_TRUE(after.header("Cookie").ends_with("; token=; userid=0")) << after.header("Cookie");
  EXPECT_NE(call_raw("get_auth_profile")
                .find(R"({"is_logged_in":false,"userid":"","nickname":"未登录","pic":""})"),
            std::string::npos);
}

TEST_F(AccountHeadless, ABadArgumentIsRejectedBeforeAnyRequest) {
  start();
  // The fresh start has already sent its registration, which would otherwise show up in the empty
  // list expected at the end.
  host.fake.clear_requests();
  const struct {
    const char* cmd;
    json args;
    const char* error_start;
  } cases[] = {
      {"check_qr_status", json::object(), "invalid args `qrcode` for command `check_qr_status`: "},
      {"check_qr_status", {{"qrcode", 5}}, "invalid args `qrcode` for command `check_qr_status`: "},
      {"send_sms_code",
       {{"mobile", 13800138000}},
       "invalid args `mobile` for command `send_sms_code`: "},
      {"login_cellphone",
       {{"mobile", "13800138000"}},
       "invalid args `code` for command `login_cellphone`: "},
      {"login_password",
       {{"username", "u"}, {"password", nullptr}},
       "invalid args `password` for command `login_password`: "},
  };
  // The cases cover a missing argument, a number where text is needed, and null. The error must
  // name the argument at fault, so only the start of the message is compared.
  for (const auto& c : cases) {
    json answer = json::parse(call_raw(c.cmd, c.args));
    EXPECT_EQ(answer["ok"], false) << c.cmd;
    EXPECT_TRUE(answer.value("error", "").starts_with(c.error_start)) << answer.dump();
  }
  EXPECT_EQ(sent(), std::vector<std::string>{});
}

TEST_F(AccountHeadless, LaterStartsRefreshAskTheProfileAndClaimOncePerServiceDay) {
  start();
  qr_login();
  const std::string first_token = host.account.token_of("10001");
  stop();

  // A claim the service refuses is not recorded, so the next start claims again.
  host.account.set_claim_reply(json{{"status", 0}, {"error_code", 0}, {"error_msg", "风控拦截"}});
  host.fake.clear_requests();
  start();
  // The exact list shows the order, and that a refused claim ends the sequence: no upgrade request
  // follows.
  EXPECT_EQ(sent(), (std::vector<std::string>{kRefresh, kProfile, kClaim}));
  EXPECT_FALSE(settings.get("last_auto_vip_day"));
  // The refreshed session is the one in use and in the settings.
  const std::string refreshed = host.account.token_of("10001");
  EXPECT_NE(refreshed, first_token);
  // The profile request already carries the new token, so the refresh must be finished and applied
  // before the profile is asked for.
  EXPECT_EQ(sent("gateway", "/v3/get_my_info").at(0).param("token"), refreshed);
  stop();

  host.account.set_claim_reply(std::nullopt);
  host.fake.clear_requests();
  start();
  EXPECT_EQ(sent(), (std::vector<std::string>{kRefresh, kProfile, kClaim, kUpgrade}));
  const std::string day = today();
  EXPECT_EQ(settings.get("last_auto_vip_day"), day);
  EXPECT_NE(host.log().find("[INFO] 已完成今日概念版 VIP 自动签到领取"), std::string::npos);
  EXPECT_EQ(call("get_vip_detail")["data"]["is_vip"], 1);
  stop();

  host.fake.clear_requests();
  start();
  // The stored day equals today's number, so no claim is sent, while the refresh and the profile
  // are repeated on this start too. If the day changed in between, a new claim would be right and
  // the check is skipped.
  if (today() == day) {  // not across the service's midnight
    EXPECT_EQ(sent(), (std::vector<std::string>{kRefresh, kProfile}));
  }
}

TEST_F(AccountHeadless, AStoredUserIdZeroSendsNoSessionRequestButStillRegisters) {
  start();
  stop();
  // The first run created the table that this writes to. User id 0 counts as signed out even with
  // a token beside it, and deleting dfid makes the next start register again.
  settings.exec(
      "INSERT OR REPLACE INTO kv_settings(key, value) VALUES ('user_token', 'tok'), ('user_id', "
      "'0');"
      "DELETE FROM kv_settings WHERE key = 'dfid';");
  host.fake.clear_requests();
  const std::size_t registrations = count("成功注册酷狗概念版设备指纹");
  // Started directly and not through start(), which would see the existing database and wait for
  // the restore line instead of the registration.
  program = host.start();
  ASSERT_TRUE(eventually([&] { return count("成功注册酷狗概念版设备指纹") > registrations; }));
  EXPECT_EQ(sent(), std::vector<std::string>{kRegister});
  EXPECT_TRUE(eventually([&] { return settings.get("dfid") == std::string(test::kFakeDfid); }));
}

TEST_F(AccountHeadless, QuittingWhileAFreshStartRegistersNeverCrashes) {
  // The registration encrypts and signs on a worker while the main thread may already be ending
  // the process; nothing of it may be torn down under the worker.
  for (int run = 0; run < 40; ++run) {
    // A new host per run gives each an empty data folder, so each has a registration to do. The
    // fixture's own host is not started here, and TearDown finds no program to stop.
    test::HeadlessHost fresh;
    auto quick = fresh.start();
    quick->close_stdin();
    ASSERT_EQ(quick->wait(20s), 0) << "run " << run;
  }
}

}  // namespace
}  // namespace melvo
