/*
 * Checks the key-value settings against a real database file in a temporary folder, once through
 * the kv_ functions and once through a separate raw connection that shows what reached the disk.
 * Each test gets a fresh fixture whose protector stays in the test's hands, so protection can be
 * made to fail or be swapped while the database is open. The plain calls come first, then the
 * protected ones: the round trip, the fallback for clear values, and what happens while no key is
 * available. Where a warning is expected, the capture is created just before the calls that should
 * log it.
 */
#include "storage/settings.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "storage/secret_protector.h"
#include "support/temp_dir.h"
#include "unit/storage/storage_fixture.h"
#include "util/text.h"

namespace melvo::storage {
namespace {

using testing::LogCapture;
using testing::RawDb;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log starts once per process, so this first call has to come before anything the tests
    // expect to find in it.
    testing::log_dir();
    auto opened = Database::open_file(dir_ / "melvo.db");
    ASSERT_TRUE(opened) << opened.error();
    db_ = *opened;
    protector_ = std::make_shared<FixedKeyProtector>();
    // The database gets the same object the fixture holds, so a later set_failing call changes how
    // this open database behaves.
    set_secret_protector(*db_, protector_);
  }

  // Reads the column through a new raw connection, bypassing the store. No value means there is no
  // row at all, since a NULL column would come back as the text "NULL". The key is joined into the
  // SQL, so it must not contain a single quote.
  std::optional<std::string> stored(const std::string& key) {
    auto rows = RawDb(dir_ / "melvo.db").rows("SELECT value FROM kv_settings WHERE key = '" + key + "'");
    if (rows.empty()) return std::nullopt;
    return rows.front();
  }

  test::TempDir dir_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<FixedKeyProtector> protector_;
};

TEST_F(SettingsTest, ReadWriteReplaceDelete) {
  EXPECT_EQ(kv_get(*db_, "theme"), std::nullopt);                 // never written
  ASSERT_TRUE(kv_set(*db_, "theme", "dark"));
  EXPECT_EQ(kv_get(*db_, "theme"), "dark");
  ASSERT_TRUE(kv_set(*db_, "theme", "light"));                     // replaces, one row
  EXPECT_EQ(kv_get(*db_, "theme"), "light");
  // Two writes to one key must leave one row, and that row must carry a time stamp.
  EXPECT_EQ(RawDb(dir_ / "melvo.db").rows("SELECT count(*) FROM kv_settings WHERE updated_at IS NOT NULL"),
            std::vector<std::string>{"1"});
  ASSERT_TRUE(kv_set(*db_, "audio_device_id", ""));                // empty text is a value
  EXPECT_EQ(kv_get(*db_, "audio_device_id"), std::optional<std::string>(""));
  EXPECT_TRUE(kv_delete(*db_, "never_written"));                   // deleting an absent key succeeds
  ASSERT_TRUE(kv_delete(*db_, "theme"));
  EXPECT_EQ(kv_get(*db_, "theme"), std::nullopt);
  // Keys and values are bound, never spliced into the SQL.
  ASSERT_TRUE(kv_set(*db_, "k'); DROP TABLE kv_settings; --", "v'\"\n"));
  EXPECT_EQ(kv_get(*db_, "k'); DROP TABLE kv_settings; --"), "v'\"\n");
}

TEST_F(SettingsTest, ValueOfAnotherStorageClassReadsAsAbsent) {
  RawDb raw(dir_ / "melvo.db");
  // exec returns the error text or nothing, so ASSERT_FALSE here means the insert worked.
  ASSERT_FALSE(raw.exec("INSERT INTO kv_settings (key, value) VALUES ('blob', x'00ff')"));
  EXPECT_EQ(kv_get(*db_, "blob"), std::nullopt);
}

TEST_F(SettingsTest, AbandonedLockIsReportedNotWaitedOn) {
  // The exception leaves the callback while the connection is held, and every later call on this
  // database must then fail at once. Reading has no way to report an error, so it looks like an
  // absent key, while set and delete return the lock message.
  EXPECT_THROW(db_->with_connection([](sqlite3*) -> int { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  EXPECT_EQ(kv_get(*db_, "theme"), std::nullopt);
  EXPECT_EQ(kv_set(*db_, "theme", "dark").error(), "数据库锁获取失败");
  EXPECT_EQ(kv_delete(*db_, "theme").error(), "数据库锁获取失败");
}

TEST_F(SettingsTest, ProtectedTokenRoundTripsAndIsNeverStoredInTheClear) {
  const std::string token = "tok_9f8e7d6c5b4a";
  ASSERT_TRUE(kv_set_protected(*db_, "user_token", token));
  EXPECT_EQ(kv_get_protected(*db_, "user_token"), token);

  auto raw = stored("user_token");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find(token), std::string::npos);
  ASSERT_TRUE(util::base64_decode(*raw));  // stored as standard Base64
  // In write-ahead mode a recent write may still be only in the -wal file, so both files are
  // searched.
  auto file = test::read_file(dir_ / "melvo.db") + test::read_file(dir_ / "melvo.db-wal");
  EXPECT_EQ(file.find(token), std::string::npos);

  // Another key cannot open it.
  auto other = std::make_shared<FixedKeyProtector>(std::string(kSecretKeyBytes, '\x01'));
  set_secret_protector(*db_, other);
  // A wrong key differs from a missing one: the blob does not open, so the stored Base64 comes
  // back unchanged instead of no value.
  EXPECT_EQ(kv_get_protected(*db_, "user_token"), raw);  // read as the text itself
}

TEST_F(SettingsTest, ClearValuesWrittenByHandAreStillRead) {
  for (const char* clear : {"plain-token", "abcd", ""}) {  // not Base64; Base64 but no blob; empty
    ASSERT_TRUE(kv_set(*db_, "user_t1", clear));
    EXPECT_EQ(kv_get_protected(*db_, "user_t1"), clear);
  }
  EXPECT_EQ(kv_get_protected(*db_, "user_token"), std::nullopt);
}

TEST_F(SettingsTest, FailedProtectionKeepsTheValueForThisRunOnly) {
  ASSERT_TRUE(kv_set_protected(*db_, "user_token", "old-token"));
  protector_->set_failing(true);
  LogCapture log;
  // The call still reports success: the old row is removed and the new value is served without
  // being in the file.
  ASSERT_TRUE(kv_set_protected(*db_, "user_token", "new-secret-token"));
  EXPECT_EQ(stored("user_token"), std::nullopt);  // neither the clear value nor the stale one
  EXPECT_EQ(kv_get_protected(*db_, "user_token"), "new-secret-token");
  ASSERT_EQ(log.lines().size(), 1u);
  // rfind with position 0 matches only at the start, so this asks whether the line begins with the
  // level.
  EXPECT_EQ(log.lines()[0].rfind("WARN ", 0), 0u);
  EXPECT_EQ(log.text().find("new-secret-token"), std::string::npos);

  // Logging out forgets it.
  ASSERT_TRUE(kv_delete(*db_, "user_token"));
  EXPECT_EQ(kv_get_protected(*db_, "user_token"), std::nullopt);

  // Once protection works again, the stored value takes over.
  protector_->set_failing(false);
  ASSERT_TRUE(kv_set_protected(*db_, "user_token", "again"));
  EXPECT_EQ(kv_get_protected(*db_, "user_token"), "again");
}

TEST_F(SettingsTest, WithoutAKeyTheStoredLoginIsNeitherReadAsClearTextNorTouched) {
  ASSERT_TRUE(kv_set_protected(*db_, "user_token", "secret-token"));
  ASSERT_TRUE(kv_set_protected(*db_, "user_t1", "secret-t1"));
  auto before = stored("user_token");
  protector_->set_failing(true);  // the keyring did not answer this run
  LogCapture log;
  EXPECT_EQ(kv_get_protected(*db_, "user_token"), std::nullopt);
  EXPECT_EQ(kv_get_protected(*db_, "user_t1"), std::nullopt);
  EXPECT_EQ(stored("user_token"), before);
  // Two keys were read without success, yet only one line may appear.
  ASSERT_EQ(log.lines().size(), 1u);  // one warning, without any value
  EXPECT_EQ(log.lines()[0].rfind("WARN ", 0), 0u);
  // Both values begin with "secret", so one search covers them.
  EXPECT_EQ(log.text().find("secret"), std::string::npos);
  protector_->set_failing(false);  // the next run has its key again
  EXPECT_EQ(kv_get_protected(*db_, "user_token"), "secret-token");
}

}  // namespace
}  // namespace melvo::storage
