// One program per data folder, whatever runtime folder each start is given.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "support/fake_service.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace melvo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class Instances : public ::testing::Test {
 protected:
  // A start of melvo-headless on the shared data folder with a runtime folder of its own (or
  // none, when `runtime` is empty).
  std::unique_ptr<test::Process> start(const std::optional<std::filesystem::path>& runtime,
                                       std::map<std::string, std::optional<std::string>> env = {}) {
    env["APPDATA"] = appdata.path().string();
    env["XDG_RUNTIME_DIR"] = runtime ? std::optional(runtime->string()) : std::nullopt;
    env["MELVO_SERVICE_OVERRIDE"] = fake.base_url();
    return std::make_unique<test::Process>(test::built_program("src/app/melvo-headless"),
                                           std::vector<std::string>{}, env);
  }
  std::string log() const { return test::read_file(appdata / "Melvo/logs/melvo.log"); }
  bool log_shows_hand_over(std::size_t times = 1) const {
    for (int i = 0; i < 200; ++i) {
      std::string text = log();
      std::size_t n = 0;
      for (auto at = text.find("收到第二次启动请求"); at != std::string::npos;
           at = text.find("收到第二次启动请求", at + 1))
        ++n;
      if (n >= times) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  test::FakeService fake;
  test::TempDir appdata;
};

TEST_F(Instances, ASecondStartWithAnotherRuntimeFolderHandsOverAndEnds) {
  test::TempDir runtime_a, runtime_b;
  auto first = start(runtime_a.path());
  ASSERT_EQ(test::call_host(*first, 1, "get_snapshot", json::object())["ok"], true);
  auto second = start(runtime_b.path());
  EXPECT_EQ(second->wait(10s), 0);
  EXPECT_TRUE(log_shows_hand_over());

  // Without XDG_RUNTIME_DIR, and with the fallback folder under the temporary folder taken by
  // someone else first: the guard still holds, and the hand-over still reaches the first.
  test::TempDir tmp;
  auto planted = tmp / ("melvo-" + std::to_string(::getuid()));
  std::filesystem::create_directory(planted);
  ASSERT_EQ(::chmod(planted.c_str(), 0777), 0);
  if (::getuid() == 0) {
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  }
  auto third = start(std::nullopt, {{"TMPDIR", tmp.path().string()}});
  EXPECT_EQ(third->wait(10s), 0);
  EXPECT_TRUE(log_shows_hand_over(2));

  EXPECT_EQ(test::call_host(*first, 2, "get_snapshot", json::object())["ok"], true);
  first->close_stdin();
  EXPECT_EQ(first->wait(20s), 0);
}

TEST_F(Instances, SilentConnectionsDoNotBlockTheHandOver) {
  test::TempDir runtime_a, runtime_b;
  auto first = start(runtime_a.path());
  ASSERT_EQ(test::call_host(*first, 1, "get_snapshot", json::object())["ok"], true);
  // Connections that never say a word, more than the hand-over would wait out one by one.
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    auto path = (appdata / "Melvo/melvo.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    silent.push_back(fd);
  }
  auto second = start(runtime_b.path());
  EXPECT_EQ(second->wait(10s), 0);
  EXPECT_TRUE(log_shows_hand_over());
  EXPECT_EQ(log().find("无法联系正在运行的实例"), std::string::npos);
  for (int fd : silent) ::close(fd);
  first->close_stdin();
  EXPECT_EQ(first->wait(20s), 0);
}

TEST_F(Instances, FiftyConcurrentStartsShareNothingAndFailNoBackup) {
  // A first run leaves a database, so every start has a backup to refresh.
  {
    test::TempDir runtime;
    auto p = start(runtime.path());
    ASSERT_EQ(test::call_host(*p, 1, "get_snapshot", json::object())["ok"], true);
    p->close_stdin();
    ASSERT_EQ(p->wait(20s), 0);
  }
  std::vector<std::unique_ptr<test::TempDir>> runtimes;
  std::vector<std::unique_ptr<test::Process>> starts;
  for (int i = 0; i < 50; ++i) {
    runtimes.push_back(std::make_unique<test::TempDir>());
    starts.push_back(start(runtimes.back()->path()));
  }
  // Exactly one keeps running: the others found the data folder taken and handed over.
  std::vector<std::optional<int>> codes(starts.size());
  auto ended = [&] {
    return std::count_if(codes.begin(), codes.end(), [](auto& c) { return c.has_value(); });
  };
  for (auto until = std::chrono::steady_clock::now() + 60s;
       ended() < 49 && std::chrono::steady_clock::now() < until;) {
    for (std::size_t i = 0; i < starts.size(); ++i)
      if (!codes[i]) codes[i] = starts[i]->wait(10ms);
  }
  std::unique_ptr<test::Process>* primary = nullptr;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    if (codes[i])
      EXPECT_EQ(*codes[i], 0);
    else
      primary = &starts[i];
  }
  EXPECT_EQ(ended(), 49);
  ASSERT_NE(primary, nullptr);
  (*primary)->close_stdin();
  EXPECT_EQ((*primary)->wait(20s), 0);

  std::string text = log();
  EXPECT_EQ(text.find("备份失败"), std::string::npos) << text;
  EXPECT_EQ(text.find("[ERROR]"), std::string::npos) << text;
}

}  // namespace
}  // namespace melvo
