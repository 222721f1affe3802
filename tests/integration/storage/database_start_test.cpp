// Start-up preparation of the database file on real files: first start, healthy start with its
// backup, healing from a backup, quarantine, a damaged backup, and a file another connection holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "storage/database.h"
#include "storage/settings.h"
#include "support/temp_dir.h"
#include "unit/storage/storage_fixture.h"

namespace melvo::storage {
namespace {

namespace fs = std::filesystem;
using testing::dump_store;
using testing::LogCapture;
using testing::mode_of;
using testing::RawDb;

constexpr const char* kOpened = "INFO SQLite 数据库初始化成功 (WAL 模式 + 200 条历史 Trigger 就绪)";
constexpr const char* kBackedUp = "INFO SQLite 数据库完整性检查通过，已更新 .bak 备份";
constexpr const char* kDamaged = "ERROR 检测到 SQLite 数据库损坏，启动 .bak 自愈恢复流程...";
constexpr const char* kRestored = "INFO 成功从 .bak 备份恢复数据库";
constexpr const char* kNoBackup = "WARN 未发现可用的 .bak 备份，隔离损坏文件并重建数据库";
constexpr std::int64_t kNow = 1700000000;

using Lines = std::vector<std::string>;

class DatabaseStart : public ::testing::Test {
 protected:
  void SetUp() override { testing::log_dir(); }

  fs::path db() const { return dir_ / "melvo.db"; }
  fs::path bak() const { return dir_ / "melvo.db.bak"; }

  std::shared_ptr<Database> start() {
    auto opened = open_database(dir_.path(), options());
    EXPECT_TRUE(opened) << opened.error();
    return opened ? *opened : nullptr;
  }

  static DatabaseOptions options() {
    return DatabaseOptions{.busy_timeout = std::chrono::milliseconds(200), .unix_seconds = [] { return kNow; }};
  }

  // A database holding theme=<theme>, written and closed by a run of the program.
  void make_store(const fs::path& file, const std::string& theme) {
    auto opened = Database::open_file(file);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(kv_set(**opened, "theme", theme));
  }

  // A process that commits `sql` to `file` and dies before any checkpoint, leaving the rows in
  // the write-ahead log only.
  static void commit_and_crash(const fs::path& file, const std::string& sql) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      sqlite3* c = nullptr;
      sqlite3_open(file.c_str(), &c);
      int rc = sqlite3_exec(c, ("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; " + sql).c_str(),
                            nullptr, nullptr, nullptr);
      ::_exit(rc == SQLITE_OK ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  test::TempDir dir_;
};

TEST_F(DatabaseStart, FirstStartCreatesAPrivateFileWithTheSchemaAndLogsOnlySuccess) {
  auto data = dir_ / "a" / "b";  // missing folders are made
  LogCapture log;
  auto opened = open_database(data, options());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(log.lines(), Lines{kOpened});
  EXPECT_FALSE(fs::exists(data / "melvo.db.bak"));
  EXPECT_EQ(mode_of(data / "melvo.db"), 0600u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ((*opened)->path(), data / "melvo.db");
  EXPECT_EQ(RawDb(data / "melvo.db").rows("SELECT name FROM sqlite_master WHERE type IN ('table', 'trigger') "
                                         "ORDER BY name"),
            (Lines{"kv_settings", "limit_playback_history_200", "limit_playback_history_update_200",
                   "playback_history", "playback_snapshot"}));
  EXPECT_EQ(RawDb(data / "melvo.db").rows("PRAGMA journal_mode"), Lines{"wal"});
}

TEST_F(DatabaseStart, HealthyStartBacksUpRowsStillInTheLog) {
  make_store(db(), "dark");
  commit_and_crash(db(), "INSERT INTO kv_settings (key, value) VALUES ('user_id', '42');");
  ASSERT_GT(fs::file_size(dir_ / "melvo.db-wal"), 0u);
  {
    // A plain copy of the main file alone would miss the row.
    fs::copy_file(db(), dir_ / "plain.db");
    RawDb plain(dir_ / "plain.db");
    EXPECT_TRUE(plain.rows("SELECT value FROM kv_settings WHERE key = 'user_id'").empty());
  }
  test::write_file(bak(), "an older backup");
  LogCapture log;
  auto db1 = start();
  ASSERT_TRUE(db1);
  EXPECT_EQ(log.lines(), (Lines{kBackedUp, kOpened}));
  EXPECT_EQ(kv_get(*db1, "user_id"), "42");
  auto backup = dump_store(bak());
  EXPECT_EQ(backup, dump_store(db()));
  EXPECT_NE(std::find(backup.begin(), backup.end(), "user_id|42"), backup.end());
  EXPECT_EQ(mode_of(bak()), 0600u);
  // One self-contained file: no log beside it, no temporary left.
  for (const char* leftover : {"melvo.db.bak-wal", "melvo.db.bak-shm", "melvo.db.bak.tmp"})
    EXPECT_FALSE(fs::exists(dir_ / leftover)) << leftover;
}

TEST_F(DatabaseStart, DamagedFileHealsFromTheBackupEvenWithAStaleLogBesideIt) {
  make_store(bak(), "dark");
  test::write_file(db(), "this is not a database, just text that replaced it");
  // A log left by another database file: replayed onto the restored file it would change it.
  make_store(dir_ / "other.db", "x");
  commit_and_crash(dir_ / "other.db", "UPDATE kv_settings SET value = 'light';");
  fs::copy_file(dir_ / "other.db-wal", dir_ / "melvo.db-wal");

  LogCapture log;
  auto db1 = start();
  ASSERT_TRUE(db1);
  EXPECT_EQ(log.lines(), (Lines{kDamaged, kRestored, kOpened}));
  EXPECT_EQ(kv_get(*db1, "theme"), "dark");
  EXPECT_EQ(test::read_file(bak()).substr(0, 15), "SQLite format 3");  // the backup stays
  EXPECT_TRUE(RawDb(db()).rows("PRAGMA integrity_check") == Lines{"ok"});
}

TEST_F(DatabaseStart, DamagedFileWithoutBackupIsSetAsideUnderAFreeName) {
  const std::string garbage = "garbage, not SQLite";
  test::write_file(db(), garbage);
  test::write_file(dir_ / "melvo.db-wal", "stale log");
  // A quarantine of an earlier start in the same second is not overwritten.
  auto earlier = dir_ / ("melvo.db.corrupted." + std::to_string(kNow));
  test::write_file(earlier, "earlier quarantine");

  LogCapture log;
  auto db1 = start();
  ASSERT_TRUE(db1);
  EXPECT_EQ(log.lines(), (Lines{kDamaged, kNoBackup, kOpened}));
  EXPECT_EQ(test::read_file(earlier), "earlier quarantine");
  auto moved = dir_ / ("melvo.db.corrupted." + std::to_string(kNow) + ".1");
  EXPECT_EQ(test::read_file(moved), garbage);
  // The stale log went with it (or SQLite's check already dropped it): never beside the new file.
  EXPECT_NE(test::read_file(dir_ / "melvo.db-wal"), "stale log");
  EXPECT_EQ(kv_get(*db1, "theme"), std::nullopt);                             // a fresh, empty store
  EXPECT_EQ(mode_of(db()), 0600u);
}

TEST_F(DatabaseStart, IntegrityCheckVerdictOtherThanOkIsDamage) {
  make_store(bak(), "from-backup");
  {
    RawDb raw(db());
    ASSERT_FALSE(raw.exec("CREATE TABLE t(a); CREATE INDEX ti ON t(a); INSERT INTO t VALUES (1), (2);"
                          "PRAGMA writable_schema = ON;"
                          "UPDATE sqlite_master SET sql = 'CREATE INDEX ti ON t(a DESC)' WHERE name = 'ti';"));
  }
  ASSERT_NE(RawDb(db()).rows("PRAGMA integrity_check"), Lines{"ok"});  // it opens, but is not sound
  LogCapture log;
  auto db1 = start();
  ASSERT_TRUE(db1);
  EXPECT_EQ(log.lines(), (Lines{kDamaged, kRestored, kOpened}));
  EXPECT_EQ(kv_get(*db1, "theme"), "from-backup");
}

TEST_F(DatabaseStart, DamagedBackupIsSetAsideAndNeverRestored) {
  test::write_file(db(), "damaged database");
  test::write_file(bak(), "damaged backup");
  LogCapture log;
  auto db1 = start();
  ASSERT_TRUE(db1);
  EXPECT_EQ(log.lines(), (Lines{kDamaged, kNoBackup, kOpened}));
  auto secs = std::to_string(kNow);
  EXPECT_EQ(test::read_file(dir_ / ("melvo.db.bak.corrupted." + secs)), "damaged backup");
  EXPECT_EQ(test::read_file(dir_ / ("melvo.db.corrupted." + secs)), "damaged database");
  EXPECT_FALSE(fs::exists(bak()));
  EXPECT_EQ(kv_get(*db1, "theme"), std::nullopt);
}

TEST_F(DatabaseStart, PathsThatCannotBeADatabaseAreSetAsideAndStartUpGoesOn) {
  const auto secs = std::to_string(kNow);
  // melvo.db a folder, with a sound backup beside it: set aside, then healed from the backup.
  {
    test::TempDir dir;
    fs::create_directories(dir / "melvo.db/inside");
    make_store(dir / "melvo.db.bak", "from-backup");
    LogCapture log;
    auto opened = open_database(dir.path(), options());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(kv_get(**opened, "theme"), "from-backup");
    EXPECT_TRUE(fs::is_directory(dir / ("melvo.db.corrupted." + secs) / "inside"));
    EXPECT_EQ(log.lines(),
              (Lines{kDamaged,
                     "WARN 数据库文件无法使用 (是一个文件夹)，已隔离为: melvo.db.corrupted." + secs,
                     kRestored, kOpened}));
  }
  // melvo.db a folder and no backup: a fresh database.
  {
    test::TempDir dir;
    fs::create_directories(dir / "melvo.db");
    LogCapture log;
    auto opened = open_database(dir.path(), options());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(kv_get(**opened, "theme"), std::nullopt);
    EXPECT_TRUE(fs::is_directory(dir / ("melvo.db.corrupted." + secs)));
    EXPECT_EQ(log.lines().front(), kDamaged);
    EXPECT_EQ(log.lines().back(), kOpened);
  }
  // A damaged database whose backup is a folder: the backup is set aside, the database handled as
  // one without a backup.
  {
    test::TempDir dir;
    test::write_file(dir / "melvo.db", "damaged database");
    fs::create_directories(dir / "melvo.db.bak");
    LogCapture log;
    auto opened = open_database(dir.path(), options());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(fs::is_directory(dir / ("melvo.db.bak.corrupted." + secs)));
    EXPECT_EQ(test::read_file(dir / ("melvo.db.corrupted." + secs)), "damaged database");
    EXPECT_EQ(
        log.lines(),
        (Lines{kDamaged,
               "WARN .bak 备份无法使用 (是一个文件夹)，已隔离为: melvo.db.bak.corrupted." + secs,
               kNoBackup, kOpened}));
  }
  // An unreadable backup, for users the permission binds (root reads it anyway).
  if (::getuid() != 0) {
    test::TempDir dir;
    test::write_file(dir / "melvo.db", "damaged database");
    make_store(dir / "melvo.db.bak", "unreadable");
    ::chmod((dir / "melvo.db.bak").c_str(), 0);
    auto opened = open_database(dir.path(), options());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(fs::exists(dir / ("melvo.db.bak.corrupted." + secs)));
  }
}

TEST_F(DatabaseStart, FileHeldByAnotherConnectionIsNeitherHealedNorRenamed) {
  // Rollback journal and BEGIN EXCLUSIVE; write-ahead log with the exclusive locking mode.
  const struct {
    const char* name;
    const char* hold;
  } cases[] = {
      {"rollback", "PRAGMA journal_mode = DELETE; BEGIN EXCLUSIVE; INSERT INTO kv_settings VALUES ('a', 'b', 0);"},
      {"wal", "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; INSERT INTO kv_settings VALUES ('a', 'b', 0);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto file = dir / "melvo.db";
    make_store(file, "dark");
    RawDb holder(file);
    ASSERT_FALSE(holder.exec(c.hold));
    auto before = test::read_file(file);

    LogCapture log;
    auto opened = open_database(dir.path(), options());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().rfind("检查 SQLite 数据库完整性失败: ", 0), 0u) << opened.error();
    EXPECT_NE(opened.error().find("locked"), std::string::npos) << opened.error();
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(test::read_file(file), before);
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      auto name = entry.path().filename().string();
      EXPECT_EQ(name.find(".bak"), std::string::npos) << name;
      EXPECT_EQ(name.find("corrupted"), std::string::npos) << name;
    }
    ASSERT_FALSE(holder.exec("COMMIT"));
  }
}

TEST_F(DatabaseStart, CopiesWhileOtherThreadsWriteAreCompleteAndSound) {
  auto db1 = start();
  ASSERT_TRUE(db1);
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 150; ++i) ASSERT_TRUE(kv_set(*db1, "k" + std::to_string(w) + "_" + std::to_string(i), "v"));
    });
  for (int n = 0; n < 5; ++n) {
    auto copy = dir_ / ("copy" + std::to_string(n) + ".db");
    ASSERT_TRUE(db1->backup_to(copy));
    RawDb raw(copy, SQLITE_OPEN_READONLY);
    EXPECT_EQ(raw.rows("PRAGMA integrity_check"), Lines{"ok"});
  }
  for (auto& t : writers) t.join();
  ASSERT_TRUE(db1->backup_to(dir_ / "final.db"));
  EXPECT_EQ(dump_store(dir_ / "final.db"), dump_store(db()));
  EXPECT_EQ(RawDb(dir_ / "final.db").rows("SELECT count(*) FROM kv_settings"), Lines{"450"});
  // The live file itself is never a copy's target.
  EXPECT_FALSE(db1->backup_to(db()));
}

TEST_F(DatabaseStart, CopiesOfTwoProcessesToOneFileNeverShareATemporary) {
  // Two databases (as two processes would hold) backed up to one destination at once, many times.
  make_store(dir_ / "a.db", "a");
  make_store(dir_ / "b.db", "b");
  auto a = Database::open_file(dir_ / "a.db");
  auto b = Database::open_file(dir_ / "b.db");
  ASSERT_TRUE(a && b);
  std::atomic<int> failed{0};
  auto copy_many = [&](Database& from) {
    for (int i = 0; i < 40; ++i)
      if (!from.backup_to(dir_ / "shared.bak")) ++failed;
  };
  std::thread ta(copy_many, std::ref(**a)), tb(copy_many, std::ref(**b));
  ta.join();
  tb.join();
  EXPECT_EQ(failed.load(), 0);
  RawDb raw(dir_ / "shared.bak", SQLITE_OPEN_READONLY);
  EXPECT_EQ(raw.rows("PRAGMA integrity_check"), Lines{"ok"});
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(DatabaseStart, LeftoversOfAKilledCopyGoAtTheNextStartButNotACopyInProgress) {
  make_store(db(), "dark");
  test::write_file(dir_ / "melvo.db.tmp", "a folder move killed half way");
  test::write_file(dir_ / "melvo.db.tmp-4242-0", "x");
  test::write_file(dir_ / "melvo.db.tmp-4242-0-journal", "x");
  test::write_file(dir_ / "melvo.db.bak.tmp", "x");
  test::write_file(dir_ / "notes.tmp", "not ours");
  // A copy another process is making right now holds its file locked.
  test::write_file(dir_ / "melvo.db.bak.tmp-77-3", "in progress");
  int held = ::open((dir_ / "melvo.db.bak.tmp-77-3").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  auto db1 = start();
  ASSERT_TRUE(db1);
  EXPECT_EQ(kv_get(*db1, "theme"), "dark");
  for (const char* gone :
       {"melvo.db.tmp", "melvo.db.tmp-4242-0", "melvo.db.tmp-4242-0-journal", "melvo.db.bak.tmp"})
    EXPECT_FALSE(fs::exists(dir_ / gone)) << gone;
  EXPECT_TRUE(fs::exists(dir_ / "notes.tmp"));
  EXPECT_TRUE(fs::exists(dir_ / "melvo.db.bak.tmp-77-3"));
  ::close(held);
}

}  // namespace
}  // namespace melvo::storage
