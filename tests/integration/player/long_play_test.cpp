// Long play and quitting, through melvo-headless with real GStreamer against the fake service: the
// position is there from the first sound, quitting around a track change never crashes and saves
// what was playing, the desktop's SIGTERM or a Ctrl+C run the same quit path, and a quit before the
// last run's snapshot is read back leaves it in place.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "integration/player/headless_player.h"
#include "storage/database.h"
#include "storage/snapshot.h"

namespace melvo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::HeadlessPlayer;
using test::player_track_json;

std::uint64_t position(const json& s) {
  return s["position_ms"].get<std::uint64_t>();
}

// The snapshot row the last run left in the data folder.
std::optional<storage::SnapshotRow> saved_snapshot(const HeadlessPlayer& host) {
  auto db = storage::open_database(host.appdata.path() / "Melvo");
  if (!db) return std::nullopt;
  auto row = storage::load_snapshot_row(**db);
  return row ? *row : std::nullopt;
}

TEST(LongPlay, ThePositionIsThereFromTheFirstSound) {
  HeadlessPlayer host;
  host.routes.add({.hash = "RESUMED", .seconds = 60});
  host.start();
  host.call("set_queue", {{"tracks", json::array({player_track_json("RESUMED", "续播", 60)})}});
  host.call("pause");
  host.call("seek", {{"positionMs", 20000}});
  ASSERT_TRUE(host.poll([](const json& s) { return position(s) == 20000; }, 10s));
  ASSERT_EQ(host.stop(), 0);

  // Restored paused at 20 s; `play` starts it there. While it starts, the page polls: once it
  // reads as playing, the position is where the sound is, never 0.
  host.start();
  ASSERT_TRUE(host.poll([](const json& s) { return position(s) == 20000; }, 10s));
  int started = host.send("play");
  bool heard_playing = false;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    json s = host.call("get_snapshot");
    if (s["is_playing"] == true) {
      heard_playing = true;
      EXPECT_GE(position(s), 19900u) << s.dump();
      if (position(s) > 21000) break;
    }
  }
  EXPECT_TRUE(heard_playing);
  EXPECT_EQ(host.answer(started)["ok"], true);
  EXPECT_EQ(host.stop(), 0);
}

TEST(LongPlay, SigtermAndSigintRunTheQuitPath) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    HeadlessPlayer host;
    host.routes.add({.hash = "SIGNALLED", .seconds = 30});
    host.start();
    host.call("set_queue", {{"tracks", json::array({player_track_json("SIGNALLED", "信号", 30)})}});
    auto playing = host.poll([](const json& s) { return position(s) >= 3000; }, 15s);
    ASSERT_TRUE(playing);
    // A desktop logout or Ctrl+C while it plays: it saves where it stood and ends with 0.
    host.signal(sig);
    EXPECT_EQ(host.process->wait(15s), 0);
    auto row = saved_snapshot(host);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->current_track_hash, "SIGNALLED");
    EXPECT_GE(row->position_ms, static_cast<std::int64_t>(position(*playing)));
  }
}

TEST(LongPlay, AQuitBeforeTheLastSnapshotIsReadBackLeavesItInPlace) {
  HeadlessPlayer host;
  host.routes.add({.hash = "KEPT1", .seconds = 30});
  host.routes.add({.hash = "KEPT2", .seconds = 30});
  host.start();
  host.call("set_queue", {{"tracks", json::array({player_track_json("KEPT1", "留一", 30),
                                                  player_track_json("KEPT2", "留二", 30)})}});
  host.call("pause");
  host.call("seek", {{"positionMs", 12000}});
  ASSERT_TRUE(host.poll([](const json& s) { return position(s) == 12000; }, 10s));
  ASSERT_EQ(host.stop(), 0);

  // The next start is slow to reach the service (the device registration waits), and the user
  // quits before the start-up task has read the snapshot back.
  host.fake.push_fault({.path = "/riskservice/risk/v3/r_register_dev", .delay = 3s});
  host.start();
  host.call("get_snapshot");
  ASSERT_EQ(host.stop(30s), 0);

  auto row = saved_snapshot(host);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->current_track_hash, "KEPT1");
  EXPECT_EQ(row->position_ms, 12000);
  EXPECT_NE(row->queue_json.find("KEPT2"), std::string::npos) << row->queue_json;
}

// Quits at many moments around a track change, several programs at a time. Each must end with 0,
// and the saved snapshot must name a track with a position of its own: the track that ended with
// its end, or the next one near its start, never the next one at the end of the one before.
TEST(LongPlay, QuitsAroundATrackChangeEndCleanlyAndSaveWhatPlayed) {
  const int quits = [] {
    const char* n = std::getenv("MELVO_QUIT_SWEEP");
    return n ? std::atoi(n) : 200;
  }();
  constexpr int kLengthMs = 1500;
  constexpr int kWorkers = 6;
  std::atomic<int> next{0};
  std::mutex report_mutex;
  std::vector<std::string> failures;
  auto fail = [&](int i, const std::string& what) {
    std::lock_guard lock(report_mutex);
    failures.push_back("quit " + std::to_string(i) + ": " + what);
  };
  auto worker = [&] {
    for (int i = next++; i < quits; i = next++) {
      // From 300 ms before the end of the first track to 300 ms after the next one was picked.
      const int offset_ms = -300 + (600 * i) / quits;
      HeadlessPlayer host;
      host.routes.add({.hash = "FIRSTSONG", .seconds = kLengthMs / 1000.0, .frequency = 440});
      host.routes.add({.hash = "NEXTSONG", .seconds = kLengthMs / 1000.0, .frequency = 660});
      host.start();
      try {
        host.call("set_mode", {{"mode", "loop"}});
        host.call("set_queue", {{"tracks", json::array({player_track_json("FIRSTSONG", "前", 1),
                                                        player_track_json("NEXTSONG", "后", 1)})},
                                {"startIndex", 0}});
        auto deadline = std::chrono::steady_clock::now() + 20s;
        bool timed = false;
        while (std::chrono::steady_clock::now() < deadline) {
          json s = host.call("get_snapshot");
          if (offset_ms < 0 && s["current_index"] == 0 &&
              position(s) >= static_cast<std::uint64_t>(kLengthMs + offset_ms)) {
            timed = true;
            break;
          }
          if (offset_ms >= 0 && s["current_index"] == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(offset_ms));
            timed = true;
            break;
          }
        }
        if (!timed) fail(i, "never reached its moment");
      } catch (const std::exception& e) {
        fail(i, e.what());
      }
      auto code = host.stop(30s);
      if (code != 0) {
        fail(i, "ended with " + (code ? std::to_string(*code) : std::string("no exit")) + " at " +
                    std::to_string(offset_ms) + " ms\n" + host.log());
        continue;
      }
      auto row = saved_snapshot(host);
      if (!row || !row->current_track_hash) {
        fail(i, "no snapshot saved");
      } else if (*row->current_track_hash == "NEXTSONG" && row->position_ms >= 1200) {
        fail(i, "the next track was saved at " + std::to_string(row->position_ms) +
                    " ms, the end of the one before (offset " + std::to_string(offset_ms) + " ms)");
      }
    }
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) workers.emplace_back(worker);
  for (auto& w : workers) w.join();
  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << quits << " quits went wrong";
}

}  // namespace
}  // namespace melvo
