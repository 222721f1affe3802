// The store through the door the page uses: melvo-headless on real files.
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/process.h"
#include "support/headless_host.h"
#include "support/temp_dir.h"

namespace melvo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Drives melvo-headless as a child process through the calls the page makes, then checks what it
// leaves on disk: rows, redirect file, log and backup. A first answered call marks the point where
// startup is done and the database exists. Stopping closes stdin and expects exit code 0 within 10
// seconds, after which the same folders can be started again. The SQL helpers reach the database
// file through their own SQLite connection, so they can seed or read it without the program's
// help.
struct Host : test::HeadlessHost {
  static void stop(std::unique_ptr<test::Process>& p) {
    p->close_stdin();
    ASSERT_EQ(p->wait(10s), 0);
  }
};

// Needs a database whose tables already exist: sqlite3_open would quietly create a missing file,
// and the statement would then fail for want of a table. The ASSERT only leaves this helper, so
// the calling test goes on after a failed open.
void exec_sql(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  char* err = nullptr;
  // err stays null on success, so the text is streamed only if SQLite set one; sqlite3_free
  // accepts null.
  EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(conn);
}

// Gives the first column of the first row as text. A failed prepare and a query without rows both
// give an empty string, so compare against a non-empty value.
std::string query_one(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  sqlite3_open(db.c_str(), &conn);
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  // Finalizing comes before closing because sqlite3_close refuses while a statement is open. After
  // a failed prepare st is null, which sqlite3_finalize ignores.
  sqlite3_finalize(st);
  sqlite3_close(conn);
  return out;
}

TEST(HeadlessStorage, HistoryIsCappedNewestFirstAndArgumentsAreChecked) {
  Host host;
  auto p = host.start();
  test::call_host(*p, 1, "Seek", json::object());  // the database exists once the host answers
  Host::stop(p);
  std::string sql = "BEGIN;";
  // One row more than the cap of 200, a minute apart: h0 at 00:00 up to h200 at 03:20. Newest
  // first, the answer runs from h200 to h1 and h0 drops out.
  for (int i = 0; i < 201; ++i)
    sql += "INSERT INTO playback_history(hash,name,singer,duration,played_at) VALUES('h" + std::to_string(i) +
           "','n','s',1,datetime('2026-01-01', '+" + std::to_string(i) + " minutes'));";
  sql += "COMMIT;";
  exec_sql(host.appdata / "Melvo/melvo.db", sql);

  p = host.start();
  auto all = test::call_host(*p, 1, "get_history", json{{"limit", 1000}});
  ASSERT_EQ(all["ok"], true) << all.dump();
  ASSERT_EQ(all["value"].size(), 200u);
  EXPECT_EQ(all["value"][0]["hash"], "h200");
  EXPECT_EQ(all["value"][199]["hash"], "h1");
  auto bad = test::call_host(*p, 2, "get_history", json{{"limit", -1}});
  EXPECT_EQ(bad["error"], "invalid args `limit` for command `get_history`: invalid value: integer `-1`, expected u32");
  Host::stop(p);
}

TEST(HeadlessStorage, MovingTheDataFolderTakesEffectAtTheNextStart) {
  Host host;
  test::TempDir target;
  auto p = host.start();
  test::call_host(*p, 1, "Seek", json::object());
  // Inserted beside the running host, before the move, so the copy has to carry this row along.
  exec_sql(host.appdata / "Melvo/melvo.db",
           "INSERT INTO kv_settings(key,value) VALUES('theme','dark');");

  // A folder under a regular file cannot be made: nothing is written.
  test::write_file(target / "plain", "x");
  auto refused = test::call_host(*p, 2, "set_storage_dir", json{{"newDir", (target / "plain/sub").string()}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("创建目标缓存目录失败: ")) << refused.dump();
  EXPECT_FALSE(std::filesystem::exists(host.appdata / "Melvo/storage_path.txt"));

  auto moved = test::call_host(*p, 3, "set_storage_dir", json{{"newDir", (target / "new").string()}});
  ASSERT_EQ(moved["ok"], true) << moved.dump();
  // Still on the old folder until restarted.
  EXPECT_EQ(test::call_host(*p, 4, "get_storage_dir", json::object())["value"], (host.appdata / "Melvo").string());
  Host::stop(p);

  p = host.start();
  EXPECT_EQ(test::call_host(*p, 1, "get_storage_dir", json::object())["value"], (target / "new").string());
  Host::stop(p);
  // Read after the stop, straight from the file in the new folder.
  EXPECT_EQ(query_one(target / "new/melvo.db", "SELECT value FROM kv_settings WHERE key='theme'"), "dark");
  EXPECT_NE(test::read_file(target / "new/logs/melvo.log").find("启动初始化，数据目录: " + (target / "new").string()),
            std::string::npos);
}

TEST(HeadlessStorage, AnUnusableRedirectNeverStopsTheStart) {
  Host host;
  test::TempDir target;
  std::filesystem::create_directories(target / "shared");
  ::chmod((target / "shared").c_str(), 0777);  // anyone could swap the database in there
  // The redirect is written by hand, since set_storage_dir itself refuses a folder that others can
  // write to.
  test::write_file(host.appdata / "Melvo/storage_path.txt", (target / "shared").string());
  auto p = host.start();
  EXPECT_EQ(test::call_host(*p, 1, "get_storage_dir", json::object())["value"],
            (host.appdata / "Melvo").string());
  Host::stop(p);
  EXPECT_FALSE(std::filesystem::exists(target / "shared/melvo.db"));
  auto log = host.log();
  auto warn = log.find("[WARN] 数据目录重定向不可用");
  // The position found here is the start of the two searches below, so the test cannot go on
  // without it.
  ASSERT_NE(warn, std::string::npos) << log;
  EXPECT_NE(log.find((target / "shared").string(), warn), std::string::npos);
  EXPECT_EQ(log.find("[WARN] 数据目录重定向不可用", warn + 1), std::string::npos);  // once
}

TEST(HeadlessStorage, SecondStartNeverTouchesTheRunningDatabase) {
  Host host;
  auto first = host.start();
  test::call_host(*first, 1, "Seek", json::object());
  Host::stop(first);
  first = host.start();  // a start on an existing, healthy file writes the backup
  test::call_host(*first, 1, "Seek", json::object());
  struct stat before{};
  ASSERT_EQ(::stat((host.appdata / "Melvo/melvo.db.bak").c_str(), &before), 0);
  std::this_thread::sleep_for(1100ms);  // a refreshed backup would carry a later time
  auto second = host.start();
  // Its stdin is never closed: the second process has to end by itself, with code 0, while the
  // first still holds the folder.
  EXPECT_EQ(second->wait(10s), 0);
  struct stat after{};
  ASSERT_EQ(::stat((host.appdata / "Melvo/melvo.db.bak").c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  Host::stop(first);
}

}  // namespace
}  // namespace melvo
