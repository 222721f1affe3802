/*
 * Saves and loads the playback snapshot, a single row with id 1, and checks the schema that keeps
 * it single. The store's own functions write and read the row, while a raw connection plants
 * values they would not write and inspects the tables. A load has two layers: the outer result
 * says whether reading worked, the inner optional whether a row exists.
 */
#include "storage/snapshot.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "unit/storage/storage_fixture.h"

namespace melvo::storage {
namespace {

using testing::RawDb;

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open_file(dir_ / "melvo.db");
    ASSERT_TRUE(opened) << opened.error();
    db_ = *opened;
  }
  test::TempDir dir_;
  std::shared_ptr<Database> db_;
};

TEST_F(SnapshotTest, SavesOneRowAndReadsItBack) {
  auto none = load_snapshot_row(*db_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(save_snapshot_row(*db_, {.current_track_hash = "ABC", .position_ms = 42000, .volume = 0.5,
                                       .mode = "shuffle", .queue_json = R"([{"hash":"ABC"}])"}));
  // Every field differs from the first save, so anything left over from that row would show up
  // below.
  ASSERT_TRUE(save_snapshot_row(*db_, {.current_track_hash = std::nullopt, .position_ms = 7, .volume = 0.25,
                                       .mode = "loop", .queue_json = "[]"}));
  auto row = load_snapshot_row(*db_);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->current_track_hash, std::nullopt);
  EXPECT_EQ((*row)->position_ms, 7);
  EXPECT_DOUBLE_EQ((*row)->volume, 0.25);
  EXPECT_EQ((*row)->mode, "loop");
  EXPECT_EQ((*row)->queue_json, "[]");
  EXPECT_EQ(RawDb(dir_ / "melvo.db").rows("SELECT id FROM playback_snapshot WHERE updated_at IS NOT NULL"),
            std::vector<std::string>{"1"});
}

TEST_F(SnapshotTest, ColumnTypesAreChecked) {
  RawDb raw(dir_ / "melvo.db");
  // Only id and volume are given, so the other columns take their defaults, which the loader must
  // accept.
  ASSERT_FALSE(raw.exec("INSERT INTO playback_snapshot (id, volume) VALUES (1, 1)"));  // integer volume is fine
  auto row = load_snapshot_row(*db_);
  ASSERT_TRUE(row && *row);
  EXPECT_DOUBLE_EQ((*row)->volume, 1.0);
  // SQLite keeps text it cannot turn into a number as text, so the loader has to notice the type
  // and fail rather than return 0.
  ASSERT_FALSE(raw.exec("UPDATE playback_snapshot SET position_ms = 'far'"));
  EXPECT_FALSE(load_snapshot_row(*db_));
}

TEST(Schema, OneSnapshotRowAndARerunChangesNothing) {
  test::TempDir dir;
  {
    // The handle lives only in this inner block, so the test lets go of the database before the
    // raw connection looks at the file.
    auto db = Database::open_file(dir / "melvo.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(save_snapshot_row(**db, {}));
  }
  RawDb raw(dir / "melvo.db");
  auto err = raw.exec("INSERT INTO playback_snapshot (id) VALUES (2)");
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("CHECK constraint failed"), std::string::npos) << *err;
  auto before = raw.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  EXPECT_EQ(before.size(), 7u);  // three tables, two of their auto-indexes, two triggers
  ASSERT_TRUE(Database::open_file(dir / "melvo.db"));
  // The sql column holds each object's definition, so equality shows that the second open altered
  // nothing.
  EXPECT_EQ(raw.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"), before);
  EXPECT_EQ(raw.rows("SELECT count(*) FROM playback_snapshot"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace melvo::storage
