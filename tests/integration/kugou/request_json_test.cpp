// request_json against the fake service: parsing, error classes, the cache and its session guard.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "integration/kugou/client_fixture.h"
#include "integration/kugou/log_tap.h"
#include "kugou/client.h"
#include "kugou/reply.h"
#include "support/fake_service.h"

namespace melvo::kugou {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeFault;
using test::FakeReply;
using test::FakeRequest;
using test::FakeService;

// The fixture pairs one fake service with one client. The client is built from the fake's address,
// so fake must stay declared above client. Tests tell a cached reply from a fresh one in two ways,
// by the serial in the body and by fake.request_count().
class RequestJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each answer carries a serial number, so a served-from-cache reply is recognisable.
    fake.route("GET", "gateway", "/v1/list", [this](const FakeRequest&) {
      return FakeReply::json({{"status", 1}, {"error_code", 0}, {"data", {{"serial", ++serial}}}});
    });
    // The array route draws from the same counter as the list route, so a serial shows how many
    // requests the two routes have handled together.
    fake.route("GET", "gateway", "/v1/array",
               [this](const FakeRequest&) { return FakeReply::json(json::array({++serial})); });
  }

  // Calls with no argument build equal requests, so a second one can be answered from the cache.
  // Passing false makes the request go to the service even when an equal one is stored.
  KugouRequest list(bool cacheable = true) {
    KugouRequest r;
    r.path = "/v1/list";
    r.params = {{"page", "1"}};
    r.cacheable = cacheable;
    return r;
  }

  FakeService fake;
  std::atomic<int> serial{0};
  std::shared_ptr<KugouClient> client = test::make_test_client(fake.base_url());
};

TEST_F(RequestJsonTest, CacheServesARepeatAndForgetsAtSetSession) {
  test::LogTap tap;
  auto first = request_json(list(), *client);
  auto second = request_json(list(), *client);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_TRUE(tap.warn_lines().empty());

  auto other_page = list();
  // A changed parameter value is enough to miss the cache, although the path is the same.
  other_page.params["page"] = "2";
  ASSERT_TRUE(request_json(other_page, *client));
  EXPECT_EQ(fake.request_count(), 2u);

  client->set_session("tok", "1", std::nullopt);  // sign-in
  auto third = request_json(list(), *client);
  ASSERT_TRUE(third);
  // The serials so far are 1 for the first list, 2 for page 2 and 3 here. Equal serials would mean
  // that the reply stored before the sign-in had been served again.
  EXPECT_NE((*third)["data"]["serial"], (*first)["data"]["serial"]);
  EXPECT_EQ(fake.request_count(), 3u);

  ASSERT_TRUE(request_json(list(false), *client));  // not cacheable: always sent
  EXPECT_EQ(fake.request_count(), 4u);
  EXPECT_EQ(fake.signature_mismatches(), 0);
}

TEST_F(RequestJsonTest, OnlySuccessfulRepliesAreCached) {
  // A fault without a path is used up by the next request. The second list() below therefore gets
  // the route's normal answer.
  fake.push_fault(FakeFault{.error_code = 1});
  auto failed = request_json(list(), *client);
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["error_code"], 1);  // a service error code is still a result
  ASSERT_TRUE(request_json(list(), *client));
  EXPECT_EQ(fake.request_count(), 2u);  // not cached

  auto page2 = list();
  page2.params["page"] = "2";
  fake.push_fault(FakeFault{.error_code = 200});
  ASSERT_TRUE(request_json(page2, *client));  // code 200 counts as success
  // The fault was spent on the call before, so a second 200 can come only from the cache. The
  // unchanged path from here to the count of 3 confirms it.
  EXPECT_EQ(request_json(page2, *client).value()["error_code"], 200);
  EXPECT_EQ(fake.request_count(), 3u);

  // This reply is an array, so it has no error_code field to judge success by, and it is still
  // stored.
  KugouRequest array;
  array.path = "/v1/array";
  array.cacheable = true;
  ASSERT_TRUE(request_json(array, *client));
  // The route handler runs even when a fault alters the reply: the failed list took serial 1, its
  // repeat 2 and page 2 took 3, which leaves 4 for the array. A second fetch would show 5.
  EXPECT_EQ(request_json(array, *client).value(), json::array({4}));
  EXPECT_EQ(fake.request_count(), 4u);
}

TEST_F(RequestJsonTest, ExpiredLoginClearsTheSessionAndLeavesANotice) {
  client->set_session("tok", "42", std::string("t1"));
  ASSERT_TRUE(request_json(list(), *client));  // something cached under this login
  fake.push_fault(FakeFault{.error_code = 20018});
  test::LogTap tap;
  // The same list was cached a few lines above, so the request must be uncacheable here or the
  // fault would stay unused.
  auto reply = request_json(list(false), *client);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error_code"], 20018);
  auto c = client->read_credentials();
  EXPECT_EQ(c.token, "");
  // The logged-out state is an empty token with the user id "0", not an empty user id.
  EXPECT_EQ(c.userid, "0");
  EXPECT_EQ(c.t1, "");
  // Replies stored under the expired login go together with its credentials.
  EXPECT_EQ(client->cache_size(), 0u);
  EXPECT_EQ(client->take_notice(), "酷狗账号登录状态已过期，请重新登录");
  auto warns = tap.warn_lines();
  ASSERT_EQ(warns.size(), 1u);
  // The line is compared from its end because the logger puts its own text in front of the level.
  EXPECT_TRUE(
      warns[0].ends_with("[WARN] 检测到酷狗登录令牌已过期 (err_code=20018)，已清理短期凭证"));

  // Logged out already: the same code changes nothing.
  fake.push_fault(FakeFault{.error_code = 10018});
  // A second tap starts empty, so the warning from the first expiry does not count here.
  test::LogTap quiet;
  ASSERT_TRUE(request_json(list(false), *client));
  // The notice of the first expiry was already taken above, so one found here would have to come
  // from the second reply.
  EXPECT_FALSE(client->take_notice());
  EXPECT_TRUE(quiet.warn_lines().empty());
}

TEST_F(RequestJsonTest, RiskControlWarnsAndLeavesANoticeWhoeverIsLoggedIn) {
  test::LogTap tap;
  // No session is set in this test, which separates this case from the expired login, where a
  // logged-out client stays silent.
  fake.push_fault(FakeFault{.error_code = 30002});
  auto reply = request_json(list(), *client);
  ASSERT_TRUE(reply);
  EXPECT_EQ(client->take_notice(), "触发酷狗安全风控校验，请稍后重试或使用扫码重新登录");
  ASSERT_EQ(tap.warn_lines().size(), 1u);
  EXPECT_TRUE(tap.warn_lines()[0].ends_with("[WARN] 触发酷狗风控验证拦截 (err_code=30002)"));
  // The request was cacheable, so an empty cache shows that the risk-control reply was refused as
  // an entry.
  EXPECT_EQ(client->cache_size(), 0u);
}

// The table fixes what counts as a reply: a byte order mark, surrounding white space and invalid
// UTF-8 are tolerated, and the HTTP status plays no part. An empty body fails just as HTML does.
TEST_F(RequestJsonTest, RawBodies) {
  const struct {
    std::string body;
    int status;
    bool ok;
  } cases[] = {
      {"\xEF\xBB\xBF{\"status\":1}", 200, true}, {"  \n{\"status\":1}\n", 200, true},
      {"{\"name\":\"\xff\xfe\"}", 200, true},  // invalid UTF-8 becomes U+FFFD
      {R"({"error":"internal"})", 500, true},  // any status: the body is the reply
      {"<html>502</html>", 502, false},          {"", 200, false},
  };
  for (const auto& c : cases) {
    fake.push_fault(FakeFault{.status = c.status, .raw_body = c.body});
    // The cases share one path and one set of parameters, so caching would let an early good body
    // answer the later cases.
    auto reply = request_json(list(false), *client);
    EXPECT_EQ(reply.has_value(), c.ok) << c.body;
    if (!c.ok) {
      // Only the fixed prefix is compared; the parser's own message follows it.
      EXPECT_TRUE(reply.error().starts_with("响应 JSON 解析失败: ")) << reply.error();
    }
  }
}

// A reply fetched under one login must not act on the next one.
TEST_F(RequestJsonTest, LateRepliesDoNotTouchANewerSession) {
  client->set_session("first", "1", std::string("t1"));

  // A stale expired-login reply does not log out the fresh login.
  fake.push_fault(FakeFault{.stall_head = true, .error_code = 20018});
  auto expired = std::async(std::launch::async, [&] { return request_json(list(false), *client); });
  // The stall proves that the request left under the first login. Changing the session any earlier
  // could let it go out with the second login's credentials, and the test would prove nothing.
  ASSERT_TRUE(fake.wait_for_stalls(1));
  client->set_session("second", "2", std::string("t2"));
  fake.release_stalls();
  ASSERT_EQ(expired.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(expired.get());
  // The 20018 reply still reaches its caller, but the credentials set in the meantime stay as they
  // are and no notice is left.
  EXPECT_EQ(client->read_credentials().token, "second");
  EXPECT_FALSE(client->take_notice());

  // A reply fetched under the old login is not cached for the new one.
  FakeService slow;
  std::atomic<int> n{0};
  // The route echoes the user id it was sent, so a reply names the login it was fetched under.
  slow.route("GET", "gateway", "/v1/me", [&](const FakeRequest& req) {
    return FakeReply::json(
        {{"status", 1}, {"error_code", 0}, {"user", req.param("userid")}, {"n", ++n}});
  });
  auto slow_client = test::make_test_client(slow.base_url());
  slow_client->set_session("a", "1", std::nullopt);
  slow.push_fault(FakeFault{.stall_head = true});
  KugouRequest me;
  me.path = "/v1/me";
  me.cacheable = true;
  auto old_reply = std::async(std::launch::async, [&] { return request_json(me, *slow_client); });
  ASSERT_TRUE(slow.wait_for_stalls(1));
  slow_client->set_session("b", "2", std::nullopt);
  slow.release_stalls();
  ASSERT_EQ(old_reply.wait_for(10s), std::future_status::ready);
  // The session change does not cancel the request or alter its reply: the caller still gets the
  // answer for user 1.
  EXPECT_EQ(old_reply.get().value()["user"], "1");
  auto fresh = request_json(me, *slow_client);
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)["user"], "2");
  // One request per login. A count of 1 would mean that the late reply had been stored and handed
  // to user 2.
  EXPECT_EQ(slow.request_count(), 2u);
}

}  // namespace
}  // namespace melvo::kugou
