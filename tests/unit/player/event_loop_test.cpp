// The player's event loop and autosave on virtual time: the end of a track by play mode, the
// recovery of a broken stream, the breaker, media keys, events about a replaced stream, and the
// autosave's writes.
#include "player/event_loop.h"

#include <gtest/gtest.h>

#include <thread>

#include "storage/snapshot.h"
#include "unit/player/player_rig.h"

namespace melvo::player {
namespace {

using namespace std::chrono_literals;
using audio::MediaButton;
using audio::PlaybackStatus;
using test::drive_until;
using test::LogMark;
using test::PlayerRig;

std::optional<storage::SnapshotRow> saved_row(storage::Database& db) {
  auto row = storage::load_snapshot_row(db);
  return row ? *row : std::nullopt;
}

TEST(EventLoopEnd, EachModeChoosesTheNextTrack) {
  const struct {
    PlayMode mode;
    std::size_t start;
    std::optional<std::size_t> next;  // nothing: the end of the queue
  } cases[] = {
      {PlayMode::sequence, 0, 1},
      {PlayMode::sequence, 2, std::nullopt},
      {PlayMode::loop, 2, 0},
      {PlayMode::single, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(play_mode_text(c.mode)) + " from " + std::to_string(c.start));
    PlayerRig rig;
    rig.queue(3, c.mode, c.start);
    rig.start_current();
    rig.start_loop();
    const auto first_generation = rig.backend->generation();
    storage::SnapshotRow marker;
    marker.position_ms = 1;
    ASSERT_TRUE(storage::save_snapshot_row(*rig.db, marker));
    LogMark log;
    rig.play_to_end();
    if (c.next) {
      ASSERT_TRUE(drive_until(*rig.clock, [&] {
        return rig.backend->generation() != first_generation && !rig.player->start_running() &&
               rig.backend->playing();
      }));
      EXPECT_EQ(rig.current_index(), c.next);
      EXPECT_EQ(rig.backend->url(), rig.url("HASH" + std::to_string(*c.next)));
      EXPECT_TRUE(rig.backend->seeks().empty());  // from 0
    } else {
      ASSERT_TRUE(drive_until(*rig.clock, [&] { return log.has("顺序播放队列已到达末尾"); }));
      ASSERT_TRUE(drive_until(*rig.clock, [&] { return saved_row(*rig.db)->position_ms != 1; }));
      EXPECT_EQ(rig.current_index(), c.start);  // stays on the last track
      EXPECT_FALSE(rig.backend->playing());
      EXPECT_EQ(rig.last_status(), PlaybackStatus::paused);
      EXPECT_EQ(saved_row(*rig.db)->current_track_hash, "HASH2");
      EXPECT_EQ(saved_row(*rig.db)->position_ms, 180000);
    }
  }
}

TEST(EventLoopEnd, ShuffleNeverReachesTheEnd) {
  PlayerRig rig;
  rig.queue(3, PlayMode::shuffle);
  rig.start_current();
  rig.start_loop();
  for (int played = 0; played < 4; ++played) {
    auto generation = rig.backend->generation();
    rig.play_to_end();
    ASSERT_TRUE(drive_until(*rig.clock,
                            [&] {
                              return rig.backend->generation() != generation &&
                                     !rig.player->start_running() && rig.backend->playing();
                            }))
        << "after " << played << " ends";
  }
}

// The tracker answers one stream URL and two backups for every track while `playable`.
struct TwoBackups {
  std::shared_ptr<std::atomic<bool>> playable = std::make_shared<std::atomic<bool>>(true);
  explicit TwoBackups(test::FakeService& fake) {
    auto lookup = [base = fake.base_url(), playable = playable](const test::FakeRequest& req) {
      if (!playable->load())
        return test::FakeReply::json(
            {{"status", 2}, {"error_code", 20018}, {"data", nlohmann::json::object()}});
      std::string url = base + "/audio/" + req.param("hash") + ".wav";
      nlohmann::json data{{"url", nlohmann::json::array({url})},
                          {"backupUrl", nlohmann::json::array({url + "?b=1", url + "?b=2"})}};
      return test::FakeReply::json({{"status", 1}, {"error_code", 0}, {"data", data}});
    };
    fake.route("GET", "gateway", "/tracker/v5/url", lookup, {test::FakeSign::by_role, true});
    fake.route("GET", "gateway", "/v5/url", lookup, {test::FakeSign::by_role, true});
  }
};

std::size_t verify_requests(const test::FakeService& fake) {
  std::size_t n = 0;
  for (const auto& r : fake.requests()) n += r.path == "/v1/user_verify";
  return n;
}

TEST(EventLoopRecovery, BackupsThenOneReauthorisedRestartThenItsBackupsThenASkip) {
  PlayerRig rig;
  TwoBackups tracker(rig.fake);
  rig.queue(3, PlayMode::sequence);
  rig.start_current();
  rig.start_loop();
  const std::string primary = rig.url("HASH0");
  ASSERT_EQ(rig.backend->url(), primary);
  EXPECT_EQ(rig.player->now_playing().backup_urls.size(), 2u);

  auto fail_at_73_5 = [&](const std::string& expect_url, std::size_t seeks) {
    rig.player->position_ms.store(73500);
    LogMark log;
    rig.backend->emit_failed("网络连接中断");
    EXPECT_TRUE(drive_until(*rig.clock, [&] {
      return rig.backend->seeks().size() == seeks && !rig.player->start_running();
    }));
    EXPECT_EQ(rig.backend->url(), expect_url);
    EXPECT_EQ(rig.backend->seeks().back(), 73500ms);
    EXPECT_TRUE(
        log.has("[WARN] 检测到媒体流中断 (网络连接中断)，尝试在 73500ms 处执行无缝容灾恢复..."));
    return log;
  };

  auto first = fail_at_73_5(primary + "?b=1", 1);
  EXPECT_TRUE(drive_until(
      *rig.clock, [&] { return first.has("[INFO] 已无缝切换至备用 backup_url 恢复播放"); }));
  fail_at_73_5(primary + "?b=2", 2);
  const auto verifies = verify_requests(rig.fake);
  auto restart = fail_at_73_5(primary, 3);
  EXPECT_TRUE(drive_until(*rig.clock,
                          [&] { return restart.has("[INFO] 已通过重新签名换链从断点恢复播放"); }));
  EXPECT_GT(verify_requests(rig.fake), verifies);  // the cached verification was dropped
  // The restart brings its own untried URLs; it is still the same play, which has had its one
  // re-authorised restart.
  auto np = rig.player->now_playing();
  EXPECT_EQ(np.backup_urls.size(), 2u);
  EXPECT_TRUE(np.resign_tried);
  fail_at_73_5(primary + "?b=1", 4);
  fail_at_73_5(primary + "?b=2", 5);
  EXPECT_EQ(rig.player->consecutive_failures.load(), 0u);
  EXPECT_EQ(rig.current_index(), 0u);
  // Nothing is left for this play: the next failure moves on, and counts for the breaker.
  rig.backend->emit_failed("网络连接中断");
  ASSERT_TRUE(drive_until(*rig.clock, [&] {
    return rig.backend->url() == rig.url("HASH1") && !rig.player->start_running();
  }));
  EXPECT_EQ(rig.current_index(), 1u);
  EXPECT_EQ(rig.player->consecutive_play_failures.load(), 1u);
}

TEST(EventLoopRecovery, ARestartThatCannotPlaySkipsToTheNextTrack) {
  PlayerRig rig;
  TwoBackups tracker(rig.fake);
  rig.queue(3, PlayMode::sequence);
  rig.start_current();
  rig.start_loop();
  rig.player->with_now_playing([](NowPlaying& np) { np.backup_urls.clear(); });
  std::vector<std::string> toasts;
  std::mutex toasts_mutex;
  rig.player->set_app_handle([&](std::string_view m) {
    std::lock_guard lock(toasts_mutex);
    toasts.emplace_back(m);
  });
  tracker.playable->store(false);
  // The restart of HASH0 finds no stream in any quality; the loop skips it and HASH1 plays.
  rig.fake.route(
      "GET", "gateway", "/v5/url",
      [base = rig.fake.base_url()](const test::FakeRequest& req) {
        if (req.param("hash") != "HASH1")
          return test::FakeReply::json(
              {{"status", 2}, {"error_code", 20018}, {"data", nlohmann::json::object()}});
        nlohmann::json data{{"url", nlohmann::json::array({base + "/audio/HASH1.wav"})}};
        return test::FakeReply::json({{"status", 1}, {"error_code", 0}, {"data", data}});
      },
      {test::FakeSign::by_role, true});
  rig.player->position_ms.store(73500);
  rig.backend->emit_failed("网络连接中断");
  ASSERT_TRUE(drive_until(
      *rig.clock,
      [&] { return rig.backend->url() == rig.url("HASH1") && !rig.player->start_running(); }, 20s));
  EXPECT_EQ(rig.current_index(), 1u);
  // The event loop skipped it as a track that broke: counted for its breaker, and quietly.
  std::lock_guard lock(toasts_mutex);
  EXPECT_TRUE(toasts.empty());
  EXPECT_EQ(rig.player->consecutive_play_failures.load(), 1u);
  EXPECT_EQ(rig.player->consecutive_failures.load(), 0u);  // HASH1 started
}

TEST(EventLoopRecovery, FiveFailuresInARowTripTheBreaker) {
  PlayerRig rig;
  rig.queue(1, PlayMode::loop);
  rig.start_current();
  rig.start_loop();
  std::vector<std::string> toasts;
  std::mutex toasts_mutex;
  rig.player->set_app_handle([&](std::string_view m) {
    std::lock_guard lock(toasts_mutex);
    toasts.emplace_back(m);
  });
  // Nothing left to recover with: no backup and the restart already tried.
  rig.player->with_now_playing([](NowPlaying& np) {
    np.backup_urls.clear();
    np.resign_tried = true;
  });
  const auto generation = rig.backend->generation();
  LogMark log;
  for (std::uint32_t n = 1; n <= 6; ++n) {
    rig.backend->emit_failed("网络连接中断");
    ASSERT_TRUE(
        drive_until(*rig.clock, [&] { return rig.player->consecutive_play_failures.load() == n; }));
    if (n < 5) {
      // One track: nothing to skip to, and no pause either.
      EXPECT_EQ(rig.backend->generation(), generation);
      EXPECT_EQ(log.text().find("熔断"), std::string::npos);
    }
  }
  ASSERT_TRUE(drive_until(*rig.clock, [&] {
    std::lock_guard lock(toasts_mutex);
    return toasts.size() == 2;
  }));
  std::string breaker(kLoopBreakerTripped);
  EXPECT_TRUE(log.has("[ERROR] " + breaker));
  EXPECT_EQ(toasts, (std::vector<std::string>{breaker, breaker}));  // the fifth and the sixth
  EXPECT_FALSE(rig.backend->playing());
  EXPECT_EQ(rig.last_status(), PlaybackStatus::paused);
  EXPECT_EQ(rig.backend->generation(), generation);
}

TEST(EventLoopRecovery, AStreamThatEndsLongBeforeItsLengthIsRecoveredNotAdvanced) {
  PlayerRig rig;
  rig.queue(3, PlayMode::sequence);
  rig.start_current();
  rig.start_loop();
  rig.player->position_ms.store(30000);
  LogMark log;
  rig.play_to_end(30s);  // nothing is reported: the source runs 180 s
  rig.backend->emit_ended();
  ASSERT_TRUE(drive_until(*rig.clock, [&] { return rig.backend->seeks().size() == 1; }));
  EXPECT_EQ(rig.backend->url(), rig.url("HASH0") + "?copy=backup");
  EXPECT_EQ(rig.backend->seeks().back(), 30000ms);
  EXPECT_EQ(rig.current_index(), 0u);
  EXPECT_TRUE(log.has("检测到媒体流中断 (" + std::string(kEndedEarly) + ")"));
}

// Lets a wrongly taken event show itself: a few rounds of virtual time.
void settle(PlayerRig& rig) {
  for (int i = 0; i < 50; ++i)
    drive_until(
        *rig.clock, [] { return false; }, 2ms);
}

// Waits until the loop's relay has taken the engine's events (it stamps them as it takes them);
// in the program an event is stamped long before a start that follows it can finish.
void wait_until_taken(PlayerRig& rig) {
  ASSERT_TRUE(drive_until(*rig.clock, [&] { return rig.events->size() == 0; }));
  std::this_thread::sleep_for(200ms);
}

TEST(EventLoopStale, TheEndOfTheStreamAStartReplacesIsDropped) {
  PlayerRig rig;
  rig.queue(4, PlayMode::sequence);
  rig.start_current();
  rig.start_loop();
  // The start of the next track waits at the service; meanwhile the old stream reaches its end.
  rig.fake.push_fault({.path = "/gateway/v2/get_res_privilege/lite", .stall_head = true});
  ASSERT_TRUE(rig.controls->press(MediaButton::next));
  ASSERT_TRUE(rig.fake.wait_for_stalls(1));
  rig.play_to_end();
  wait_until_taken(rig);
  rig.fake.release_stalls();
  ASSERT_TRUE(drive_until(*rig.clock, [&] {
    return rig.backend->url() == rig.url("HASH1") && !rig.player->start_running();
  }));
  settle(rig);
  EXPECT_EQ(rig.current_index(), 1u);  // not advanced a second time
  EXPECT_EQ(rig.backend->url(), rig.url("HASH1"));
}

TEST(EventLoopStale, AnEventOfAReloadThatAStartReplacedIsDropped) {
  PlayerRig rig;
  rig.queue(4, PlayMode::sequence);
  rig.start_current();
  rig.start_loop();
  // The loop reloads the backup, which opens slowly; its stream reports an end; then the user
  // starts track 2 and replaces it. The end, queued behind the reload, is the backup's.
  audio::SimulatedSource slow;
  slow.open_forever = true;
  rig.backend->script_next(slow);
  rig.backend->emit_failed("网络连接中断");
  const std::string backup = rig.url("HASH0") + "?copy=backup";
  ASSERT_TRUE(drive_until(*rig.clock, [&] { return rig.backend->url() == backup; }));
  rig.backend->emit_ended();
  wait_until_taken(rig);
  auto track = *rig.player->with_queue([](PlayQueue& q) {
    q.set_current(2);
    return q.current_track();
  });
  auto start =
      std::async(std::launch::async, [&] { return rig.player->play_track(track, 0, true); });
  // Virtual time moves only once the start has replaced the reload, or the reload could time out
  // first and move on by itself.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!rig.player->start_running() && start.wait_for(0ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(
      drive_until(*rig.clock, [&] { return start.wait_for(0ms) == std::future_status::ready; }));
  ASSERT_TRUE(start.get());
  settle(rig);
  EXPECT_EQ(rig.current_index(), 2u);
  EXPECT_EQ(rig.backend->url(), rig.url("HASH2"));
  EXPECT_TRUE(rig.backend->seeks().empty());
}

TEST(EventLoopStale, AFailureOfTheNewStreamDuringItsStartIsRecoveredAfterIt) {
  PlayerRig rig(/*fade=*/true);
  rig.queue(3, PlayMode::sequence);
  rig.start_current();
  rig.start_loop();
  auto track = *rig.player->with_queue([](PlayQueue& q) { return q.advance(false); });
  auto start =
      std::async(std::launch::async, [&] { return rig.player->play_track(track, 0, true); });
  // The new stream plays and fades in; it breaks before the start has finished.
  ASSERT_TRUE(drive_until(*rig.clock, [&] {
    return rig.backend->url() == rig.url("HASH1") && rig.engine->is_fading();
  }));
  rig.backend->emit_failed("网络连接中断");
  ASSERT_TRUE(
      drive_until(*rig.clock, [&] { return start.wait_for(0ms) == std::future_status::ready; }));
  ASSERT_TRUE(start.get());
  ASSERT_TRUE(drive_until(*rig.clock, [&] {
    return rig.backend->url() == rig.url("HASH1") + "?copy=backup" && rig.backend->playing();
  }));
  EXPECT_EQ(rig.current_index(), 1u);
}

TEST(EventLoopKeys, MediaKeysDriveTheCoordinator) {
  PlayerRig rig;
  rig.queue(3, PlayMode::sequence);
  rig.start_current();
  rig.start_loop();
  auto press_and_wait = [&](MediaButton button, auto done) {
    ASSERT_TRUE(rig.controls->press(button));
    ASSERT_TRUE(drive_until(*rig.clock, [&] { return done() && !rig.player->start_running(); }));
  };
  press_and_wait(MediaButton::next, [&] { return rig.backend->url() == rig.url("HASH1"); });
  EXPECT_EQ(rig.current_index(), 1u);
  press_and_wait(MediaButton::previous, [&] { return rig.backend->url() == rig.url("HASH0"); });
  EXPECT_EQ(rig.current_index(), 0u);
  press_and_wait(MediaButton::pause, [&] { return !rig.backend->playing(); });
  EXPECT_EQ(rig.last_status(), PlaybackStatus::paused);
  press_and_wait(MediaButton::play, [&] { return rig.backend->playing(); });
  EXPECT_EQ(rig.last_status(), PlaybackStatus::playing);
  EXPECT_EQ(rig.backend->url(), rig.url("HASH0"));  // resumed, not restarted
}

TEST(EventLoopKeys, NextOnAnEmptyQueuePausesAndPreviousDoesNothing) {
  PlayerRig rig;
  rig.queue(1, PlayMode::sequence);
  rig.start_current();
  rig.player->with_queue([](PlayQueue& q) { q.clear(); });
  rig.start_loop();
  const auto generation = rig.backend->generation();
  ASSERT_TRUE(rig.controls->press(MediaButton::previous));
  ASSERT_TRUE(rig.controls->press(MediaButton::next));
  ASSERT_TRUE(drive_until(*rig.clock, [&] { return !rig.backend->playing(); }));
  EXPECT_EQ(rig.backend->generation(), generation);
  EXPECT_EQ(rig.last_status(), PlaybackStatus::paused);
}

TEST(PlaybackWatch, AStreamThatPlaysWithoutMovingIsRecovered) {
  PlayerRig rig;
  rig.queue(2, PlayMode::sequence);
  audio::SimulatedSource stalls;
  stalls.stall_at = 4s;  // reads as playing, stuck at 4 s
  rig.backend->script_next(stalls);
  rig.start_current();
  rig.start_loop();
  runtime::CancellationToken stop;
  auto watch = std::async(std::launch::async, [&] { run_playback_watch(rig.player, stop); });
  LogMark log;
  ASSERT_TRUE(drive_until(
      *rig.clock,
      [&] {
        return rig.backend->url() == rig.url("HASH0") + "?copy=backup" &&
               !rig.player->start_running();
      },
      20s));
  EXPECT_TRUE(log.has("[WARN] 播放停滞: 播放位置 4000ms 已 10 秒未前进 ("));
  EXPECT_TRUE(log.has("检测到媒体流中断 (播放停滞)，尝试在 4000ms 处执行无缝容灾恢复"));
  EXPECT_EQ(rig.backend->seeks().back(), 4000ms);  // the backup goes on where it stuck
  EXPECT_EQ(rig.current_index(), 0u);
  stop.cancel();
  ASSERT_TRUE(
      drive_until(*rig.clock, [&] { return watch.wait_for(0ms) == std::future_status::ready; }));
}

TEST(Autosave, WritesEverySixSecondsWhilePlayingAndNothingWhilePaused) {
  PlayerRig rig;
  rig.queue(2, PlayMode::sequence);
  rig.start_current();
  runtime::CancellationToken stop;
  auto seen = rig.clock->sleeps_begun();
  auto autosave = std::async(std::launch::async, [&] { run_snapshot_autosave(rig.player, stop); });
  const auto started = rig.backend->position()->count();

  // The first tick is at once; then one every 6 s.
  for (int tick = 0; tick < 3; ++tick) {
    ASSERT_TRUE(rig.clock->wait_for_sleep(seen, 5s));
    auto row = saved_row(*rig.db);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->position_ms, started + tick * 6000) << "tick " << tick;
    EXPECT_EQ(rig.player->position_ms.load(), static_cast<std::uint64_t>(started + tick * 6000));
    seen = rig.clock->advance_to_next();
  }
  ASSERT_TRUE(rig.clock->wait_for_sleep(seen, 5s));

  ASSERT_TRUE(rig.player->pause_playback());
  storage::SnapshotRow marker;
  marker.position_ms = 1;
  ASSERT_TRUE(storage::save_snapshot_row(*rig.db, marker));
  for (int tick = 0; tick < 3; ++tick) {
    seen = rig.clock->advance_to_next();
    ASSERT_TRUE(rig.clock->wait_for_sleep(seen, 5s));
  }
  EXPECT_EQ(saved_row(*rig.db)->position_ms, 1);

  stop.cancel();
  ASSERT_EQ(autosave.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace melvo::player
