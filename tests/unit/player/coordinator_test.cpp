// The player's start path on the simulated backend in virtual time, against the fake service's
// tracker routes and a real database file. Its commands are tested with the app's.
#include "unit/player/coordinator_fixture.h"

namespace melvo::player {
namespace {

TEST(QualityLadder, FollowsThePreferredQuality) {
  EXPECT_EQ(quality_ladder("320"), (std::array<std::string, 3>{"320", "128", "flac"}));
  EXPECT_EQ(quality_ladder("flac"), (std::array<std::string, 3>{"flac", "320", "128"}));
  for (const char* other : {"128", "high", "", "FLAC"})
    EXPECT_EQ(quality_ladder(other), (std::array<std::string, 3>{"128", "320", "flac"})) << other;
}

TEST_F(PlayerTest, StartPublishesTheTrackAndSavesTheSnapshot) {
  add_playable("AAA");
  player->with_queue([](PlayQueue& q) { q.replace({make_track("AAA")}, 0); });
  ASSERT_TRUE(start(make_track("AAA"), 90000));
  EXPECT_TRUE(player->source_loaded.load());
  EXPECT_EQ(player->position_ms.load(), 90000u);
  EXPECT_EQ(player->now_playing().current->hash, "AAA");
  EXPECT_EQ(player->now_playing().backup_urls.size(), 1u);  // the fake's backup copy
  EXPECT_NE(backend->url().find("/audio/AAA.wav"), std::string::npos);
  ASSERT_FALSE(backend->seeks().empty());
  EXPECT_EQ(backend->seeks().back(), 90000ms);
  ASSERT_EQ(controls->displays().size(), 1u);
  EXPECT_EQ(controls->displays()[0].title, "曲目AAA");
  EXPECT_EQ(fake.signature_mismatches(), 0);
  EXPECT_EQ(fake.key_mismatches(), 0);
  EXPECT_NE(test::logged_text().find("按需实时换链曲目: 曲目AAA - 歌手 (AAA, 首选音质: 320)"), std::string::npos);
}

TEST_F(PlayerTest, PrivilegeHashesChooseTheFilePerQuality) {
  // Level 5 names X, level 4 names Y; only Y has a stream, so flac (X) fails and 320 (Y) plays.
  const struct {
    json goods;
    std::string flac_hash;  // the hash the first (flac) lookup must use
  } cases[] = {
      {json::array({{{"level", 5}, {"hash", "X"}}, {{"level", 4}, {"hash", "Y"}}}), "X"},
      {json::array({{{"quality", "flac"}, {"level", 1}, {"hash", "X"}}, {{"level", 4}, {"hash", "Y"}}}), "T"},
      {json::array({{{"quality", "flac"}, {"info", {{"extname", "OGG"}}}, {"hash", "X"}},
                    {{"level", 4}, {"hash", "Y"}}}),
       "T"},
      {json::array({{{"quality", "flac"}, {"hash", " X "}}, {{"level", 4}, {"hash", "Y"}}}), "X"},
  };
  for (const auto& c : cases) {
    fake.clear_requests();
    fake.route("POST", "gateway", "/v2/get_res_privilege/lite", [&](const test::FakeRequest&) {
      return test::FakeReply::json({{"status", 1}, {"data", json::array({{{"relate_goods", c.goods}}})}});
    });
    add_unplayable("X");
    add_unplayable("T");
    add_playable("Y");
    player->exchange_quality("flac");
    ASSERT_TRUE(start(make_track("T")));
    auto first = lookups();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].param("quality"), "flac");
    EXPECT_EQ(first[0].param("hash"), c.flac_hash) << c.goods.dump();
    EXPECT_EQ(first.back().param("quality"), "320");
    EXPECT_EQ(first.back().param("hash"), "Y");
    EXPECT_NE(backend->url().find("/audio/Y.wav"), std::string::npos);
  }
}

TEST_F(PlayerTest, UnplayableTrackRetriesEveryQualityThenSkips) {
  add_unplayable("BAD");
  add_playable("GOOD");
  player->with_queue([](PlayQueue& q) { q.replace({make_track("BAD"), make_track("GOOD")}, 0); });
  ASSERT_TRUE(start(make_track("BAD")));
  std::size_t bad_lookups = 0;
  for (auto& r : lookups()) bad_lookups += r.param("hash") == "BAD";
  EXPECT_EQ(bad_lookups, 9u);  // 3 qualities x 3 attempts
  auto log = test::logged_text();
  EXPECT_EQ(count(log, "播放失败，正在进行第 1/2 次重试..."), 3u);
  EXPECT_EQ(count(log, "播放失败，正在进行第 2/2 次重试..."), 3u);
  EXPECT_EQ(count(log, "前一音质重试未果，自动切换至品质"), 2u);
  // The verification is cached, and cleared before each third attempt.
  EXPECT_EQ(count_requests("plaingateway", "/v1/user_verify"), 4u);
  EXPECT_EQ(toasts_seen(), std::vector<std::string>{"《曲目BAD》各音质重试均不可播，已自动跳过 (1/5)"});
  EXPECT_EQ(player->now_playing().current->hash, "GOOD");
  EXPECT_EQ(player->consecutive_failures.load(), 0u);
  EXPECT_EQ(player->with_queue([](PlayQueue& q) { return q.current(); }), 1u);
}

TEST_F(PlayerTest, FiveUnplayableTracksTripTheBreaker) {
  std::vector<Track> tracks;
  for (int i = 0; i < 5; ++i) {
    add_unplayable("B" + std::to_string(i));
    tracks.push_back(make_track("B" + std::to_string(i)));
  }
  add_playable("OK");
  tracks.push_back(make_track("OK"));
  player->with_queue([&](PlayQueue& q) {
    q.set_mode(PlayMode::loop);
    q.replace(tracks, 0);
  });
  auto result = start(tracks[0]);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kBreakerTripped);
  auto seen = toasts_seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], "《曲目B0》各音质重试均不可播，已自动跳过 (1/5)");
  EXPECT_EQ(seen[3], "《曲目B3》各音质重试均不可播，已自动跳过 (4/5)");
  EXPECT_EQ(seen[4], kBreakerTripped);
  EXPECT_NE(test::logged_text().find("[ERROR] " + std::string(kBreakerTripped)), std::string::npos);
  EXPECT_FALSE(backend->playing());
  ASSERT_FALSE(controls->statuses().empty());
  EXPECT_EQ(controls->statuses().back(), audio::PlaybackStatus::paused);
}

TEST_F(PlayerTest, SequenceEndOrSingleTrackCannotSkip) {
  add_unplayable("ONLY");
  player->with_queue([](PlayQueue& q) { q.replace({make_track("ONLY")}, 0); });
  auto result = start(make_track("ONLY"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kSkipImpossible);
}

TEST_F(PlayerTest, QuickSecondStartSupersedesTheFirst) {
  add_playable("FIRST");
  add_playable("SECOND");
  audio::SimulatedSource slow;
  slow.open_forever = true;  // the first stream never opens on its own
  backend->script_next(slow);
  // No virtual time passes until the first stream is opening, so it cannot time out and move on.
  auto first = std::async(std::launch::async, [&] { return player->play_track(make_track("FIRST"), 0, true); });
  auto until = std::chrono::steady_clock::now() + 10s;
  while (backend->url().find("FIRST") == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_NE(backend->url().find("FIRST"), std::string::npos);
  // The second start cancels the first, which ends without any virtual time passing; only then
  // does time move, for the second.
  auto second_future =
      std::async(std::launch::async, [&] { return player->play_track(make_track("SECOND"), 0, true); });
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  auto second = test::run_in_virtual_time(*clock, [&] { return second_future.get(); });
  std::pair result{first.get(), second};
  EXPECT_TRUE(result.first);  // superseded: success, quietly
  EXPECT_TRUE(result.second);
  EXPECT_EQ(player->now_playing().current->hash, "SECOND");
  std::string shown;
  for (auto& d : controls->displays()) shown += d.title + ";";
  ASSERT_EQ(controls->displays().size(), 1u) << shown;
  EXPECT_EQ(controls->displays()[0].title, "曲目SECOND");
  EXPECT_TRUE(toasts_seen().empty());
}

TEST_F(PlayerTest, PausedStartKeepsTheVolumeAndThePosition) {
  add_playable("Q");
  ASSERT_TRUE(engine->set_volume(0.6));
  ASSERT_TRUE(start(make_track("Q"), 30000, false));
  EXPECT_FALSE(engine->status().is_playing);
  EXPECT_DOUBLE_EQ(engine->volume(), 0.6);
  EXPECT_DOUBLE_EQ(backend->player_volume(), 0.6);
  EXPECT_EQ(backend->seeks().back(), 30000ms);
  EXPECT_EQ(controls->statuses().back(), audio::PlaybackStatus::paused);
  // The saved snapshot carries the user's volume, never the mute.
  player->save_snapshot();
  auto row = storage::load_snapshot_row(*db);
  ASSERT_TRUE(row && *row);
  EXPECT_DOUBLE_EQ((*row)->volume, 0.6);
}

}  // namespace
}  // namespace melvo::player
