// The history and data-folder commands, called as the dispatcher calls them, on a real database
// in a temporary data folder with APPDATA pointing at a temporary default folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "app/commands/commands.h"
#include "app/snapshot_hook.h"
#include "platform/dialogs/dialogs.h"
#include "platform/shell/shell.h"
#include "storage/data_folder.h"
#include "storage/database.h"
#include "storage/folder_lock.h"
#include "storage/history.h"
#include "storage/maintenance.h"
#include "storage/settings.h"
#include "support/temp_dir.h"
#include "unit/storage/storage_fixture.h"
#include "util/json_args.h"

namespace melvo::storage {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::dump_store;
using testing::LogCapture;
using testing::mode_of;
using testing::RawDb;

// Runs the history, data-folder and backup commands in-process against a real SQLite database,
// with fakes for the dialogs and the shell. The fixture opens the database in one temporary folder
// and points APPDATA at another, where the redirect file is written. Commands are looked up by
// name in the table the program registers and get a new context on each call. A save hook adds a
// row to the live database, so comparing a copy with its source also shows whether the hook ran
// before the copying.
class RecordingDialogs final : public platform::Dialogs {
 public:
  // What the folder picker returns; left empty it plays a cancelled dialog.
  std::optional<fs::path> answer;
  // Folders the commands asked to open, in call order.
  std::vector<fs::path> opened;
  std::optional<fs::path> pick_folder() override { return answer; }
  std::expected<void, std::string> open_folder(const fs::path& folder) override {
    opened.push_back(folder);
    return {};
  }
};

class FakeShell final : public platform::Shell {
 public:
  // Runs the function at once on the calling thread, so nothing is still queued when a command
  // returns.
  void post(std::function<void()> fn) override { fn(); }
  void emit(std::string_view, const json&) override {}
  void show_main_window() override {}
  void exit(int) override {}
  platform::Dialogs& dialogs() override { return dialogs_; }
  // Public so that a test can set the picker's answer and read the opened folders.
  RecordingDialogs dialogs_;
};

class StorageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::log_dir();
    // Kept only if the variable was set, so that TearDown can tell restoring it from removing it.
    if (const char* old = std::getenv("APPDATA")) old_appdata_ = old;
    ::setenv("APPDATA", (root_ / "appdata").c_str(), 1);
    // Set directly and not through a redirect, so the live folder differs from the default folder
    // under APPDATA.
    state_.data_dir = root_ / "data";
    auto opened = open_database(state_.data_dir);
    ASSERT_TRUE(opened) << opened.error();
    state_.db = *opened;
    // Rows stay in the write-ahead log, as they do between checkpoints in a long run.
    ASSERT_TRUE(state_.db->with_connection([](sqlite3* c) {
      // The setting belongs to this connection alone. With 0, commits no longer trigger a
      // checkpoint, so new rows sit in the -wal file and a plain copy of melvo.db would miss them.
      return sqlite3_exec(c, "PRAGMA wal_autocheckpoint = 0", nullptr, nullptr, nullptr);
    }));
    // Counts its runs and stores the count as a row. The counter shows that a command saved the
    // snapshot, and the row in the copy shows that it did so before copying.
    app::set_save_snapshot_hook([this](app::AppState&) {
      ++snapshot_saves_;
      ASSERT_TRUE(kv_set(*state_.db, "saved_by_hook", std::to_string(snapshot_saves_.load())));
    });
    for (const auto& c : app::commands::storage_commands()) commands_[std::string(c.name)] = c.run;
  }

  void TearDown() override {
    // The hook captures this fixture, so it must be gone before the fixture is destroyed.
    app::set_save_snapshot_hook(nullptr);
    if (old_appdata_) ::setenv("APPDATA", old_appdata_->c_str(), 1);
    else ::unsetenv("APPDATA");
  }

  // An unknown name becomes an ordinary error result, so a misspelt command fails the test's own
  // check with a readable message.
  app::CommandResult call(const std::string& name, const json& args = json::object()) {
    app::CommandContext ctx{state_, shell_};
    auto it = commands_.find(name);
    if (it == commands_.end()) return std::unexpected("no command " + name);
    return it->second(ctx, args);
  }

  // Lives in the default folder, whichever data folder is in use, because the next start has to
  // find it before it knows the data folder.
  fs::path redirect_file() const { return root_ / "appdata" / "Melvo" / "storage_path.txt"; }

  // Declared first and so destroyed last: the database in state_ is released before the temporary
  // folder goes.
  test::TempDir root_;
  app::AppState state_;
  FakeShell shell_;
  std::map<std::string, app::CommandFn> commands_;
  std::atomic<int> snapshot_saves_{0};
  std::optional<std::string> old_appdata_;
};

TEST_F(StorageCommands, EveryCommandIsHandedToTheTable) {
  for (const char* name : {"get_history", "clear_history", "get_storage_dir", "pick_storage_folder",
                           "set_storage_dir", "open_storage_folder", "backup_database_now"})
    EXPECT_TRUE(commands_.contains(name)) << name;
}

TEST_F(StorageCommands, GetHistoryCapsAt200NewestFirst) {
  // A second connection to the same file. Its exec gives back something that tests true on
  // failure, hence ASSERT_FALSE below.
  RawDb raw(state_.db->path());
  ASSERT_FALSE(raw.exec("BEGIN"));
  // Rows h0 to h249, one second apart. With the cap at 200 the answer runs from h249 down to h50.
  for (int i = 0; i < 250; ++i)
    ASSERT_FALSE(raw.exec("INSERT INTO playback_history (hash, name, singer, duration, played_at) VALUES ('h" +
                          std::to_string(i) + "', 'n', 's', 1, datetime('2020-01-01', '+" + std::to_string(i) +
                          " seconds'))"));
  ASSERT_FALSE(raw.exec("COMMIT"));

  auto all = call("get_history", {{"limit", 1000}});
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 200u);
  EXPECT_EQ((*all)[0]["hash"], "h249");
  // The dates have a fixed width, so comparing them as text orders them by time. Strictly greater
  // holds because no two rows share a second.
  for (std::size_t i = 1; i < all->size(); ++i)
    EXPECT_GT((*all)[i - 1]["played_at"].get<std::string>(), (*all)[i]["played_at"].get<std::string>());
  // Zero is a valid limit and gives an empty array, not null or a default number of rows.
  EXPECT_EQ(call("get_history", {{"limit", 0}}), json::array());

  ASSERT_EQ(call("clear_history"), json(nullptr));
  EXPECT_EQ(call("get_history", {{"limit", 5}}), json::array());
}

TEST_F(StorageCommands, GetHistoryRefusesBadLimitsBeforeTouchingTheDatabase) {
  // A u32 ends at 4294967295, so 4294967296 is the first integer too large. Out-of-range integers
  // are reported as an invalid value, a fraction as an invalid type, and an absent limit with the
  // shared missing-argument text.
  const struct {
    json args;
    std::string error;
  } cases[] = {
      {{{"limit", -1}}, "invalid args `limit` for command `get_history`: invalid value: integer `-1`, expected u32"},
      {{{"limit", 1.5}}, "invalid args `limit` for command `get_history`: invalid type: floating point `1.5`, "
                         "expected u32"},
      {{{"limit", 4294967296}}, "invalid args `limit` for command `get_history`: invalid value: integer "
                                "`4294967296`, expected u32"},
      {json::object(), util::missing_arg_error("get_history", "limit")},
  };
  for (const auto& c : cases) {
    auto r = call("get_history", c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(StorageCommands, FolderQueriesAndPicker) {
  EXPECT_EQ(call("get_storage_dir"), json(state_.data_dir.string()));
  EXPECT_EQ(call("pick_storage_folder"), json(nullptr));  // cancelled
  // A space and non-ASCII characters in the name have to come back unchanged.
  shell_.dialogs_.answer = root_ / "chosen 文件夹";
  EXPECT_EQ(call("pick_storage_folder"), json((root_ / "chosen 文件夹").string()));
  EXPECT_EQ(call("open_storage_folder"), json(state_.data_dir.string()));
  EXPECT_EQ(shell_.dialogs_.opened, std::vector<fs::path>{state_.data_dir});
}

TEST_F(StorageCommands, SetStorageDirCopiesTheLiveDatabaseAndWritesTheRedirect) {
  ASSERT_TRUE(kv_set(*state_.db, "theme", "dark"));  // only in the write-ahead log so far
  auto target = root_ / "new place";
  // An older database there, with a log of its own that must not be replayed onto the copy.
  fs::create_directories(target);
  test::write_file(target / "melvo.db", "old");
  test::write_file(target / "melvo.db-wal", "stale");

  LogCapture log;
  // Blanks and the line end around the path are trimmed, while the space inside "new place" is
  // part of the name and stays.
  auto r = call("set_storage_dir", {{"newDir", "  " + target.string() + "\r\n"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json(target.string()));
  EXPECT_EQ(snapshot_saves_, 1);
  // Both dumps include the hook's row. Had the snapshot been saved after the copying, only the
  // source would hold it.
  EXPECT_EQ(dump_store(target / "melvo.db"), dump_store(state_.db->path()));
  EXPECT_EQ(RawDb(target / "melvo.db").rows("SELECT value FROM kv_settings WHERE key = 'theme'"),
            std::vector<std::string>{"dark"});
  EXPECT_FALSE(fs::exists(target / "melvo.db-wal"));
  EXPECT_EQ(mode_of(target / "melvo.db"), 0600u);
  EXPECT_EQ(test::read_file(redirect_file()), target.string());  // no line end
  EXPECT_EQ(mode_of(redirect_file()), 0600u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO 已更新自定义缓存存储目录并迁移数据至: " + target.string()});
  // The running program stays where it was.
  EXPECT_EQ(call("get_storage_dir"), json(state_.data_dir.string()));

  // The next start resolves the new folder and finds the same settings there.
  state_.db.reset();
  // Reads the redirect below the APPDATA folder set in SetUp, as a new process would.
  auto next_dir = resolve_storage_dir();
  EXPECT_EQ(next_dir, target);
  auto next = open_database(next_dir);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(kv_get(**next, "theme"), "dark");
  EXPECT_EQ(kv_get(**next, "saved_by_hook"), "1");
}

TEST_F(StorageCommands, SetStorageDirMakesARelativeFolderAbsolute) {
  // The working folder belongs to the whole process, so it is put back before the first ASSERT,
  // which could leave the test early.
  auto cwd = fs::current_path();
  fs::current_path(root_.path());
  auto r = call("set_storage_dir", {{"newDir", "rel/dir"}});
  fs::current_path(cwd);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json((root_ / "rel" / "dir").string()));
  EXPECT_EQ(test::read_file(redirect_file()), (root_ / "rel" / "dir").string());
  // Folders the command creates are open to their owner only.
  EXPECT_EQ(mode_of(root_ / "rel" / "dir"), 0700u);
  EXPECT_TRUE(fs::exists(root_ / "rel" / "dir" / "melvo.db"));
}

TEST_F(StorageCommands, SetStorageDirToTheCurrentFolderCopiesNothing) {
  auto live = state_.db->path();
  // The inode number tells whether melvo.db is still the same file; a copy renamed into its place
  // would have another number.
  struct stat before{};
  ::stat(live.c_str(), &before);
  // Another spelling of the same folder is the same folder.
  auto r = call("set_storage_dir", {{"newDir", (state_.data_dir / "." ).string()}});
  ASSERT_TRUE(r) << r.error();
  struct stat after{};
  ::stat(live.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not replaced under its open connection
  // The redirect is written even though there is nothing to copy.
  EXPECT_TRUE(fs::exists(redirect_file()));
  // Writes through the connection opened before the command, which must still reach the file on
  // disk.
  ASSERT_TRUE(kv_set(*state_.db, "still", "works"));
  EXPECT_EQ(kv_get(*state_.db, "still"), "works");
}

TEST_F(StorageCommands, SetStorageDirFailuresLeaveNoRedirect) {
  test::write_file(root_ / "a file", "x");
  fs::create_directories(root_ / "blocked" / "melvo.db" / "inside");  // the copy cannot land here
  // The prefix of each message names the step that failed: making the folder or migrating the
  // database. The blank case includes U+3000, the wide space, which is trimmed like a space or
  // tab. The NUL case gives its length of 3 explicitly, because a plain literal would end at the
  // first byte.
  const struct {
    std::string new_dir;
    std::string error;
  } cases[] = {
      {" \t\u3000 ", "缓存目录路径不能为空"},
      {(root_ / "a file" / "sub").string(), "创建目标缓存目录失败: Not a directory"},
      {(root_ / "blocked").string(), "迁移数据库失败: Is a directory"},
      {(root_ / "world").string(), "创建目标缓存目录失败: 其他用户可以写入该文件夹"},
      {(root_ / "theirs").string(), "创建目标缓存目录失败: 该文件夹不属于当前用户"},
      {(root_ / "nul").string() + std::string("\0/x", 3),
       "创建目标缓存目录失败: 路径含有 NUL 字符"},
  };
  fs::create_directories(root_ / "world");
  ::chmod((root_ / "world").c_str(), 0777);
  fs::create_directories(root_ / "theirs");
  ::chown((root_ / "theirs").c_str(), ::getuid() + 1, ::getgid());
  for (const auto& c : cases) {
    auto r = call("set_storage_dir", {{"newDir", c.new_dir}});
    ASSERT_FALSE(r) << c.new_dir;
    EXPECT_EQ(r.error(), c.error);
    // Checked after each case, since a redirect left by a failed move would send the next start to
    // a folder without the user's data.
    EXPECT_FALSE(fs::exists(redirect_file())) << c.new_dir;
  }
  EXPECT_FALSE(fs::exists(root_ / "a file" / "sub"));
  EXPECT_FALSE(fs::exists(root_ / "nul"));  // refused before anything was made
  EXPECT_FALSE(fs::exists(root_ / "world" / "melvo.db"));
  auto missing = call("set_storage_dir", json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), util::missing_arg_error("set_storage_dir", "newDir"));
}

TEST_F(StorageCommands, SetStorageDirCopiesTheLiveDatabaseEvenWhenItsFileIsGone) {
  ASSERT_TRUE(kv_set(*state_.db, "theme", "dark"));
  // The open connection keeps the unlinked file alive on Linux, but its path no longer leads
  // anywhere. The move therefore has to copy through the connection and not by file name.
  ASSERT_EQ(::unlink(state_.db->path().c_str()), 0);  // removed by hand during the run
  auto target = root_ / "moved";
  auto r = call("set_storage_dir", {{"newDir", target.string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(RawDb(target / "melvo.db").rows("SELECT value FROM kv_settings WHERE key = 'theme'"),
            std::vector<std::string>{"dark"});
  EXPECT_EQ(test::read_file(redirect_file()), target.string());
}

TEST_F(StorageCommands, TheQuitRefreshOfAMoveWarnsWhenItCannotCopy) {
  auto target = root_ / "moved";
  ASSERT_TRUE(call("set_storage_dir", {{"newDir", target.string()}}));
  ASSERT_TRUE(kv_set(*state_.db, "theme", "dark"));  // written after the move
  // Kept to show that a refresh that fails leaves the redirect alone.
  auto redirect = test::read_file(redirect_file());
  {
    // Another program runs in the folder meanwhile: its database is not pulled from under it.
    auto held = FolderLock::try_lock(target);
    // try_lock can also give a lock in another state, so the test makes sure it really holds the
    // folder before it relies on that.
    ASSERT_TRUE(held && held->state() == FolderLock::State::ours);
    LogCapture log;
    refresh_moved_copy(*state_.db);
    ASSERT_EQ(log.lines().size(), 1u);
    // rfind with position 0 tests for a prefix; the reason that follows the text is left open.
    EXPECT_EQ(log.lines()[0].rfind("WARN 退出时未能刷新新数据目录中的数据库", 0), 0u)
        << log.lines()[0];
    // The target still holds what the move copied, without the theme written afterwards.
    EXPECT_TRUE(RawDb(target / "melvo.db")
                    .rows("SELECT value FROM kv_settings WHERE key = 'theme'")
                    .empty());
  }
  EXPECT_EQ(test::read_file(redirect_file()), redirect);
  // The lock went with the block above. The failed attempt did not use up the pending refresh, so
  // this one brings the theme over.
  refresh_moved_copy(*state_.db);  // free again
  EXPECT_EQ(RawDb(target / "melvo.db").rows("SELECT value FROM kv_settings WHERE key = 'theme'"),
            std::vector<std::string>{"dark"});

  // Moving back to the folder in use cancels the refresh.
  ASSERT_TRUE(call("set_storage_dir", {{"newDir", state_.data_dir.string()}}));
  ASSERT_TRUE(kv_set(*state_.db, "theme", "light"));
  refresh_moved_copy(*state_.db);
  // "light" went only to the live database. The target keeps "dark", which shows that the last
  // call copied nothing.
  EXPECT_EQ(RawDb(target / "melvo.db").rows("SELECT value FROM kv_settings WHERE key = 'theme'"),
            std::vector<std::string>{"dark"});
}

TEST_F(StorageCommands, SetStorageDirRefusesWhatTheRedirectCouldNotName) {
  // A relative name under a working folder whose name is not UTF-8: the redirect could only hold
  // replacement characters, so nothing is copied and nothing written.
  auto odd = root_ / "\xFF\xFEodd";
  // The bytes FF and FE never occur in UTF-8, so no valid text can name this folder.
  fs::create_directories(odd);
  auto cwd = fs::current_path();
  fs::current_path(odd);
  // The argument itself is plain ASCII; the bad bytes come in only when it is made absolute
  // against the working folder.
  auto r = call("set_storage_dir", {{"newDir", "data"}});
  fs::current_path(cwd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "写入自定义缓存路径配置失败: 路径不是有效的 UTF-8 文本");
  // The check on the name comes before the folder is created, so not even an empty one remains.
  EXPECT_FALSE(fs::exists(odd / "data"));
  EXPECT_FALSE(fs::exists(redirect_file()));
}

TEST_F(StorageCommands, BackupDatabaseNowCopiesTheLatestRows) {
  // The old backup is not a database, so the equal dumps below prove that it was replaced.
  test::write_file(backup_file(state_.db->path()), "an older backup");
  ASSERT_TRUE(kv_set(*state_.db, "window_bounds", "{}"));
  LogCapture log;
  auto r = call("backup_database_now");
  ASSERT_TRUE(r) << r.error();
  auto bak = backup_file(state_.db->path());
  EXPECT_EQ(*r, json(bak.string()));
  EXPECT_EQ(snapshot_saves_, 1);
  EXPECT_EQ(dump_store(bak), dump_store(state_.db->path()));  // includes the hook's row
  EXPECT_EQ(mode_of(bak), 0600u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO 已完成手动数据库备份: " + bak.string()});

  // The connection in state_ stays open on the old file. The error shows that the command looks
  // for the database in the data folder and does not take the open connection as proof that it
  // exists.
  state_.data_dir = root_ / "empty";  // a data folder whose database was never created
  auto none = call("backup_database_now");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "数据库文件尚未生成");
}

}  // namespace
}  // namespace melvo::storage
