// The player end to end: melvo-headless with real GStreamer (into a fake sink) streaming generated
// audio from the fake service over loopback.
#include <gtest/gtest.h>

#include <thread>

#include "support/fake_service.h"
#include "support/fake_service_player.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace melvo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Drives the player program through its command channel and checks the snapshots it returns, first
// within one run and then across a quit and a restart. The fixture owns the fake service and the
// data folders, while a test owns the process, so two runs in one test can share saved state.
// Commands go through call, and wait_snapshot repeats get_snapshot until playback reaches the
// wanted state. Closing standard input asks the program to quit, and its exit code must be 0.
json track(const std::string& hash, const std::string& name) {
  return json{{"hash", hash}, {"name", name}, {"singer", "测试歌手"}, {"album_id", nullptr},
              {"album_audio_id", nullptr}, {"duration", 20}, {"cover_url", nullptr}, {"fileid", nullptr}};
}

class PlayerHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    routes.add({"AAAA", 20, 440});
    routes.add({"BBBB", 20, 660});
  }
  // Can be called again within a test: the folders and the service address stay the same, so the
  // second process finds what the first one saved. The sink runs in sync with the clock, which
  // makes positions advance in real time.
  std::unique_ptr<test::Process> start() {
    return std::make_unique<test::Process>(
        test::built_program("src/app/melvo-headless"), std::vector<std::string>{},
        std::map<std::string, std::optional<std::string>>{
            {"APPDATA", appdata.path().string()},
            {"XDG_RUNTIME_DIR", runtime.path().string()},
            {"MELVO_SERVICE_OVERRIDE", fake.base_url()},
            {"MELVO_AUDIO_SINK", "fakesink sync=true"}});
  }
  // The id counts on across restarts, so no two requests in a test share one. A refused command is
  // recorded as a failure but does not stop the test.
  json call(test::Process& p, const std::string& cmd, const json& args = json::object()) {
    auto answer = test::call_host(p, ++id, cmd, args, nullptr, 30s);
    EXPECT_EQ(answer["ok"], true) << cmd << ": " << answer.dump();
    return answer["value"];
  }
  // Polls the snapshot until `pred` holds; the last snapshot either way.
  template <class Pred>
  json wait_snapshot(test::Process& p, Pred pred, std::chrono::seconds limit = 15s) {
    auto until = std::chrono::steady_clock::now() + limit;
    json snap;
    do {
      snap = call(p, "get_snapshot");
      if (pred(snap)) return snap;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < until);
    ADD_FAILURE() << "snapshot never matched: " << snap.dump();
    return snap;
  }

  test::TempDir appdata, runtime;
  test::FakeService fake;
  // Built from fake, so it must stay declared after it.
  test::FakePlayerRoutes routes{fake};
  int id = 0;
};

TEST_F(PlayerHeadless, PlaysSkipsSeeksAndSetsTheVolume) {
  auto host = start();
  // The inner braces become a JSON array because their elements are objects, not pairs that begin
  // with a string.
  call(*host, "set_queue", json{{"tracks", {track("AAAA", "甲"), track("BBBB", "乙")}}, {"startIndex", 0}});
  auto first = wait_snapshot(*host, [](const json& s) { return s["is_playing"] == true && s["position_ms"] > 300; });
  EXPECT_EQ(first["current_track"]["hash"], "AAAA");
  EXPECT_EQ(first["queue_count"], 2);
  // Compares with the earlier snapshot to show that the position really advances.
  auto later = wait_snapshot(*host, [&](const json& s) { return s["position_ms"] > first["position_ms"]; });
  EXPECT_EQ(later["current_index"], 0);

  call(*host, "next_track");
  auto second = wait_snapshot(*host, [](const json& s) { return s["current_index"] == 1 && s["is_playing"] == true; });
  EXPECT_EQ(second["current_track"]["hash"], "BBBB");

  call(*host, "seek", json{{"positionMs", 12000}});
  auto sought = wait_snapshot(*host, [](const json& s) { return s["position_ms"] >= 12000; });
  // Playback runs on between the seek and the poll, so up to 4 s of drift is accepted. The 20 s
  // track leaves room for that before its end.
  EXPECT_LT(sought["position_ms"].get<std::uint64_t>(), 16000u);

  call(*host, "set_volume", json{{"volume", 0.3}});
  EXPECT_DOUBLE_EQ(call(*host, "get_snapshot")["volume"].get<double>(), 0.3);

  host->close_stdin();
  EXPECT_EQ(host->wait(15s), 0);
  // Read after the program has exited, so requests sent while quitting are counted too.
  EXPECT_EQ(fake.signature_mismatches(), 0);
  EXPECT_EQ(fake.key_mismatches(), 0);
}

TEST_F(PlayerHeadless, QuitAndStartAgainRestoresTheQueuePaused) {
  auto host = start();
  // Starts at the second track, so a restore that fell back to index 0 would be noticed.
  call(*host, "set_queue", json{{"tracks", {track("AAAA", "甲"), track("BBBB", "乙")}}, {"startIndex", 1}});
  wait_snapshot(*host, [](const json& s) { return s["is_playing"] == true && s["current_index"] == 1; });
  call(*host, "seek", json{{"positionMs", 7000}});
  call(*host, "set_volume", json{{"volume", 0.5}});
  auto before = wait_snapshot(*host, [](const json& s) { return s["position_ms"] >= 7000; });
  host->close_stdin();
  // The first process must be gone before the second starts on the same data folder, so a bad exit
  // ends the test here.
  ASSERT_EQ(host->wait(15s), 0);

  host = start();
  // The start-up task restores in the background, the queue before the position: wait for both.
  auto after = wait_snapshot(*host, [](const json& s) { return s["queue_count"] == 2 && s["position_ms"] > 0; });
  EXPECT_EQ(after["current_index"], 1);
  EXPECT_EQ(after["current_track"]["hash"], "BBBB");
  EXPECT_EQ(after["is_playing"], false);
  EXPECT_GE(after["position_ms"].get<std::uint64_t>(), 7000u);
  // The first run went on playing between this last snapshot and the quit, so the saved position
  // may be up to a second later: with 7100 before, 7000 to 8100 passes.
  EXPECT_LE(after["position_ms"].get<std::uint64_t>(), before["position_ms"].get<std::uint64_t>() + 1000);
  EXPECT_DOUBLE_EQ(after["volume"].get<double>(), 0.5);
  EXPECT_EQ(call(*host, "get_queue").size(), 2u);

  // play resumes the restored track where it was.
  call(*host, "play");
  auto resumed = wait_snapshot(*host, [](const json& s) { return s["is_playing"] == true; });
  EXPECT_EQ(resumed["current_track"]["hash"], "BBBB");
  // Checked on the first snapshot that reads as playing, so a resume that began again from 0 would
  // fail here.
  EXPECT_GE(resumed["position_ms"].get<std::uint64_t>(), 7000u);
  host->close_stdin();
  EXPECT_EQ(host->wait(15s), 0);
}

}  // namespace
}  // namespace melvo
