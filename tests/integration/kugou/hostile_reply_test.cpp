// What someone on the network path could send back: a reply nested beyond any sense, a gzip body
// that inflates without end, a body that never ends, and a kept-alive connection closed on a POST.
#include <gtest/gtest.h>

#include <memory>

#include "integration/kugou/client_fixture.h"
#include "integration/kugou/log_tap.h"
#include "kugou/client.h"
#include "kugou/reply.h"
#include "kugou/request.h"
#include "support/fake_service.h"
#include "support/fake_service_hostile.h"

namespace melvo::kugou {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeRequest;
using test::FakeService;

KugouRequest get(std::string path) {
  KugouRequest r;
  r.path = std::move(path);
  return r;
}

bool any_retry_line(const std::vector<std::string>& lines) {
  for (const auto& line : lines)
    if (line.find("重试 (") != std::string::npos) return true;
  return false;
}

TEST(HostileReply, ADeeplyNestedReplyIsAParseErrorAndNeverCached) {
  FakeService fake;
  fake.route("GET", "gateway", "/v1/deep", [](const FakeRequest&) {
    return FakeReply::text(test::nested_arrays(200'000), "application/json");
  });
  auto client = test::make_test_client(fake.base_url());
  auto request = get("/v1/deep");
  request.cacheable = true;
  auto reply = request_json(request, *client);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "响应 JSON 解析失败: nesting deeper than 512 levels");
  EXPECT_EQ(client->cache_size(), 0u);
}

TEST(HostileReply, BodiesPastTheBoundEndTheRequestOnceWithAClearText) {
  FakeService fake;
  fake.route(
      "GET", "gateway", "/v1/bomb",
      [bomb = test::gzip_bomb_reply(std::size_t{256} << 20)](const FakeRequest&) { return bomb; });
  auto gate = std::make_shared<test::Gate>();
  gate->open();
  fake.route("GET", "gateway", "/v1/endless",
             [gate](const FakeRequest&) { return test::endless_chunked_reply(gate); });
  auto client = test::make_test_client(fake.base_url());

  for (const char* path : {"/v1/bomb", "/v1/endless"}) {
    fake.clear_requests();
    test::LogTap tap;
    auto body = send_request(get(path), *client);
    ASSERT_FALSE(body) << path;
    EXPECT_EQ(body.error(), "读取响应字节失败: 响应超出大小上限 (16 MiB)") << path;
    EXPECT_EQ(fake.request_count(), 1u) << path;  // the same bytes would come again
    EXPECT_EQ(tap.warn_lines().size(), 1u) << path;
    EXPECT_FALSE(any_retry_line(tap.warn_lines())) << path;
  }

  // A body just under the bound still arrives whole.
  fake.route("GET", "gateway", "/v1/big", [](const FakeRequest&) {
    return FakeReply::text(std::string(kMaxBodyBytes, 'x'), "application/octet-stream");
  });
  auto big = send_request(get("/v1/big"), *client);
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->size(), kMaxBodyBytes);
}

TEST(HostileReply, APostIsNeverSentTwiceOnAKeptAliveConnection) {
  // The server closes a reused connection on the request it reads there, without a byte.
  test::KeepAliveDropServer server;
  auto client = test::make_test_client(server.base_url());
  test::LogTap tap;
  ASSERT_TRUE(send_request(get("/v1/warm"), *client));  // leaves a kept-alive connection

  auto post = get("/v1/playlist/add");
  post.method = HttpMethod::post;
  post.body = nlohmann::json{{"song", "x"}};
  (void)send_request(post, *client);
  auto seen = server.requests();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "POST /gateway/v1/playlist/add"), 1)
      << testing::PrintToString(seen);
  EXPECT_FALSE(any_retry_line(tap.warn_lines()));
}

}  // namespace
}  // namespace melvo::kugou
