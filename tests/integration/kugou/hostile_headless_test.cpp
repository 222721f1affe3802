// Hostile replies and messages through melvo-headless, as the page would meet them: the process
// lives, the call answers a clear error, and other calls go on meanwhile.
#include <gtest/gtest.h>

#include <memory>

#include "support/fake_service.h"
#include "support/fake_service_hostile.h"
#include "support/fake_service_search.h"
#include "support/headless_host.h"
#include "support/process.h"

namespace melvo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeRequest;

constexpr const char* kSuggestPath = "/v2/getSearchTip";

class HostileHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    host_dirs.extra_env["MELVO_SERVICE_OVERRIDE"] = fake.base_url();
    host_dirs.extra_env["MELVO_AUDIO_SINK"] = "fakesink";
    host = host_dirs.start();
  }
  void TearDown() override {
    host->close_stdin();
    EXPECT_EQ(host->wait(20s), 0);  // alive to the end, and it ends cleanly
  }
  void hostile_suggestions(FakeReply reply) {
    fake.route("GET", "gateway", kSuggestPath, [reply](const FakeRequest&) { return reply; });
  }
  json call(int id, const std::string& cmd, const json& args) {
    return test::call_host(*host, id, cmd, args, &others);
  }
  // The process still answers, and a normal service call still works.
  void expect_alive(int id) {
    auto snapshot = call(id, "get_snapshot", json::object());
    EXPECT_EQ(snapshot["ok"], true) << snapshot.dump();
    auto search =
        call(id + 1, "search",
             {{"keyword", "旧街"}, {"page", 1}, {"pagesize", 20}, {"searchType", "song"}});
    EXPECT_EQ(search["ok"], true) << search.dump().substr(0, 200);
  }

  test::FakeService fake;
  test::FakeSearchRoutes routes{fake};
  test::HeadlessHost host_dirs;
  std::unique_ptr<test::Process> host;
  std::vector<json> others;
};

TEST_F(HostileHeadless, ANestedReplyIsAParseError) {
  hostile_suggestions(FakeReply::text(test::nested_arrays(200'000), "application/json"));
  auto got = call(1, "search_suggest", {{"keyword", "旧"}});
  EXPECT_EQ(got["ok"], false);
  EXPECT_EQ(got["error"], "响应 JSON 解析失败: nesting deeper than 512 levels");
  expect_alive(2);
}

TEST_F(HostileHeadless, AGzipBombIsASizeError) {
  hostile_suggestions(test::gzip_bomb_reply(std::size_t{256} << 20));
  auto got = call(1, "search_suggest", {{"keyword", "旧"}});
  EXPECT_EQ(got["ok"], false);
  EXPECT_EQ(got["error"], "读取响应字节失败: 响应超出大小上限 (16 MiB)");
  expect_alive(2);
}

TEST_F(HostileHeadless, AnEndlessBodyIsASizeErrorAndHoldsNothingElseUp) {
  auto gate = std::make_shared<test::Gate>();
  fake.route("GET", "gateway", kSuggestPath,
             [gate](const FakeRequest&) { return test::endless_chunked_reply(gate); });
  host->write(json{{"id", 1}, {"cmd", "search_suggest"}, {"args", {{"keyword", "旧"}}}}.dump() +
              "\n");
  ASSERT_TRUE(gate->wait_for_waiter(10s));  // the body has begun and is held
  expect_alive(2);                          // answered while the endless body is in flight
  for (const auto& msg : others) EXPECT_NE(msg.value("id", 0), 1) << "answered too early";
  gate->open();
  auto got = call(9, "get_snapshot", json::object());
  EXPECT_EQ(got["ok"], true);
  json suggestion;
  for (int i = 0; i < 100 && suggestion.is_null(); ++i) {
    for (const auto& msg : others)
      if (msg.value("id", 0) == 1) suggestion = msg;
    if (suggestion.is_null()) {
      auto line = host->read_line(20s);
      ASSERT_TRUE(line);
      others.push_back(json::parse(*line));
    }
  }
  EXPECT_EQ(suggestion["ok"], false);
  EXPECT_EQ(suggestion["error"], "读取响应字节失败: 响应超出大小上限 (16 MiB)");
}

TEST_F(HostileHeadless, OverDeepMessagesAtTheDoorAreRefused) {
  const std::string deep_id =
      R"({"cmd":"get_snapshot","args":{},"id":)" + test::nested_arrays(70'000) + "}";
  const std::string deep_args =
      R"({"id":2,"cmd":"search_suggest","args":{"keyword":)" + test::nested_arrays(500'000) + "}}";
  for (const auto& line : {deep_id, deep_args}) {
    host->write(line + "\n");
    auto answer = host->read_line(20s);
    ASSERT_TRUE(answer);
    auto msg = json::parse(*answer);
    EXPECT_EQ(msg["ok"], false);
    EXPECT_EQ(msg["error"], "invalid request: nesting deeper than 512 levels");
  }
  expect_alive(3);

  // A name or argument of megabytes is echoed in part only.
  auto unknown = call(5, std::string(1'000'000, 'n'), json::object());
  EXPECT_LT(unknown["error"].get<std::string>().size(), 400u);
  auto mode = call(6, "set_mode", {{"mode", std::string(1'000'000, 'm')}});
  EXPECT_EQ(mode["ok"], false);
  EXPECT_LT(mode["error"].get<std::string>().size(), 400u);
}

}  // namespace
}  // namespace melvo
