// The headless host as tests, tools and benchmarks use it: a real process, real files.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/process.h"
#include "support/headless_host.h"
#include "support/temp_dir.h"

namespace melvo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using Host = test::HeadlessHost;

TEST(HeadlessHost, AnswersEveryLineAndRejectsBadCalls) {
  Host host;
  auto p = host.start();
  // The empty object lacks positionMs, and the error names both the key and the command.
  auto bad_arg = test::call_host(*p, 1, "seek", json::object());
  EXPECT_EQ(bad_arg["ok"], false);
  EXPECT_EQ(bad_arg["error"],
            "invalid args `positionMs` for command `seek`: command seek missing required key positionMs");
  auto unknown = test::call_host(*p, 2, "Seek", json::object());
  EXPECT_EQ(unknown["error"], "Command Seek not found");
  // Written directly because the helper sends a well-formed call, while this line must not parse
  // as JSON.
  p->write("not json\n");
  auto garbage = json::parse(p->read_line().value());
  EXPECT_EQ(garbage["ok"], false);
  // No id can be read from such a line, so the answer carries null in its place. The host keeps
  // running after it.
  EXPECT_TRUE(garbage["id"].is_null());
  // End of input is the signal to finish; the host then ends by itself with code 0.
  p->close_stdin();
  EXPECT_EQ(p->wait(10s), 0);
}

TEST(HeadlessHost, AnswersWhatWasPipedBeforeEndOfInputThenExitsCleanly) {
  Host host;
  auto p = host.start();
  // Both calls are in the pipe and the input is closed before any answer is read, so the host must
  // drain its input before it exits.
  p->write(R"({"id":1,"cmd":"seek","args":{}})" "\n" R"({"id":2,"cmd":"Seek","args":{}})" "\n");
  p->close_stdin();
  // A set, because the test does not demand that the answers come in the order of the calls.
  std::set<int> ids;
  while (auto line = p->read_line(5s)) ids.insert(json::parse(*line)["id"].get<int>());
  EXPECT_EQ(ids, (std::set<int>{1, 2}));
  EXPECT_EQ(p->wait(10s), 0);
}

TEST(HeadlessHost, LogHoldsTheTwoStartUpLines) {
  Host host;
  auto p = host.start();
  // Waiting for one answer makes sure that start-up is over before the input is closed.
  test::call_host(*p, 1, "Seek", json::object());
  p->close_stdin();
  ASSERT_EQ(p->wait(10s), 0);
  // The bracketed number at the front varies between runs, so only its digits are matched.
  std::regex first(R"(\[\d+\] \[INFO\] 澄籁 Melvo 滚动日志系统已启动（单文件上限 5MB，最多保留 2 个文件）)");
  std::regex second(R"(\[\d+\] \[INFO\] 澄籁 Melvo 启动初始化，数据目录: (.*))");
  std::istringstream lines(host.log());
  std::string l1, l2;
  std::getline(lines, l1);
  std::getline(lines, l2);
  EXPECT_TRUE(std::regex_match(l1, first)) << l1;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(l2, m, second)) << l2;
  // The captured group is the data directory, which must be the Melvo folder under this host's own
  // application data.
  EXPECT_EQ(m[1], (host.appdata / "Melvo").string());
}

TEST(HeadlessHost, SecondStartHandsOverAndEnds) {
  Host host;
  auto first = host.start();
  test::call_host(*first, 1, "Seek", json::object());  // running and listening
  // Comes from the same Host object while the first process still runs, so it has to find that
  // process and give way.
  auto second = host.start();
  EXPECT_EQ(second->wait(10s), 0);
  // The first instance was asked to show its window.
  bool shown = false;
  // The second process may end before the first has written its log line, so the log is polled:
  // 100 tries of 50 ms, about five seconds at most.
  for (int i = 0; i < 100 && !shown; ++i) {
    shown = host.log().find("收到第二次启动请求，显示主窗口") != std::string::npos;
    if (!shown) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(shown);
  // And it still serves calls.
  EXPECT_EQ(test::call_host(*first, 2, "Seek", json::object())["error"], "Command Seek not found");
  first->close_stdin();
  EXPECT_EQ(first->wait(10s), 0);
}

}  // namespace
}  // namespace melvo
