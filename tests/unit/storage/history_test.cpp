/*
 * Tests the playback history against a real database file in a temporary folder. The fixture opens
 * it through Database, and a second raw connection to the same file plants rows and timestamps
 * directly with SQL. Results are then read back through list_history, so the tests cover the
 * table's triggers as well as the functions above it.
 */
#include "storage/history.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "unit/storage/storage_fixture.h"

namespace melvo::storage {
namespace {

using testing::RawDb;

class HistoryTest : public ::testing::Test {
 protected:
  // Runs before each test, so the table exists by the time a raw connection inserts into it. A
  // fatal failure here skips the test body.
  void SetUp() override {
    auto opened = Database::open_file(dir_ / "melvo.db");
    ASSERT_TRUE(opened) << opened.error();
    db_ = *opened;
  }

  // Rows played one second apart, oldest first, long ago (so a play "now" is newer than all).
  void insert_played(int count, int first = 0) {
    RawDb raw(dir_ / "melvo.db");
    // Row h<i> is played i seconds after the start of 2000, so a higher number means a newer row.
    for (int i = first; i < first + count; ++i) {
      ASSERT_FALSE(raw.exec("INSERT INTO playback_history (hash, name, singer, duration, played_at) VALUES ('h" +
                            std::to_string(i) + "', 'n', 's', 100, datetime('2000-01-01', '+" +
                            std::to_string(i) + " seconds'))"));
    }
  }

  // Returns hashes in listed order. A failed read is reported with a non-fatal check, since fatal
  // ones cannot be used in a function that returns a value, and gives an empty list.
  std::vector<std::string> hashes(std::uint32_t limit) {
    std::vector<std::string> out;
    auto rows = list_history(*db_, limit);
    EXPECT_TRUE(rows) << rows.error();
    if (rows)
      for (auto& r : *rows) out.push_back(r.hash);
    return out;
  }

  // Declared before the database so that the connection is released before the folder goes.
  test::TempDir dir_;
  std::shared_ptr<Database> db_;
};

TEST_F(HistoryTest, TriggersKeepTheNewest200) {
  insert_played(201);
  // The limit is well above 200, so the size below is not merely the limit at work.
  auto all = hashes(1000);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front(), "h200");  // newest first
  EXPECT_EQ(all.back(), "h1");     // h0, the oldest, went

  // A new play at 200 rows evicts the oldest and is listed first.
  ASSERT_TRUE(upsert_history(*db_, {.hash = "new", .name = "N", .singer = "S", .duration = 1}));
  all = hashes(200);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front(), "new");
  // The rows were h1 to h200; adding "new" makes 201, so h1 went and h2 is now the oldest.
  EXPECT_EQ(all.back(), "h2");

  // An update that makes a row the newest goes through the update trigger too.
  RawDb raw(dir_ / "melvo.db");
  // Tomorrow's date puts h2 ahead of "new", which was played just now.
  ASSERT_FALSE(raw.exec("UPDATE playback_history SET played_at = datetime('now', '+1 day') WHERE hash = 'h2'"));
  EXPECT_EQ(hashes(1).front(), "h2");
  EXPECT_EQ(hashes(1000).size(), 200u);
}

TEST_F(HistoryTest, ReplayKeepsOneRowWithTheNewFields) {
  insert_played(3);
  HistoryEntry e{.hash = "h0", .name = "Song", .singer = "Singer", .album_id = "a1", .album_audio_id = 77,
                 .duration = 215, .cover_url = "https://c/1.jpg"};
  ASSERT_TRUE(upsert_history(*db_, e));
  auto rows = list_history(*db_, 10);
  ASSERT_TRUE(rows);
  // Still three rows: the replay of h0 updated its row instead of adding a fourth, and moved it
  // from oldest to first.
  ASSERT_EQ(rows->size(), 3u);
  const auto& first = rows->front();
  EXPECT_EQ(first.hash, "h0");
  EXPECT_EQ(first.name, "Song");
  EXPECT_EQ(first.album_audio_id, 77);
  EXPECT_EQ(first.cover_url, "https://c/1.jpg");
  // rfind with position 0 tests only the start of the string, so this means "does not begin with
  // 2000-".
  EXPECT_NE(first.played_at.rfind("2000-", 0), 0u);  // played_at moved to now
  EXPECT_EQ(first.played_at.size(), 19u);            // "YYYY-MM-DD HH:MM:SS"
}

TEST_F(HistoryTest, RowsThatDoNotFitAreLeftOut) {
  RawDb raw(dir_ / "melvo.db");
  // Times fall by one second per row, which fixes the order of those that remain. Durations of -1
  // and 4294967296 lie just outside the unsigned 32-bit range, and other rows hold a wrong type or
  // a null time. Each of these is skipped without failing the whole read.
  ASSERT_FALSE(raw.exec(R"sql(
    INSERT INTO playback_history (hash, name, singer, album_id, album_audio_id, duration, cover_url, played_at) VALUES
      ('ok_nulls', 'n', 's', NULL, NULL, 0, NULL, '2020-01-01 00:00:09'),
      ('ok_max', 'n', 's', 'a', -5, 4294967295, 'c', '2020-01-01 00:00:08'),
      ('neg', 'n', 's', NULL, NULL, -1, NULL, '2020-01-01 00:00:07'),
      ('big', 'n', 's', NULL, NULL, 4294967296, NULL, '2020-01-01 00:00:06'),
      ('real', 'n', 's', NULL, NULL, 1.5, NULL, '2020-01-01 00:00:05'),
      ('text', 'n', 's', NULL, NULL, 'long', NULL, '2020-01-01 00:00:04'),
      ('blob_name', x'00', 's', NULL, NULL, 1, NULL, '2020-01-01 00:00:03'),
      ('real_id', 'n', 's', NULL, 2.5, 1, NULL, '2020-01-01 00:00:02'),
      ('null_played', 'n', 's', NULL, NULL, 1, NULL, NULL)
  )sql"));
  auto rows = list_history(*db_, 200);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  auto j = history_entry_json(rows->at(0));
  // Keys come out in alphabetical order because nlohmann::json sorts object keys by default.
  EXPECT_EQ(j.dump(),
            R"({"album_audio_id":null,"album_id":null,"cover_url":null,"duration":0,"hash":"ok_nulls",)"
            R"("name":"n","played_at":"2020-01-01 00:00:09","singer":"s"})");
  // The largest unsigned 32-bit value is still accepted, and the album audio id may be negative.
  EXPECT_EQ(rows->at(1).duration, 4294967295u);
  EXPECT_EQ(rows->at(1).album_audio_id, -5);
}

TEST_F(HistoryTest, LimitsAndClear) {
  EXPECT_TRUE(hashes(10).empty());  // empty table
  insert_played(5);
  // A limit of 0 gives an empty list even though five rows exist.
  EXPECT_TRUE(hashes(0).empty());
  EXPECT_EQ(hashes(2), (std::vector<std::string>{"h4", "h3"}));
  ASSERT_TRUE(clear_history(*db_));
  EXPECT_TRUE(hashes(10).empty());
  // Shows that the table still accepts plays after being cleared.
  ASSERT_TRUE(upsert_history(*db_, {.hash = "again", .name = "n", .singer = "s"}));
  EXPECT_EQ(hashes(10), std::vector<std::string>{"again"});
}

}  // namespace
}  // namespace melvo::storage
