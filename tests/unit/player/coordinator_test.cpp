// The player's start path and commands on the simulated backend in virtual time, against the fake
// service's tracker routes and a real database file.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "../audio/log_capture.h"
#include "../audio/step_clock.h"
#include "../../integration/kugou/client_fixture.h"
#include "app/command.h"
#include "audio/engine.h"
#include "audio/simulated_backend.h"
#include "kugou/client.h"
#include "player/commands.h"
#include "player/coordinator.h"
#include "platform/dialogs/dialogs.h"
#include "storage/database.h"
#include "storage/settings.h"
#include "storage/snapshot.h"
#include "support/fake_service.h"
#include "support/fake_service_player.h"
#include "support/null_shell.h"
#include "support/temp_dir.h"

namespace melvo::player {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

Track make_track(std::string hash, std::string name = "") {
  Track t;
  t.hash = std::move(hash);
  t.name = name.empty() ? "曲目" + t.hash : std::move(name);
  t.singer = "歌手";
  t.duration = 200;
  return t;
}

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = *storage::open_database(dir.path());
    auto backend_owned = std::make_unique<audio::SimulatedBackend>(clock);
    backend = backend_owned.get();
    engine = *audio::AudioEngine::create(std::move(backend_owned),
                                         std::make_shared<audio::FixedDeviceCatalog>(), controls, clock);
    client = test::make_test_client(fake.base_url(), clock);
    player = std::make_shared<PlayerCoordinator>(engine, client, db, "320", false);
    player->set_app_handle([this](std::string_view m) {
      std::lock_guard lock(mutex);
      toasts.emplace_back(m);
    });
    state.player = player;
    state.client = client;
    state.db = db;
    state.data_dir = dir.path();
  }

  void add_playable(const std::string& hash) { routes.add({hash, 5, 440, true, true}); }
  void add_unplayable(const std::string& hash) { routes.add({hash, 5, 440, false, true}); }

  std::expected<void, std::string> start(Track t, std::uint64_t at = 0, bool autoplay = true) {
    return test::run_in_virtual_time(*clock, [&] { return player->play_track(t, at, autoplay); });
  }

  app::CommandResult command(std::string_view name, const json& args) {
    auto* spec = app::find_command(name);
    EXPECT_NE(spec, nullptr);
    app::CommandContext ctx{state, shell};
    return test::run_in_virtual_time(*clock, [&] { return spec->run(ctx, args); });
  }

  std::vector<test::FakeRequest> lookups(std::string_view path = "/tracker/v5/url") const {
    std::vector<test::FakeRequest> out;
    for (auto& r : fake.requests())
      if (r.role == "gateway" && r.path == path) out.push_back(r);
    return out;
  }

  std::size_t count_requests(std::string_view role, std::string_view path) const {
    std::size_t n = 0;
    for (auto& r : fake.requests()) n += (r.role == role && r.path == path);
    return n;
  }

  static std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  std::vector<std::string> toasts_seen() {
    std::lock_guard lock(mutex);
    return toasts;
  }

  test::TempDir dir;
  std::shared_ptr<storage::Database> db;
  std::shared_ptr<test::StepClock> clock = std::make_shared<test::StepClock>();
  std::shared_ptr<audio::RecordingTransportControls> controls =
      std::make_shared<audio::RecordingTransportControls>();
  audio::SimulatedBackend* backend = nullptr;
  std::shared_ptr<audio::AudioEngine> engine;
  test::FakeService fake;
  test::FakePlayerRoutes routes{fake};
  std::shared_ptr<kugou::KugouClient> client;
  std::shared_ptr<PlayerCoordinator> player;
  app::AppState state;
  test::NullShell shell;
  std::mutex mutex;
  std::vector<std::string> toasts;
};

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

TEST_F(PlayerTest, PlaySongPlacesTheTrackInTheQueue) {
  for (const char* h : {"A", "B", "C", "D", "c"}) add_playable(h);
  auto queue_hashes = [&] {
    return player->with_queue([](PlayQueue& q) {
      std::string s;
      for (auto& t : q.tracks()) s += t.hash;
      return std::pair{s, q.current()};
    });
  };
  auto song = [&](std::string hash) { return command("play_song", json{{"track", json::parse(track_json(make_track(hash)))}}); };

  player->with_queue([](PlayQueue& q) { q.replace({make_track("A"), make_track("B"), make_track("C")}, 1); });
  ASSERT_TRUE(song("D"));
  EXPECT_EQ(queue_hashes(), (std::pair<std::string, std::optional<std::size_t>>{"ABDC", 2}));

  player->with_queue([](PlayQueue& q) { q.replace({make_track("A"), make_track("B"), make_track("C")}, 0); });
  ASSERT_TRUE(song("c"));  // a copy whose hash differs only in letter case
  EXPECT_EQ(queue_hashes(), (std::pair<std::string, std::optional<std::size_t>>{"ABC", 2}));

  player->with_queue([](PlayQueue& q) {
    q.replace({make_track("A"), make_track("B")}, 0);
    q.set_current(7);
  });
  ASSERT_TRUE(song("D"));
  EXPECT_EQ(queue_hashes(), (std::pair<std::string, std::optional<std::size_t>>{"ABD", 2}));

  player->with_queue([](PlayQueue& q) { q.clear(); });
  ASSERT_TRUE(song("D"));
  EXPECT_EQ(queue_hashes(), (std::pair<std::string, std::optional<std::size_t>>{"D", 0}));
}

TEST_F(PlayerTest, SetQueueAndQueueIndexCommands) {
  for (const char* h : {"A", "B", "C"}) add_playable(h);
  json list = json::array();
  for (const char* h : {"A", "B", "C"}) list.push_back(json::parse(track_json(make_track(h))));
  const struct {
    json start;
    std::string playing;
  } cases[] = {{2, "C"}, {9, "A"}, {nullptr, "A"}};
  for (const auto& c : cases) {
    json args{{"tracks", list}};
    if (!c.start.is_null()) args["startIndex"] = c.start;
    ASSERT_TRUE(command("set_queue", args));
    EXPECT_EQ(player->now_playing().current->hash, c.playing) << c.start;
  }
  EXPECT_EQ(*command("play_queue_index", json{{"index", 5}}), nullptr);  // restarts the current one
  ASSERT_TRUE(command("set_queue", json{{"tracks", json::array()}}));
  EXPECT_EQ(command("play_queue_index", json{{"index", 0}}).error(), "无效的队列索引");
  EXPECT_FALSE(command("set_queue", json{{"tracks", list}, {"startIndex", -1}}));
}

TEST_F(PlayerTest, SetQualityNormalisesStoresAndRestartsWhereItWas) {
  add_playable("A");
  ASSERT_TRUE(command("set_quality", json{{"quality", "FLAC"}}));
  EXPECT_EQ(player->quality(), "320");
  EXPECT_EQ(storage::kv_get(*db, "audio_quality"), "320");
  EXPECT_TRUE(lookups().empty());  // nothing loaded: only stored

  player->with_queue([](PlayQueue& q) { q.replace({make_track("A")}, 0); });
  ASSERT_TRUE(start(make_track("A"), 61000));
  fake.clear_requests();
  ASSERT_TRUE(command("set_quality", json{{"quality", "flac"}}));
  ASSERT_FALSE(lookups().empty());
  EXPECT_EQ(lookups()[0].param("quality"), "flac");
  EXPECT_TRUE(engine->status().is_playing);
  EXPECT_GE(backend->seeks().back(), 61000ms);

  fake.clear_requests();
  ASSERT_TRUE(command("set_quality", json{{"quality", "flac"}}));  // unchanged: no restart
  EXPECT_TRUE(lookups().empty());
}

TEST_F(PlayerTest, SnapshotAndSeekBeforeAnythingIsLoaded) {
  player->with_queue([](PlayQueue& q) { q.replace({make_track("A"), make_track("B"), make_track("C")}, 0); });
  ASSERT_TRUE(command("seek", json{{"positionMs", 30000}}));
  EXPECT_EQ(player->pending_start_ms.load(), 30000u);
  EXPECT_TRUE(backend->seeks().empty());
  player->with_queue([](PlayQueue& q) { q.set_current(5); });
  auto snap = command("get_snapshot", json::object());
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->dump(),
            R"({"current_track":null,"is_playing":false,"is_buffering":false,"position_ms":30000,)"
            R"("duration_ms":0,"volume":1.0,"mode":"sequence","quality":"320","fade_enabled":false,)"
            R"("queue_count":3,"current_index":5})");
}

}  // namespace
}  // namespace melvo::player
