// Playback as a listener meets it: melvo-headless with real GStreamer playing into a sink that
// records what is heard, against the fake service, which paces its audio against real time and
// cuts streams short. Pausing stays paused, an end always moves on, a seek holds its position,
// `play` after a failure plays, the level never jumps, the shuffle moves on from a chosen track,
// and a burst of choices ends with the last one playing and named.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "integration/player/headless_player.h"
#include "storage/database.h"
#include "storage/settings.h"

namespace melvo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::HeadlessPlayer;
using test::kFakeAudioBytesPerSecond;
using test::LevelRecorder;
using test::player_track_json;

// The fake's tones are made at this level; the player's volume scales it.
constexpr double kFull = 0.3;
constexpr std::size_t kWavHeader = 44;
constexpr std::size_t kMs = LevelRecorder::kRate / 1000;  // samples per millisecond

std::size_t audio_bytes(double seconds) {
  return kWavHeader + static_cast<std::size_t>(seconds * kFakeAudioBytesPerSecond);
}

bool playing(const json& s) {
  return s["is_playing"] == true;
}

std::uint64_t position(const json& s) {
  return s["position_ms"].get<std::uint64_t>();
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(Listening, PauseAndAClearedQueueStaySilentWhenTheStreamBreaks) {
  for (bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "clear_queue" : "pause");
    HeadlessPlayer host;
    LevelRecorder& heard = host.listen();
    // The first URL, sent at six times real time, breaks off 40 s in for good; its backup plays
    // on.
    host.routes.add(
        {.hash = "BREAKS", .seconds = 60, .frequency = 440, .pace = 6, .ends_at = audio_bytes(40)});
    host.start();
    host.call("set_queue", {{"tracks", json::array({player_track_json("BREAKS", "断流曲", 60)})},
                            {"startIndex", 0}});
    ASSERT_TRUE(heard.wait_for_samples(300 * kMs, 10s));
    host.call("pause");
    ASSERT_TRUE(heard.wait_for_silence(300ms, 5s));
    const std::size_t at_pause = heard.samples();
    // Dragged past the break while paused: the stream breaks at once, with nothing playing.
    host.call("seek", {{"positionMs", 45000}});
    if (clear) host.call("clear_queue");
    ASSERT_TRUE(eventually([&] { return host.logged("检测到媒体流中断") || clear; }, 10s))
        << host.log();
    std::this_thread::sleep_for(4s);

    EXPECT_LT(heard.samples() - at_pause, 100 * kMs) << "music played by itself\n" << host.log();
    json after = host.call("get_snapshot");
    EXPECT_FALSE(playing(after)) << after.dump();
    if (!clear) {
      // Still paused where it was; `play` goes on from there, on the backup.
      EXPECT_EQ(after["current_index"], 0);
      EXPECT_NEAR(double(position(after)), 45000.0, 1000.0) << after.dump();
      host.call("play");
      EXPECT_TRUE(heard.wait_for_samples(heard.samples() + 500 * kMs, 10s)) << host.log();
      EXPECT_GE(position(host.call("get_snapshot")), 45000u);
    } else {
      EXPECT_TRUE(after["current_track"].is_null()) << after.dump();
    }
    EXPECT_EQ(host.stop(), 0);
  }
}

TEST(Listening, ASeekToTheEndOrPastItMovesOnOnce) {
  for (int past_ms : {0, 5000}) {
    SCOPED_TRACE(past_ms);
    HeadlessPlayer host;
    for (const char* hash : {"FIRST", "SECOND"}) host.routes.add({.hash = hash, .seconds = 20});
    host.start();
    host.call("set_mode", {{"mode", "sequence"}});
    host.call("set_queue", {{"tracks", json::array({player_track_json("FIRST", "一", 20),
                                                    player_track_json("SECOND", "二", 20)})},
                            {"startIndex", 0}});
    const json first = host.call("get_snapshot");
    // Dragging the progress bar to its end sends the duration.
    host.call("seek", {{"positionMs", first["duration_ms"].get<std::uint64_t>() + past_ms}});
    auto next = host.poll([](const json& s) { return s["current_index"] == 1 && playing(s); }, 15s);
    ASSERT_TRUE(next) << host.log();
    std::this_thread::sleep_for(1500ms);
    json later = host.call("get_snapshot");
    EXPECT_EQ(later["current_index"], 1) << later.dump();
    EXPECT_TRUE(playing(later));
    EXPECT_EQ(host.routes.audio_requests("SECOND"), 1u);
    EXPECT_EQ(host.routes.backup_requests("FIRST"), 0u);
    EXPECT_FALSE(host.logged("检测到媒体流中断")) << host.log();
    EXPECT_EQ(host.stop(), 0);
  }
}

TEST(Listening, ASeekHoldsItsPositionUntilThePlayerReadsOneAndAQuitKeepsIt) {
  for (bool paused : {true, false}) {
    SCOPED_TRACE(paused ? "paused" : "playing");
    HeadlessPlayer host;
    // Slow enough that the player needs a while to find its feet after the seek.
    host.routes.add({.hash = "SEEKS", .seconds = 60, .pace = 1.5});
    host.start();
    host.call("set_queue", {{"tracks", json::array({player_track_json("SEEKS", "定位", 60)})},
                            {"startIndex", 0}});
    if (paused) host.call("pause");
    host.call("seek", {{"positionMs", 40000}});
    json right_after = host.call("get_snapshot");
    EXPECT_GE(position(right_after), 40000u) << right_after.dump();
    EXPECT_LT(position(right_after), 42000u) << right_after.dump();
    if (paused) {
      EXPECT_EQ(host.stop(), 0);
      host.start();  // the quit saved the position; the next start restores it, paused
      auto restored = host.poll([](const json& s) { return s["queue_count"] == 1; }, 10s);
      ASSERT_TRUE(restored);
      EXPECT_EQ(position(*restored), 40000u) << restored->dump();
    }
    EXPECT_EQ(host.stop(), 0);
  }
}

TEST(Listening, AnEndDuringAStartIsNotLost) {
  HeadlessPlayer host;
  host.routes.add({.hash = "SHORT", .seconds = 8});
  host.start();
  host.call("set_mode", {{"mode", "loop"}});
  host.call("set_queue",
            {{"tracks", json::array({player_track_json("SHORT", "短曲", 8)})}, {"startIndex", 0}});
  // Paused in its last 150 ms (loop mode brings it round again should the moment pass).
  std::uint64_t at = 0;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (position(host.call("get_snapshot")) < 7850) continue;
    host.call("pause");
    at = position(host.call("get_snapshot"));
    if (at >= 7850 && at < 7990) break;
    host.call("play");
  }
  ASSERT_GE(at, 7850u);
  ASSERT_EQ(host.stop(), 0);

  // Restored paused there: `play` starts it at that position, and it ends while that start still
  // fades in. Loop mode then plays it again from the top.
  host.start();
  ASSERT_TRUE(host.poll([&](const json& s) { return position(s) == at; }, 10s));
  host.call("play");
  auto again = host.poll([](const json& s) { return playing(s) && position(s) < 6000; }, 15s);
  EXPECT_TRUE(again) << host.call("get_snapshot").dump() << "\n" << host.log();
  EXPECT_EQ(host.stop(), 0);
}

TEST(Listening, PlayAfterAStreamWhoseRecoveryFailedStartsItAgain) {
  HeadlessPlayer host;
  LevelRecorder& heard = host.listen();
  host.routes.add({.hash = "FRAGILE",
                   .seconds = 30,
                   .pace = 2,
                   .ends_at = audio_bytes(12),
                   .backup_status = 503});
  host.start();
  host.call("set_queue", {{"tracks", json::array({player_track_json("FRAGILE", "易断", 30)})},
                          {"startIndex", 0}});
  const std::size_t lookups = host.requests_for("gateway/tracker/v5/url");
  // From now on the service gives no stream for it: the re-authorised restart fails too.
  host.routes.set_playable("FRAGILE", false);
  ASSERT_TRUE(eventually([&] { return host.logged("检测到媒体流中断"); }, 20s)) << host.log();
  // The backup answers 503; the restart is tried next (the tracker is asked again) and fails in
  // every quality: three qualities, three tries each, both lookups each time.
  ASSERT_TRUE(
      eventually([&] { return host.requests_for("gateway/tracker/v5/url") > lookups; }, 10s))
      << "no restart was tried\n"
      << host.log();
  ASSERT_TRUE(eventually([&] { return host.requests_for("gateway/v5/url") >= 9; }, 20s))
      << host.log();
  ASSERT_TRUE(heard.wait_for_silence(1s, 10s));
  EXPECT_FALSE(playing(host.call("get_snapshot")));

  host.routes.set_playable("FRAGILE", true);
  const std::size_t before = heard.samples();
  auto reply = host.answer(host.send("play"));
  if (reply["ok"] == true) {
    // Where it broke, not from the top.
    auto resumed = host.poll([](const json& s) { return playing(s) && position(s) >= 1000; }, 15s);
    EXPECT_TRUE(resumed) << host.log();
    EXPECT_TRUE(heard.wait_for_samples(before + 500 * kMs, 10s));
  }
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(host.stop(), 0);
}

// The onset of the sound that begins after sample `from`: the first of its samples.
std::size_t onset(const LevelRecorder& heard, std::size_t from) {
  return heard.first_at_least(from, 0.0);
}

TEST(Listening, AFirstStartFadesInFromSilence) {
  for (bool after_clear : {false, true}) {
    SCOPED_TRACE(after_clear ? "after clear_queue" : "first start");
    HeadlessPlayer host;
    LevelRecorder& heard = host.listen();
    for (const char* hash : {"EARLIER", "LATER"}) host.routes.add({.hash = hash, .seconds = 20});
    host.start();
    if (after_clear) {
      host.call("set_queue", {{"tracks", json::array({player_track_json("EARLIER", "前", 20)})}});
      ASSERT_TRUE(heard.wait_for_samples(500 * kMs, 10s));
      host.call("clear_queue");
      ASSERT_TRUE(heard.wait_for_silence(300ms, 5s));
    }
    const std::size_t from = heard.samples();
    host.call("set_queue", {{"tracks", json::array({player_track_json("LATER", "后", 20)})}});
    ASSERT_TRUE(heard.wait_for_samples(from + 600 * kMs, 10s));
    const std::size_t start = onset(heard, from);
    // A fade of 190 ms from silence: its first 40 ms stay well below the full level.
    EXPECT_LT(heard.peak(start, start + 40 * kMs), 0.5 * kFull);
    EXPECT_GT(heard.peak(start + 400 * kMs, start + 600 * kMs), 0.9 * kFull);
    EXPECT_EQ(host.stop(), 0);
  }
}

TEST(Listening, ASupersededStartLeavesTheLevelToTheNewestOne) {
  HeadlessPlayer host;
  LevelRecorder& heard = host.listen();
  host.routes.add({.hash = "OLD", .seconds = 30, .frequency = 330});
  host.routes.add({.hash = "SKIPPED", .seconds = 30, .frequency = 550});
  host.routes.add({.hash = "NEWEST", .seconds = 30, .frequency = 770});
  host.start();
  host.call("set_queue", {{"tracks", json::array({player_track_json("OLD", "旧", 30)})}});
  ASSERT_TRUE(heard.wait_for_samples(800 * kMs, 10s));
  // A slow service: the second choice arrives while the first one still resolves its stream.
  host.routes.set_reply_delay(300ms);
  const std::size_t from = heard.samples();
  int skipped = host.send("play_song", {{"track", player_track_json("SKIPPED", "跳过", 30)}});
  std::this_thread::sleep_for(600ms);
  int newest = host.send("play_song", {{"track", player_track_json("NEWEST", "最新", 30)}});
  EXPECT_EQ(host.answer(skipped)["ok"], true);
  EXPECT_EQ(host.answer(newest)["ok"], true);
  ASSERT_TRUE(heard.wait_for_samples(heard.samples() + 800 * kMs, 10s));

  auto tone = [](double f, double want) { return std::fabs(f - want) < 60; };
  bool old_faded = false;
  std::size_t old_back_ms = 0, skipped_ms = 0;
  std::optional<std::size_t> newest_start;
  for (const auto& w : heard.windows(from, 20 * kMs)) {
    if (tone(w.frequency, 330)) {
      if (w.peak < 0.1 * kFull)
        old_faded = true;
      else if (old_faded && w.peak > 0.5 * kFull)
        old_back_ms += 20;
    }
    if (!newest_start && tone(w.frequency, 770)) newest_start = w.first;
    if (tone(w.frequency, 550) && w.peak > 0.1 * kFull) skipped_ms += 20;
  }
  EXPECT_EQ(old_back_ms, 0u) << "the old track came back after it had faded out";
  EXPECT_EQ(skipped_ms, 0u) << "a superseded start was heard";
  ASSERT_TRUE(newest_start) << "the newest track was never heard";
  // The newest start's own fade-in: its first 40 ms well below the full level.
  EXPECT_LT(heard.peak(*newest_start, *newest_start + 40 * kMs), 0.5 * kFull);
  EXPECT_EQ(host.stop(), 0);
}

TEST(Listening, AVolumeSetDuringTheFadeInIsWhereTheFadeEnds) {
  HeadlessPlayer host;
  LevelRecorder& heard = host.listen();
  host.routes.add({.hash = "QUIET", .seconds = 20});
  host.start();
  int started =
      host.send("set_queue", {{"tracks", json::array({player_track_json("QUIET", "轻声", 20)})}});
  // Soon after it plays (the 190 ms fade-in runs), the user turns it down.
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline && !playing(host.call("get_snapshot"))) {
  }
  std::this_thread::sleep_for(100ms);
  host.call("set_volume", {{"volume", 0.2}});
  EXPECT_EQ(host.answer(started)["ok"], true);
  ASSERT_TRUE(heard.wait_for_samples(heard.samples() + 500 * kMs, 10s));
  const std::size_t end = heard.samples();
  EXPECT_NEAR(heard.peak(end - 200 * kMs, end), 0.2 * kFull, 0.05 * kFull);
  EXPECT_DOUBLE_EQ(host.call("get_snapshot")["volume"].get<double>(), 0.2);
  EXPECT_EQ(host.stop(), 0);
}

TEST(Listening, ShuffleMovesOnFromAChosenTrack) {
  HeadlessPlayer host;
  json tracks = json::array();
  for (int i = 0; i < 10; ++i) {
    std::string hash = "SHUFFLE" + std::to_string(i);
    host.routes.add({.hash = hash, .seconds = 30});
    tracks.push_back(player_track_json(hash, "随机" + std::to_string(i), 30));
  }
  host.start();
  host.call("set_mode", {{"mode", "shuffle"}});
  host.call("set_queue", {{"tracks", tracks}, {"startIndex", 0}});
  for (int pick : {7, 2, 5}) {
    SCOPED_TRACE(pick);
    host.call("play_queue_index", {{"index", pick}});
    // Every other track comes before the chosen one plays again.
    std::set<int> heard_next;
    for (int n = 0; n < 9; ++n) {
      host.call("next_track");
      int index = host.call("get_snapshot")["current_index"].get<int>();
      EXPECT_NE(index, pick) << "after " << n << " steps";
      heard_next.insert(index);
    }
    EXPECT_EQ(heard_next.size(), 9u);
  }
  EXPECT_EQ(host.stop(), 0);
}

TEST(Listening, TheLastOfABurstOfChoicesPlaysAndIsNamed) {
  HeadlessPlayer host;
  LevelRecorder& heard = host.listen();
  std::vector<std::string> hashes;
  for (int i = 0; i < 6; ++i) {
    hashes.push_back("BURST" + std::to_string(i));
    host.routes.add({.hash = hashes.back(), .seconds = 60, .frequency = 300.0 + 150 * i});
  }
  host.start();
  for (int run = 0; run < 30; ++run) {
    SCOPED_TRACE(run);
    // Eight choices in one write, as fast as the page could send them; a different one last each
    // run.
    std::string lines;
    std::vector<int> ids;
    int last = 0;
    for (int k = 0; k < 8; ++k) {
      last = (run + k) % 6;
      int id = host.next_id++;
      ids.push_back(id);
      lines += json{{"id", id},
                    {"cmd", "play_song"},
                    {"args", {{"track", player_track_json(hashes[last], "连点", 60)}}}}
                   .dump() +
               "\n";
    }
    host.process->write(lines);
    for (int id : ids) EXPECT_EQ(host.answer(id)["ok"], true);
    json s = host.call("get_snapshot");
    EXPECT_EQ(s["current_track"]["hash"], hashes[last]) << s.dump();
    ASSERT_TRUE(heard.wait_for_samples(heard.samples() + 300 * kMs, 10s));
    const std::size_t end = heard.samples();
    auto w = heard.windows(end - 200 * kMs, 200 * kMs);
    ASSERT_FALSE(w.empty());
    EXPECT_NEAR(w.back().frequency, 300.0 + 150 * last, 40.0) << "another track plays";
  }
  EXPECT_EQ(host.stop(), 0);
}

TEST(Listening, ItPlaysWhatHasArrivedWithoutWaitingForMore) {
  HeadlessPlayer host;
  LevelRecorder& heard = host.listen();
  // The link delivers the first 6 s of the track, then nothing more for a while.
  host.routes.add({.hash = "SLOWLINK",
                   .seconds = 60,
                   .pace = 4,
                   .ends_at = audio_bytes(6),
                   .hold_at_end = true});
  host.start();
  host.call("set_queue", {{"tracks", json::array({player_track_json("SLOWLINK", "慢", 60)})}});
  // What has arrived plays: the first sound does not wait for a buffer larger than that to fill
  // (the wait is bounded below the HTTP source's own 15 s time-out, which would stir it).
  EXPECT_TRUE(heard.wait_for_samples(2000 * kMs, 12s)) << heard.samples() / kMs << " ms heard";
  host.fake.release_stalls();
  EXPECT_EQ(host.stop(), 0);
}

TEST(Listening, AQueueWhoseEveryTrackBreaksStopsAfterFive) {
  HeadlessPlayer host;
  json tracks = json::array();
  for (int i = 0; i < 6; ++i) {
    // Each breaks 4 s in, its backup answers 503 and its restart breaks again at once.
    std::string hash = "FRAIL" + std::to_string(i);
    host.routes.add(
        {.hash = hash, .seconds = 30, .pace = 4, .ends_at = audio_bytes(4), .backup_status = 503});
    tracks.push_back(player_track_json(hash, "易碎" + std::to_string(i), 30));
  }
  host.start();
  host.call("set_mode", {{"mode", "loop"}});
  host.call("set_queue", {{"tracks", tracks}, {"startIndex", 0}});
  const std::string breaker = "连续 5 首歌曲播放失败，已触发熔断停止自动切歌";
  ASSERT_TRUE(eventually([&] { return host.logged("[ERROR] " + breaker); }, 90s)) << host.log();
  std::this_thread::sleep_for(1s);
  json after = host.call("get_snapshot");
  EXPECT_FALSE(playing(after)) << after.dump();
  EXPECT_EQ(after["current_index"], 4) << after.dump();  // the fifth that broke
  auto toasts = host.toasts();
  EXPECT_NE(std::find(toasts.begin(), toasts.end(), breaker), toasts.end());
  EXPECT_EQ(host.routes.audio_requests("FRAIL5"), 0u);
  EXPECT_EQ(host.stop(), 0);
}

TEST(Listening, APlayIsRecordedOnceWhateverRestartsIt) {
  HeadlessPlayer host;
  host.routes.add({.hash = "ONCE", .seconds = 30});
  host.start();  // makes the data folder; a signed-in session is then stored
  ASSERT_EQ(host.stop(), 0);
  {
    auto db = storage::open_database(host.appdata.path() / "Melvo");
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(storage::kv_set(**db, "user_token", "token-of-a-listener"));
    ASSERT_TRUE(storage::kv_set(**db, "user_id", "10086"));
  }
  host.start();
  host.call("set_queue", {{"tracks", json::array({player_track_json("ONCE", "一次", 30)})}});
  ASSERT_TRUE(eventually([&] { return host.recording.uploads().size() == 1; }, 10s));
  // Another quality restarts the same play where it stands.
  host.call("set_quality", {{"quality", "128"}});
  ASSERT_TRUE(host.poll([](const json& s) { return playing(s); }, 10s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(host.recording.uploads().size(), 1u);
  EXPECT_EQ(host.stop(), 0);
}

}  // namespace
}  // namespace melvo
