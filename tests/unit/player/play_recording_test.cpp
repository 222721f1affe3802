// The play recording against the fake service and a real database file: the cover lookup and
// where its picture goes, the history row, and the cloud upload.
#include "player/play_recording.h"

#include <gtest/gtest.h>

#include <atomic>

#include "kugou/crypto.h"
#include "storage/history.h"
#include "unit/player/player_rig.h"

namespace melvo::player {
namespace {

using nlohmann::json;
using test::PlayerRig;

// The first of union_cover, album_img and sizable_cover that is present decides, so a null
// album_img gives no cover even with a usable sizable_cover beside it. Each {size} becomes 100 and
// http becomes https. The entry may sit directly in the data array or one array deeper; the other
// shapes listed give nullopt.
TEST(PlayRecordingCover, PictureFromTheAudioInfoReply) {
  const struct {
    const char* reply;
    std::optional<std::string> cover;
  } cases[] = {
      {R"({"data":[{"trans_param":{"union_cover":"http://img.example/{size}/a.jpg"}}]})",
       "https://img.example/100/a.jpg"},
      {R"({"data":[[{"trans_param":{"union_cover":"https://i/{size}/{size}.png"}}]]})",
       "https://i/100/100.png"},
      // A union_cover that is there but unusable does not fall back.
      {R"({"data":[{"trans_param":{"union_cover":null},"album_img":"http://a.jpg"}]})",
       std::nullopt},
      {R"({"data":[{"trans_param":{"union_cover":""},"album_img":"http://a.jpg"}]})", std::nullopt},
      {R"({"data":[{"trans_param":{},"album_img":"http://a/{size}.jpg"}]})", "https://a/100.jpg"},
      {R"({"data":[{"album_img":"http://a.jpg","sizable_cover":"http://s.jpg"}]})",
       "https://a.jpg"},
      {R"({"data":[{"album_img":null,"sizable_cover":"http://s.jpg"}]})", std::nullopt},
      {R"({"data":[{"sizable_cover":"http://s/{size}.jpg"}]})", "https://s/100.jpg"},
      {R"({"data":[[]]})", std::nullopt},
      {R"({"data":[]})", std::nullopt},
      {R"({"data":{"album_img":"http://a.jpg"}})", std::nullopt},
      {R"({"data":["http://a.jpg"]})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cover_from_audio_info(json::parse(c.reply)), c.cover) << c.reply;
}

// False both when the connection cannot be used and when SQLite rejects the statement: the outer
// result reports the first, the bool inside it the second.
bool exec(storage::Database& db, const char* sql) {
  auto done = db.with_connection(
      [&](sqlite3* c) { return sqlite3_exec(c, sql, nullptr, nullptr, nullptr) == SQLITE_OK; });
  return done && *done;
}

// HASH0 is started, so the controls already show a track. install_play_recording() is not called
// here, so that start records nothing, and the rows, lookups and uploads counted later come from
// direct record_play_task() calls.
struct RecordingRig : PlayerRig {
  RecordingRig() {
    queue(3, PlayMode::sequence);
    start_current();
  }

  // Needs a current track in the queue. The copy keeps its fields as they were before a recording
  // fills in the cover.
  Track current() {
    return *player->with_queue([](PlayQueue& q) { return q.current_track(); });
  }

  // The user id goes in with a plus sign and reaches the request bodies as the number 4242.
  void sign_in() { client->set_session("tok-secret", "+4242", std::nullopt); }

  std::vector<storage::HistoryEntry> history() { return *storage::list_history(*db, 200); }
};

// After the two inserts the queue is HASH0, HASH1, hash0, hash0 with its own cover, HASH2. Hashes
// match regardless of letter case, so the found picture lands at indexes 0 and 2, while index 3
// keeps the cover it had and index 1 is another track.
TEST(PlayRecording, FillsAMissingCoverEverywhereAndRecordsThePlay) {
  RecordingRig rig;
  // A second queued copy of the current track (other letter case), and one with its own cover.
  rig.player->with_queue([](PlayQueue& q) {
    auto copy = *q.current_track();
    copy.hash = "hash0";
    q.insert_at(2, copy);
    copy.cover_url = "https://own/cover.jpg";
    q.insert_at(3, copy);
  });
  rig.recording.set_audio_info(
      "HASH0",
      json::array({{{"trans_param", {{"union_cover", "http://img.example/{size}/0.jpg"}}}}}));
  rig.client->set_dfid("dfid-1");
  rig.sign_in();
  // Taken before the lookup, so this copy has no cover. The cover in the history row below
  // therefore comes from the reply, not from the track passed in.
  const Track track = rig.current();
  record_play_task(track, *rig.player);

  const std::string cover = "https://img.example/100/0.jpg";
  auto queued = rig.player->with_queue([](PlayQueue& q) { return q.tracks(); });
  EXPECT_EQ(queued[0].cover_url, cover);
  EXPECT_EQ(queued[2].cover_url, cover);
  EXPECT_EQ(queued[3].cover_url, "https://own/cover.jpg");
  EXPECT_EQ(queued[1].cover_url, std::nullopt);
  auto shown = rig.controls->displays();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().title, "曲目0");
  EXPECT_EQ(shown.back().art_url, cover);

  auto lookups = rig.recording.lookups();
  ASSERT_EQ(lookups.size(), 1u);
  const json& body = lookups[0];
  EXPECT_EQ(body["appid"], "3116");
  EXPECT_EQ(body["clientver"], "11440");
  EXPECT_EQ(body["data"], json::parse(R"([{"audio_id":0,"hash":"HASH0"}])"));
  EXPECT_EQ(body["dfid"], "dfid-1");
  EXPECT_EQ(body["mid"], test::kTestMid);
  EXPECT_EQ(body["token"], "tok-secret");
  EXPECT_EQ(body["userid"], 4242);
  EXPECT_EQ(rig.recording.bad_keys(), 0);
  EXPECT_EQ(rig.fake.signature_mismatches(), 0);
  for (const auto& r : rig.fake.requests())
    if (r.path == "/v1/audio/audio") {
      EXPECT_EQ(r.header("x-router"), rig.client->config().backend(kugou::Backend::audio_info));
    }

  auto rows = rig.history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].hash, "HASH0");
  EXPECT_EQ(rows[0].name, "曲目0");
  EXPECT_EQ(rows[0].album_id, "42");
  EXPECT_EQ(rows[0].album_audio_id, 1000);
  EXPECT_EQ(rows[0].duration, 180u);
  EXPECT_EQ(rows[0].cover_url, cover);

  auto uploads = rig.recording.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const json& song = uploads[0]["songs"][0];
  EXPECT_EQ(song["mxid"], 1000);
  EXPECT_EQ(song["op"], 1);
  EXPECT_EQ(song["pc"], 1);
  // The clock is read again here, after the upload was built, so a few seconds of difference are
  // allowed.
  EXPECT_NEAR(song["ot"].get<double>(), static_cast<double>(kugou::unix_time_secs()), 5);
  EXPECT_EQ(uploads[0]["token"], "tok-secret");
  EXPECT_EQ(uploads[0]["userid"], 4242);
  for (const auto& r : rig.fake.requests())
    if (r.path == "/playhistory/v1/upload_songs") {
      EXPECT_EQ(r.param("plat"), "3");
    }
}

// The recording of HASH0 runs after HASH1 has taken over. Updating the controls at that point
// would show the earlier track while the later one plays.
TEST(PlayRecording, TheControlsAreLeftAloneOnceAnotherTrackPlays) {
  RecordingRig rig;
  const Track first = rig.current();
  auto next = *rig.player->with_queue([](PlayQueue& q) { return q.advance(false); });
  ASSERT_TRUE(
      test::run_in_virtual_time(*rig.clock, [&] { return rig.player->play_track(next, 0, true); }));
  // Counted after the second start, whose own update of the controls must not be mistaken for one
  // made by the late recording.
  const auto shown = rig.controls->displays().size();
  rig.recording.set_audio_info("HASH0", json::array({{{"album_img", "http://late/{size}.jpg"}}}));
  record_play_task(first, *rig.player);
  EXPECT_EQ(rig.controls->displays().size(), shown);
  // The queue still gets the picture.
  auto queued = rig.player->with_queue([](PlayQueue& q) { return q.tracks(); });
  EXPECT_EQ(queued[0].cover_url, "https://late/100.jpg");
}

// A cover already on the track is stored as it stands, with {size} left in; the replacement by 100
// applies to pictures from the lookup.
TEST(PlayRecording, ATrackWithACoverAsksNothingAndSignedOutUploadsNothing) {
  RecordingRig rig;
  Track track = rig.current();
  track.cover_url = "https://own/{size}.jpg";
  record_play_task(track, *rig.player);
  EXPECT_TRUE(rig.recording.lookups().empty());
  EXPECT_TRUE(rig.recording.uploads().empty());
  auto rows = rig.history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].cover_url, "https://own/{size}.jpg");
  // Signed out, the lookup goes without token and user id.
  track.cover_url = std::nullopt;
  record_play_task(track, *rig.player);
  auto lookups = rig.recording.lookups();
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_FALSE(lookups[0].contains("token"));
  EXPECT_FALSE(lookups[0].contains("userid"));
}

TEST(PlayRecording, AReplayWithoutCoverIsAnsweredFromTheCache) {
  RecordingRig rig;
  rig.recording.set_audio_info("HASH0", json::array({{{"album_img", "http://a/{size}.jpg"}}}));
  const Track track = rig.current();
  record_play_task(track, *rig.player);
  record_play_task(track, *rig.player);
  // Each body carries its own time and key; the answer depends on the hash alone.
  EXPECT_EQ(rig.recording.lookups().size(), 1u);
  EXPECT_EQ(rig.history()[0].cover_url, "https://a/100.jpg");
  // A new session starts with an empty cache.
  rig.sign_in();
  record_play_task(track, *rig.player);
  EXPECT_EQ(rig.recording.lookups().size(), 2u);
}

// The id must be positive: 123 is uploaded, while 0, -1 and a missing id are not. The rig is
// signed in because otherwise nothing would be uploaded and the negative cases would pass for the
// wrong reason. A new rig for each case starts the upload count at zero.
TEST(PlayRecording, UploadOnlyWithAnAlbumAudioId) {
  const struct {
    std::optional<std::int64_t> album_audio_id;
    bool uploaded;
  } cases[] = {{123, true}, {0, false}, {std::nullopt, false}, {-1, false}};
  for (const auto& c : cases) {
    RecordingRig rig;
    rig.sign_in();
    Track track = rig.current();
    track.album_audio_id = c.album_audio_id;
    record_play_task(track, *rig.player);
    auto uploads = rig.recording.uploads();
    ASSERT_EQ(uploads.size(), c.uploaded ? 1u : 0u);
    if (c.uploaded) {
      EXPECT_EQ(uploads[0]["songs"][0]["mxid"], 123);
    }
  }
}

TEST(PlayRecording, ReplayingKeepsOneRowAndAFailedRowStillUploads) {
  RecordingRig rig;
  rig.sign_in();
  Track track = rig.current();
  record_play_task(track, *rig.player);
  storage::HistoryEntry other;
  other.hash = "OTHER";
  other.name = "别的";
  ASSERT_TRUE(storage::upsert_history(*rig.db, other));
  // Both rows get an old time so that the new one set by the replay stands out and puts HASH0
  // first. Otherwise the plays could share a second and the order would prove nothing.
  ASSERT_TRUE(exec(*rig.db, "UPDATE playback_history SET played_at = '2020-01-01 00:00:00'"));
  track.name = "改名";
  record_play_task(track, *rig.player);
  auto rows = rig.history();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].hash, "HASH0");
  EXPECT_EQ(rows[0].name, "改名");
  EXPECT_NE(rows[0].played_at, "2020-01-01 00:00:00");

  // Without its table the row is lost silently; the upload still goes.
  ASSERT_TRUE(exec(*rig.db, "DROP TABLE playback_history"));
  // The two plays above have already uploaded, so only the increase counts.
  const auto before = rig.recording.uploads().size();
  record_play_task(track, *rig.player);
  EXPECT_EQ(rig.recording.uploads().size(), before + 1);
}

TEST(PlayRecording, EveryStartRecordsOnceInstalledAndSettlesAfterTheRecording) {
  PlayerRig rig;
  install_play_recording(rig.player);
  // The tray hands memory back once a start has settled: by then its recording has ended.
  std::atomic<int> settled = 0;
  // Filled inside the callback, because a count taken after the wait could include a row written
  // later than the settling. It is stored before settled goes up, so it is ready once the test
  // sees 1.
  std::atomic<std::size_t> rows_when_settled = 0;
  rig.player->set_start_settled([&] {
    rows_when_settled = storage::list_history(*rig.db, 10)->size();
    ++settled;
  });
  rig.queue(2, PlayMode::sequence);
  rig.start_current();
  // Sleeps on the step clock end only when it is moved, so the wait has to drive it instead of
  // just blocking.
  ASSERT_TRUE(test::drive_until(*rig.clock, [&] { return settled.load() == 1; }));
  EXPECT_EQ(rows_when_settled.load(), 1u);
  EXPECT_EQ((*storage::list_history(*rig.db, 10))[0].hash, "HASH0");
}

}  // namespace
}  // namespace melvo::player
