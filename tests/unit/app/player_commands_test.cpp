// The playback and queue commands as the dispatcher calls them, through the command table, on the
// player's test fixture (simulated backend, virtual time, fake service, real database file).
#include "app/command.h"
#include "support/null_shell.h"
#include "unit/player/coordinator_fixture.h"

namespace melvo::player {
namespace {

// Runs commands by name against the fixture's player, so argument parsing and the queue rules are
// tested together.
class PlayerCommands : public PlayerTest {
 protected:
  // The base goes first, so the fixture's members are ready when they are copied into the state
  // the commands receive.
  void SetUp() override {
    PlayerTest::SetUp();
    state.player = player;
    state.client = client;
    state.db = db;
    state.data_dir = dir.path();
  }

  // The name has to be one the table holds, since the entry is used right after the lookup. The
  // command runs in virtual time, so its waits pass on the fixture's clock.
  app::CommandResult command(std::string_view name, const json& args) {
    auto* spec = app::find_command(name);
    EXPECT_NE(spec, nullptr);
    app::CommandContext ctx{state, shell};
    return test::run_in_virtual_time(*clock, [&] { return spec->run(ctx, args); });
  }

  app::AppState state;
  test::NullShell shell;
};

TEST_F(PlayerCommands, PlaySongPlacesTheTrackInTheQueue) {
  // Both "C" and "c" are made playable, because one case below asks for the track in the other
  // letter case.
  for (const char* h : {"A", "B", "C", "D", "c"}) add_playable(h);
  // Joins the hashes into one string and adds the current index, so "ABDC" with 2 means that D was
  // placed third and is current.
  auto queue_hashes = [&] {
    return player->with_queue([](PlayQueue& q) {
      std::string s;
      for (auto& t : q.tracks()) s += t.hash;
      return std::pair{s, q.current()};
    });
  };
  auto song = [&](std::string hash) {
    return command("play_song", json{{"track", json::parse(track_json(make_track(hash)))}});
  };

  player->with_queue([](PlayQueue& q) {
    // B at index 1 is current, so the new track goes in right behind it, at 2, and not at the end.
    q.replace({make_track("A"), make_track("B"), make_track("C")}, 1);
  });
  ASSERT_TRUE(song("D"));
  EXPECT_EQ(queue_hashes(), (std::pair<std::string, std::optional<std::size_t>>{"ABDC", 2}));

  player->with_queue([](PlayQueue& q) {
    // The queue already holds C, so nothing is inserted: the current index jumps from 0 to 2 and
    // the length stays three.
    q.replace({make_track("A"), make_track("B"), make_track("C")}, 0);
  });
  ASSERT_TRUE(song("c"));  // a copy whose hash differs only in letter case
  EXPECT_EQ(queue_hashes(), (std::pair<std::string, std::optional<std::size_t>>{"ABC", 2}));

  player->with_queue([](PlayQueue& q) {
    q.replace({make_track("A"), make_track("B")}, 0);
    // Index 7 lies beyond the two tracks. The new track is then appended, at index 2.
    q.set_current(7);
  });
  ASSERT_TRUE(song("D"));
  EXPECT_EQ(queue_hashes(), (std::pair<std::string, std::optional<std::size_t>>{"ABD", 2}));

  player->with_queue([](PlayQueue& q) { q.clear(); });
  ASSERT_TRUE(song("D"));
  EXPECT_EQ(queue_hashes(), (std::pair<std::string, std::optional<std::size_t>>{"D", 0}));
}

TEST_F(PlayerCommands, SetQueueAndQueueIndexCommands) {
  for (const char* h : {"A", "B", "C"}) add_playable(h);
  json list = json::array();
  for (const char* h : {"A", "B", "C"}) list.push_back(json::parse(track_json(make_track(h))));
  // A start index past the end (9) and a missing one both begin with the first track. A null in
  // the table means that the argument is left out, not sent as null.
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
  // 5 is past the three tracks, yet the call succeeds with a null result. The same command fails
  // below once the queue is empty.
  EXPECT_EQ(*command("play_queue_index", json{{"index", 5}}), nullptr);  // restarts the current one
  ASSERT_TRUE(command("set_queue", json{{"tracks", json::array()}}));
  EXPECT_EQ(command("play_queue_index", json{{"index", 0}}).error(), "无效的队列索引");
  // A negative index is refused outright, unlike one that is too large.
  EXPECT_FALSE(command("set_queue", json{{"tracks", list}, {"startIndex", -1}}));
}

TEST_F(PlayerCommands, SetQualityNormalisesStoresAndRestartsWhereItWas) {
  add_playable("A");
  // Quality names are case-sensitive: "FLAC" is not recognised and becomes "320", in the player
  // and in the database alike.
  ASSERT_TRUE(command("set_quality", json{{"quality", "FLAC"}}));
  EXPECT_EQ(player->quality(), "320");
  EXPECT_EQ(storage::kv_get(*db, "audio_quality"), "320");
  EXPECT_TRUE(lookups().empty());  // nothing loaded: only stored

  player->with_queue([](PlayQueue& q) { q.replace({make_track("A")}, 0); });
  // Begins at 61000 ms so that the restart below has a position to return to.
  ASSERT_TRUE(start(make_track("A"), 61000));
  fake.clear_requests();
  ASSERT_TRUE(command("set_quality", json{{"quality", "flac"}}));
  ASSERT_FALSE(lookups().empty());
  EXPECT_EQ(lookups()[0].param("quality"), "flac");
  EXPECT_TRUE(engine->status().is_playing);
  // At least, not exactly: the restarted track must not go back behind the point where it was.
  EXPECT_GE(backend->seeks().back(), 61000ms);

  fake.clear_requests();
  ASSERT_TRUE(command("set_quality", json{{"quality", "flac"}}));  // unchanged: no restart
  EXPECT_TRUE(lookups().empty());
}

TEST_F(PlayerCommands, SnapshotAndSeekBeforeAnythingIsLoaded) {
  player->with_queue([](PlayQueue& q) {
    q.replace({make_track("A"), make_track("B"), make_track("C")}, 0);
  });
  // With nothing loaded, the position is only remembered for the next start; the backend gets no
  // seek.
  ASSERT_TRUE(command("seek", json{{"positionMs", 30000}}));
  EXPECT_EQ(player->pending_start_ms.load(), 30000u);
  EXPECT_TRUE(backend->seeks().empty());
  // An index past the three tracks: the snapshot then reports no current track but still gives the
  // stored index 5.
  player->with_queue([](PlayQueue& q) { q.set_current(5); });
  auto snap = command("get_snapshot", json::object());
  ASSERT_TRUE(snap);
  // The whole text is compared, so the key order is fixed as well. position_ms shows the pending
  // 30000 although nothing plays.
  EXPECT_EQ(
      snap->dump(),
      R"({"current_track":null,"is_playing":false,"is_buffering":false,"position_ms":30000,)"
      R"("duration_ms":0,"volume":1.0,"mode":"sequence","quality":"320","fade_enabled":false,)"
      R"("queue_count":3,"current_index":5})");
}

}  // namespace
}  // namespace melvo::player
