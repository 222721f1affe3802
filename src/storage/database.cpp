#include "storage/database.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>

#include "log/log.h"
#include "storage/data_folder.h"
#include "storage/files.h"
#include "storage/sqlite_support.h"

namespace melvo::storage {

namespace {

namespace fs = std::filesystem;

// No SQLITE_OPEN_URI: the data folder comes from a redirect file the user can write, and a
// folder named like "file:..." must stay a folder, not become a URI with options.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
constexpr int kCheckFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;

constexpr char kSettingsBatch[] =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = NORMAL;\n"
    "PRAGMA temp_store = MEMORY;\n"
    "PRAGMA foreign_keys = ON;\n";

constexpr char kSchemaBatch[] = R"sql(
-- 基础键值配置表 (设置项、登录态、窗口坐标、设备指纹等)
CREATE TABLE IF NOT EXISTS kv_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

-- 播放状态与队列快照表 (低频落盘与断点恢复)
CREATE TABLE IF NOT EXISTS playback_snapshot (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    current_track_hash TEXT,
    position_ms INTEGER NOT NULL DEFAULT 0,
    volume REAL NOT NULL DEFAULT 1.0,
    mode TEXT NOT NULL DEFAULT 'sequence',
    queue_json TEXT NOT NULL DEFAULT '[]',
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

-- 播放历史表 (硬性上限 200 条)
CREATE TABLE IF NOT EXISTS playback_history (
    hash TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    singer TEXT NOT NULL,
    album_id TEXT,
    album_audio_id INTEGER,
    duration INTEGER NOT NULL,
    cover_url TEXT,
    played_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

-- 架构红线（六.4）：Trigger 自动淘汰最旧记录，确保历史表永不超过 200 条
CREATE TRIGGER IF NOT EXISTS limit_playback_history_200
AFTER INSERT ON playback_history
BEGIN
    DELETE FROM playback_history WHERE hash IN (
        SELECT hash FROM playback_history ORDER BY played_at DESC LIMIT -1 OFFSET 200
    );
END;

CREATE TRIGGER IF NOT EXISTS limit_playback_history_update_200
AFTER UPDATE ON playback_history
BEGIN
    DELETE FROM playback_history WHERE hash IN (
        SELECT hash FROM playback_history ORDER BY played_at DESC LIMIT -1 OFFSET 200
    );
END;
)sql";

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

bool metadata_readable(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

std::int64_t system_unix_seconds() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs < 0 ? 0 : secs;
}

// Only SQLite's own verdicts on the content are damage. Busy, locked, unreadable or short of
// memory says nothing about the file, and healing on it would throw good data away.
bool is_damage(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

enum class Health { sound, damaged, unavailable };

struct Check {
  Health health;
  std::string error;
  sql::Handle conn;  // still open when the file is sound, as the source of the backup
};

Check failed_check(int rc, std::string error) {
  return Check{is_damage(rc) ? Health::damaged : Health::unavailable, std::move(error), {}};
}

Check check_integrity(const fs::path& file, const DatabaseOptions& options) {
  sql::Handle conn;
  int rc = sqlite3_open_v2(file.c_str(), conn.out(), kCheckFlags, nullptr);
  if (rc != SQLITE_OK) return failed_check(rc, sql::errmsg(conn.get()));
  sqlite3_extended_result_codes(conn.get(), 1);
  sqlite3_busy_timeout(conn.get(), static_cast<int>(options.busy_timeout.count()));
  std::string verdict;
  {
    sql::Statement st;
    rc = st.prepare(conn.get(), "PRAGMA integrity_check;");
    if (rc != SQLITE_OK) return failed_check(rc, sql::errmsg(conn.get()));
    rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) return Check{Health::damaged, "integrity_check returned no row", {}};
    if (rc != SQLITE_ROW) return failed_check(rc, sql::errmsg(conn.get()));
    auto text = sql::column_text(st.get(), 0);
    if (!text) return Check{Health::damaged, "integrity_check returned no text", {}};
    verdict = std::move(*text);
  }
  if (verdict != "ok") return Check{Health::damaged, verdict, {}};
  return Check{Health::sound, {}, std::move(conn)};
}

// A temporary name beside `dest` of this process alone ("<dest>.tmp-<pid>-<n>"), created empty
// and 0600, with an flock held on it while the copy runs: two processes copying to one
// destination never meet on one file, and a start can tell a leftover of a killed copy from a copy
// in progress.
struct TempCopy {
  fs::path path;
  int lock_fd = -1;
  ~TempCopy() {
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

std::expected<void, std::string> make_temp_copy(const fs::path& dest, TempCopy& out) {
  static std::atomic<unsigned> counter{0};
  for (int tries = 0; tries < 100; ++tries) {
    out.path = with_suffix(
        dest, ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
    int fd = ::open(out.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) continue;  // a leftover of a process with the same number
    if (fd < 0) return std::unexpected(files::errno_text(errno));
    ::fchmod(fd, 0600);
    ::flock(fd, LOCK_EX);
    out.lock_fd = fd;
    return {};
  }
  return std::unexpected(files::errno_text(EEXIST));
}

// Copies the database behind `source` (SQLite's online backup, so committed rows still in the
// write-ahead log come along) into a temporary file beside `dest` and renames that over `dest`. A
// crash leaves the old `dest` or the new one, never a torn one. The copy is switched to a
// rollback journal so it is one self-contained file, and whatever log lay beside the old `dest` is
// removed first: SQLite would replay it onto the new file.
std::expected<void, std::string> copy_database(sqlite3* source, const fs::path& dest) {
  TempCopy temp;
  if (auto made = make_temp_copy(dest, temp); !made) return made;
  const fs::path& tmp = temp.path;
  auto discard_tmp = [&] {
    (void)files::remove_if_present(tmp);
    (void)files::remove_companions(tmp);
  };

  std::string error;
  {
    sql::Handle out;
    int rc = sqlite3_open_v2(tmp.c_str(), out.out(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      error = sql::errmsg(out.get());
    } else if (sqlite3_backup* backup = sqlite3_backup_init(out.get(), "main", source, "main"); !backup) {
      error = sql::errmsg(out.get());
    } else {
      rc = sqlite3_backup_step(backup, -1);
      int finished = sqlite3_backup_finish(backup);
      if (rc != SQLITE_DONE) {
        error = finished != SQLITE_OK ? sql::errmsg(out.get()) : sqlite3_errstr(rc);
      } else if (auto e = sql::exec_batch(out.get(), "PRAGMA journal_mode = DELETE;")) {
        error = *e;
      } else if (sqlite3_close(out.get()) != SQLITE_OK) {
        error = sql::errmsg(out.get());
      } else {
        out.release();
      }
    }
  }
  if (error.empty()) {
    if (auto r = files::remove_companions(tmp); !r) error = r.error();
  }
  if (error.empty()) {
    if (auto r = files::sync_file(tmp); !r) error = r.error();
  }
  if (error.empty()) {
    if (auto r = files::remove_companions(dest); !r) error = r.error();
  }
  if (error.empty() && ::rename(tmp.c_str(), dest.c_str()) != 0) error = files::errno_text(errno);
  if (!error.empty()) {
    discard_tmp();
    return std::unexpected(error);
  }
  files::sync_dir(dest.parent_path());
  return {};
}

// Temporary copies left by a process killed while copying (a backup, a folder move into this
// folder): files named after the database or its backup with ".tmp" after them, and their SQLite
// companions. One whose flock can be taken belongs to nobody alive.
void remove_stale_copies(const fs::path& data_dir) {
  const std::string db_name = "melvo.db.tmp";
  const std::string bak_name = "melvo.db.bak.tmp";
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(db_name) && !name.starts_with(bak_name)) continue;
    int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    bool stale =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (stale && ::unlink(it->path().c_str()) == 0)
      log::info("已清理中断的复制留下的临时数据库文件: " + name);
    ::close(fd);
  }
}

// Moves a damaged file to "<file>.corrupted.<seconds>" (or a free variant of that name) and its
// companions with it; answers the name it now has, or nothing when it could not be moved (it
// stays, and start-up then meets it). A companion that can be neither moved nor removed is an
// error, since it would be replayed onto the fresh database created in its place.
std::expected<std::optional<fs::path>, std::string> set_aside(const fs::path& file,
                                                              std::int64_t seconds) {
  auto moved =
      files::rename_to_free_name(file, with_suffix(file, ".corrupted." + std::to_string(seconds)));
  if (!moved) return std::nullopt;
  for (auto suffix : files::kCompanions) {
    auto from = files::companion(file, suffix);
    if (!metadata_readable(from)) continue;
    if (files::rename_no_replace(from, files::companion(*moved, suffix))) continue;
    if (auto r = files::remove_if_present(from); !r)
      return std::unexpected("隔离损坏数据库的日志文件失败: " + r.error());
  }
  return *moved;
}

// Why a path that is there cannot be opened as a database file at all (a folder, a device, a file
// the user cannot read), or nothing when it is a readable file. Busy and locked files are not
// judged here: SQLite reports those, and they stop start-up untouched.
std::optional<std::string> unusable_file(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return "是一个文件夹";
  if (!S_ISREG(st.st_mode)) return "不是普通文件";
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return (errno == EACCES || errno == EPERM) ? std::optional<std::string>("无法读取")
                                               : std::nullopt;
  ::close(fd);
  return std::nullopt;
}

// Sets aside a path that cannot be a database and says so, with its new name.
std::expected<void, std::string> set_aside_unusable(const fs::path& file, const std::string& what,
                                                    const std::string& why, std::int64_t seconds) {
  auto moved = set_aside(file, seconds);
  if (!moved) return std::unexpected(moved.error());
  if (*moved)
    log::warn(what + "无法使用 (" + why + ")，已隔离为: " + (*moved)->filename().string());
  else
    log::warn(what + "无法使用 (" + why + ")，且无法隔离");
  return {};
}

// The damaged path of the start-up preparation: heal from a sound backup, or set the file aside
// so a fresh one is created. A backup that cannot be a database is set aside and counts as none.
std::expected<void, std::string> heal(const fs::path& db, const fs::path& bak,
                                      const DatabaseOptions& options) {
  auto seconds = options.unix_seconds ? options.unix_seconds() : system_unix_seconds();
  if (auto why = unusable_file(bak)) {
    if (auto r = set_aside_unusable(bak, ".bak 备份", *why, seconds); !r) return r;
  } else if (metadata_readable(bak)) {
    auto check = check_integrity(bak, options);
    if (check.health == Health::unavailable)
      return std::unexpected("检查 .bak 备份完整性失败: " + check.error);
    if (check.health == Health::sound) {
      auto restored = copy_database(check.conn.get(), db);
      if (restored) log::info("成功从 .bak 备份恢复数据库");
      else log::warn("从 .bak 自愈恢复数据库失败: " + restored.error());
      return {};
    }
    // A damaged backup would only spread the damage.
    if (auto r = set_aside(bak, seconds); !r) return std::unexpected(r.error());
  }
  log::warn("未发现可用的 .bak 备份，隔离损坏文件并重建数据库");
  auto moved = set_aside(db, seconds);
  if (!moved) return std::unexpected(moved.error());
  return {};
}

}  // namespace

CachedStatement::~CachedStatement() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  owner_->put_back(std::move(sql_), stmt_);
}

Connection::~Connection() {
  for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
  sqlite3_close_v2(handle_);
}

std::expected<CachedStatement, std::string> Connection::cached(std::string_view sql) {
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (it->first == sql) {
      sqlite3_stmt* stmt = it->second;
      idle_.erase(it);
      return CachedStatement(this, std::string(sql), stmt);
    }
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(sql::errmsg(handle_));
  }
  return CachedStatement(this, std::string(sql), stmt);
}

void Connection::put_back(std::string sql, sqlite3_stmt* stmt) {
  if (idle_.size() >= kCacheSize) {
    sqlite3_finalize(idle_.front().second);
    idle_.erase(idle_.begin());
  }
  idle_.emplace_back(std::move(sql), stmt);
}

std::expected<std::shared_ptr<Database>, std::string> Database::open_file(const fs::path& file,
                                                                          const DatabaseOptions& options) {
  // Created here rather than by SQLite so it starts private; its log and shared-memory files
  // take the database file's mode.
  if (!metadata_readable(file)) (void)files::create_private_file(file);
  sql::Handle handle;
  if (sqlite3_open_v2(file.c_str(), handle.out(), kOpenFlags, nullptr) != SQLITE_OK)
    return std::unexpected("打开 SQLite 数据库失败: " + sql::errmsg(handle.get()));
  sqlite3_extended_result_codes(handle.get(), 1);
  sqlite3_busy_timeout(handle.get(), static_cast<int>(options.busy_timeout.count()));
  if (auto e = sql::exec_batch(handle.get(), kSettingsBatch))
    return std::unexpected("配置 SQLite PRAGMA 失败: " + *e);
  if (auto e = sql::exec_batch(handle.get(), kSchemaBatch))
    return std::unexpected("初始化数据表与 Trigger 失败: " + *e);
  return std::shared_ptr<Database>(new Database(file, handle.release()));
}

std::expected<void, std::string> Database::backup_to(const fs::path& dest) {
  std::error_code ec;
  if (fs::equivalent(dest, path_, ec)) return std::unexpected("目标就是正在使用的数据库文件");
  return with_connection([&](sqlite3* conn) { return copy_database(conn, dest); });
}

void Database::set_moved_to(std::optional<fs::path> folder) {
  std::lock_guard lock(moved_mutex_);
  moved_to_ = std::move(folder);
}

std::optional<fs::path> Database::moved_to() const {
  std::lock_guard lock(moved_mutex_);
  return moved_to_;
}

fs::path database_file(const fs::path& data_dir) { return data_dir / "melvo.db"; }

fs::path backup_file(const fs::path& db) { return with_suffix(db, ".bak"); }

std::expected<std::shared_ptr<Database>, std::string> open_database(const fs::path& data_dir) {
  return open_database(data_dir, DatabaseOptions{});
}

std::expected<std::shared_ptr<Database>, std::string> open_database(const fs::path& data_dir,
                                                                    const DatabaseOptions& options) {
  auto db = database_file(data_dir);
  auto bak = backup_file(db);
  remove_stale_copies(data_dir);
  if (auto why = unusable_file(db)) {
    // Set aside like a damaged file, then healed from the backup when there is a sound one.
    log::error("检测到 SQLite 数据库损坏，启动 .bak 自愈恢复流程...");
    auto seconds = options.unix_seconds ? options.unix_seconds() : system_unix_seconds();
    if (auto r = set_aside_unusable(db, "数据库文件", *why, seconds); !r)
      return std::unexpected(r.error());
    if (auto healed = heal(db, bak, options); !healed) return std::unexpected(healed.error());
  } else if (metadata_readable(db)) {
    auto check = check_integrity(db, options);
    switch (check.health) {
      case Health::unavailable:
        return std::unexpected("检查 SQLite 数据库完整性失败: " + check.error);
      case Health::sound:
        if (auto copied = copy_database(check.conn.get(), bak); copied)
          log::info("SQLite 数据库完整性检查通过，已更新 .bak 备份");
        else
          log::warn("自动生成数据库 .bak 备份失败: " + copied.error());
        break;
      case Health::damaged:
        log::error("检测到 SQLite 数据库损坏，启动 .bak 自愈恢复流程...");
        if (auto healed = heal(db, bak, options); !healed) return std::unexpected(healed.error());
        break;
    }
  }
  std::error_code ec;
  create_private_dirs(db.parent_path(), ec);
  auto opened = Database::open_file(db, options);
  if (!opened) return opened;
  log::info("SQLite 数据库初始化成功 (WAL 模式 + 200 条历史 Trigger 就绪)");
  return opened;
}

}  // namespace melvo::storage
