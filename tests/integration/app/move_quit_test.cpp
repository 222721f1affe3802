// A move of the data folder keeps what the rest of the run writes, and an odd database path never
// stops a start: melvo-headless with real GStreamer (into a fake sink) against the fake service.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <thread>

#include "support/fake_service.h"
#include "support/fake_service_player.h"
#include "support/headless_host.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace melvo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Plays two tracks through melvo-headless after its data folder was moved, then ends the run by a
// quit or a kill and checks what the next start finds in the new folder. A running host stays on
// the old folder after a move, so later writes reach the new one only through the refresh at a
// clean quit. The last test leaves the move aside and puts folders and damaged files where the
// database and its backup belong. Every start shares one set of folders and one environment.
json track(const std::string& hash, const std::string& name) {
  return json{{"hash", hash},
              {"name", name},
              {"singer", "测试歌手"},
              {"album_id", nullptr},
              {"album_audio_id", nullptr},
              {"duration", 20},
              {"cover_url", nullptr},
              {"fileid", nullptr}};
}

class DataFolderMove : public ::testing::Test {
 protected:
  // The hashes match the tracks queued later, and 20 matches the duration given in track(). The
  // environment is kept in host_dirs, so restarts get the fake service and sink as well.
  void SetUp() override {
    routes.add({"AAAA", 20, 440});
    routes.add({"BBBB", 20, 660});
    host_dirs.extra_env = {{"MELVO_SERVICE_OVERRIDE", fake.base_url()},
                           {"MELVO_AUDIO_SINK", "fakesink sync=true"}};
  }
  std::unique_ptr<test::Process> start() { return host_dirs.start(); }
  // Each call takes a fresh id, also across restarts. A failed answer is recorded with EXPECT and
  // the test goes on with whatever value the answer holds, null if it has none.
  json call(test::Process& p, const std::string& cmd, const json& args = json::object()) {
    auto answer = test::call_host(p, ++id, cmd, args, nullptr, 30s);
    EXPECT_EQ(answer["ok"], true) << cmd << ": " << answer.dump();
    return answer["value"];
  }
  // Polls `cmd` until `pred` holds on its value.
  template <class Pred>
  json wait_for(test::Process& p, const std::string& cmd, const json& args, Pred pred) {
    json value;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      value = call(p, cmd, args);
      if (pred(value)) return value;
    }
    // Running out of the 20 seconds records a failure but still returns the last value, so the
    // caller carries on and can stop its host.
    ADD_FAILURE() << cmd << " never matched: " << value.dump();
    return value;
  }
  // The move, then a setting and two plays in the old folder's database.
  std::unique_ptr<test::Process> move_then_play() {
    auto host = start();
    EXPECT_EQ(call(*host, "set_storage_dir", {{"newDir", moved().string()}}), moved().string());
    // The setting starts out as true, so a false found later can only come from this write after
    // the move.
    call(*host, "set_fade_enabled", {{"enabled", false}});
    call(*host, "set_queue",
         {{"tracks", {track("AAAA", "甲"), track("BBBB", "乙")}}, {"startIndex", 0}});
    // The first track has to be playing before the skip, so that both tracks count as plays.
    wait_for(*host, "get_snapshot", json::object(),
             [](const json& s) { return s["is_playing"] == true; });
    call(*host, "next_track");
    // Waiting for both rows fixes the state of the old database before the caller quits or kills
    // the host.
    wait_for(*host, "get_history", {{"limit", 10}}, [](const json& h) { return h.size() == 2; });
    return host;
  }
  std::filesystem::path moved() const { return target / "new"; }
  std::string log() const { return host_dirs.log(); }

  // Declaration order matters: appdata refers into host_dirs and routes is built on fake, so each
  // must come after what it uses.
  test::HeadlessHost host_dirs;
  const test::TempDir& appdata = host_dirs.appdata;
  test::TempDir target;
  test::FakeService fake;
  test::FakePlayerRoutes routes{fake};
  int id = 0;
};

TEST_F(DataFolderMove, AQuitAfterAMoveTakesTheRestOfTheRunAlong) {
  auto host = move_then_play();
  host->close_stdin();
  ASSERT_EQ(host->wait(30s), 0);
  EXPECT_NE(log().find("已将本次运行的数据同步到新的数据目录: " + moved().string()),
            std::string::npos);

  host = start();
  EXPECT_EQ(call(*host, "get_storage_dir"), moved().string());
  auto history = call(*host, "get_history", {{"limit", 10}});
  // Must hold before the two rows are indexed below.
  ASSERT_EQ(history.size(), 2u);
  // Both plays, in either order: they may share one second of played_at.
  std::set<std::string> played{history[0]["hash"], history[1]["hash"]};
  EXPECT_EQ(played, (std::set<std::string>{"AAAA", "BBBB"}));
  EXPECT_EQ(call(*host, "get_snapshot")["fade_enabled"], false);
  host->close_stdin();
  EXPECT_EQ(host->wait(30s), 0);
}

TEST_F(DataFolderMove, AKillAfterAMoveLeavesTheCopyOfTheMoveSound) {
  auto host = move_then_play();
  ::kill(host->pid(), SIGKILL);
  // The killed process has to be gone first; a start on a folder still in use would hand over and
  // end.
  host->wait(10s);

  host = start();
  EXPECT_EQ(call(*host, "get_storage_dir"), moved().string());
  EXPECT_EQ(call(*host, "get_history", {{"limit", 10}}).size(), 0u);  // what the move copied
  // The kill left no time for the refresh at quit, so the false written after the move is missing
  // here.
  EXPECT_EQ(call(*host, "get_snapshot")["fade_enabled"], true);
  host->close_stdin();
  EXPECT_EQ(host->wait(30s), 0);
  // The second run logs in the new folder, so its log is read from there and not through log().
  std::string next_log = test::read_file(moved() / "logs/melvo.log");
  EXPECT_EQ(next_log.find("损坏"), std::string::npos) << next_log;
  EXPECT_NE(next_log.find("完整性检查通过"), std::string::npos) << next_log;
}

TEST_F(DataFolderMove, OddDatabasePathsAreSetAsideAndTheProgramStarts) {
  auto folder = appdata / "Melvo";
  // melvo.db a folder.
  std::filesystem::create_directories(folder / "melvo.db/inside");
  auto host = start();
  EXPECT_EQ(call(*host, "get_history", {{"limit", 10}}).size(), 0u);
  host->close_stdin();
  ASSERT_EQ(host->wait(30s), 0);
  EXPECT_NE(log().find("数据库文件无法使用 (是一个文件夹)，已隔离为: melvo.db.corrupted."),
            std::string::npos)
      << log();

  // A damaged melvo.db beside a .bak that is a folder.
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().starts_with("melvo.db"))
      std::filesystem::remove_all(entry.path());
  // The loop above also removed what the first case had set aside, so a melvo.db.corrupted. entry
  // found below comes from this start.
  test::write_file(folder / "melvo.db", "not a database at all");
  std::filesystem::create_directories(folder / "melvo.db.bak");
  host = start();
  EXPECT_EQ(call(*host, "get_history", {{"limit", 10}}).size(), 0u);
  host->close_stdin();
  ASSERT_EQ(host->wait(30s), 0);
  EXPECT_NE(log().find(".bak 备份无法使用 (是一个文件夹)，已隔离为: melvo.db.bak.corrupted."),
            std::string::npos)
      << log();
  bool db_set_aside = false;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    auto name = entry.path().filename().string();
    // Equal content shows that the damaged file was renamed and kept as it was, not deleted or
    // rewritten.
    if (name.starts_with("melvo.db.corrupted.") && entry.is_regular_file())
      db_set_aside = test::read_file(entry.path()) == "not a database at all";
    if (db_set_aside) break;
  }
  EXPECT_TRUE(db_set_aside);
}

}  // namespace
}  // namespace melvo
