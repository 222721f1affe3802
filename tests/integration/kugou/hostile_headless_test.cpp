// Hostile replies and messages through melvo-headless, as the page would meet them: the process
// lives, the call answers a clear error, and other calls go on meanwhile.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <memory>
#include <thread>

#include "runtime/pool.h"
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
    // Each thread's own malloc arena reserves 64 MiB of address space; with two arenas the
    // memory limit of the burst test measures threads, not the allocator's reservations.
    host_dirs.extra_env["MALLOC_ARENA_MAX"] = "2";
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

// Virtual memory of a running process, in bytes.
std::uint64_t virtual_size(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

TEST_F(HostileHeadless, ABurstAgainstAStalledServiceUnderAThreadLimitQueues) {
  auto gate = std::make_shared<test::Gate>();
  fake.route("GET", "gateway", kSuggestPath, [gate](const FakeRequest&) {
    gate->wait_open(60s);
    return FakeReply::json({{"status", 1}, {"error_code", 0}, {"data", json::array()}});
  });
  ASSERT_EQ(call(1, "get_snapshot", json::object())["ok"], true);
  // Room for the pool's workers (8 MiB of stack each) and a gibibyte for everything else, far
  // from one thread per call (5,000 stacks are 40 GiB). A memory limit binds root too, where a
  // process-count limit would not.
  const std::uint64_t stack = 8u << 20;
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max =
      virtual_size(host->pid()) + runtime::kMaxWorkerThreads * stack + (std::uint64_t{1} << 30);
  ASSERT_EQ(::prlimit(host->pid(), RLIMIT_AS, &limit, nullptr), 0);

  constexpr int kBurst = 5000;
  std::string burst;
  for (int id = 100; id < 100 + kBurst; ++id)
    burst +=
        json{{"id", id}, {"cmd", "search_suggest"}, {"args", {{"keyword", "旧"}}}}.dump() + "\n";
  host->write(burst);
  ASSERT_TRUE(gate->wait_for_waiter(20s));
  std::this_thread::sleep_for(2s);  // long enough for a pool without a cap to hit the limit
  EXPECT_FALSE(host->wait(0ms).has_value()) << "the host ended under the burst";

  gate->open();
  int answered = 0, ok = 0;
  while (answered < kBurst) {
    auto line = host->read_line(60s);
    ASSERT_TRUE(line) << answered << " of " << kBurst << " answered";
    auto msg = json::parse(*line);
    if (msg.value("id", 0) < 100) continue;
    ++answered;
    if (msg["ok"] == true) ++ok;
  }
  EXPECT_EQ(ok, kBurst);
  EXPECT_EQ(call(2, "get_snapshot", json::object())["ok"], true);
}

}  // namespace
}  // namespace melvo
