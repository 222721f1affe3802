#pragma once
// The database: one SQLite file, `melvo.db` in the data folder, and the one connection the whole
// process uses, behind one lock.
//
// open_database prepares the file at start-up, on the main thread, before any other thread uses
// it: an integrity check that either refreshes `melvo.db.bak` or heals the file from it (or sets a
// damaged file aside), then the connection, its settings and the schema. Afterwards every room
// reaches the connection only through with_connection, holding the lock for one statement or one
// short operation and never across a wait or a network call. SQLite's own mutex is off: this lock
// is the only serialisation.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace melvo::storage {

class SecretProtector;

// What an operation reports when the connection's lock cannot be used.
inline constexpr std::string_view kLockFailed = "数据库锁获取失败";

class Connection;

// A statement taken from the connection's cache. While it lives it is the caller's alone; when it
// ends the statement is reset, its bindings are cleared and it goes back to the cache. It must
// not outlive the with_connection call that took it.
class CachedStatement {
 public:
  CachedStatement(Connection* owner, std::string sql, sqlite3_stmt* stmt)
      : owner_(owner), sql_(std::move(sql)), stmt_(stmt) {}
  CachedStatement(CachedStatement&& other) noexcept
      : owner_(other.owner_), sql_(std::move(other.sql_)), stmt_(std::exchange(other.stmt_, nullptr)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement();
  sqlite3_stmt* get() const { return stmt_; }

 private:
  Connection* owner_;
  std::string sql_;
  sqlite3_stmt* stmt_;
};

// The connection as the lock holder sees it: the raw handle and a cache of prepared statements
// (room for 16; the least recently used one is finalised first). Only valid inside
// Database::with_connection.
class Connection {
 public:
  static constexpr std::size_t kCacheSize = 16;

  explicit Connection(sqlite3* handle) : handle_(handle) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const { return handle_; }
  // Prepares `sql` once and hands the same statement out again on later calls; the error is
  // SQLite's text.
  std::expected<CachedStatement, std::string> cached(std::string_view sql);

 private:
  friend class CachedStatement;
  void put_back(std::string sql, sqlite3_stmt* stmt);

  sqlite3* handle_;
  // Statements not in use, most recently used last.
  std::vector<std::pair<std::string, sqlite3_stmt*>> idle_;
};

// Beside the connection, what the settings store keeps for the protected values: the protector
// (made on first use when none was set) and the values that could not be protected, kept in
// memory for this run only. Guarded by `mutex`, never held together with the connection's lock.
struct SecretCells {
  std::mutex mutex;
  std::shared_ptr<SecretProtector> protector;
  std::map<std::string, std::string, std::less<>> run_only;
  bool warned = false;  // the protector failed once already this run: said once is enough
};

struct DatabaseOptions {
  // How long a statement waits for another connection's lock before it gives up.
  std::chrono::milliseconds busy_timeout{5000};
  // Unix seconds for the names of set-aside files; the system clock when empty.
  std::function<std::int64_t()> unix_seconds;
};

namespace detail {
template <class T>
struct is_expected : std::false_type {};
template <class T>
struct is_expected<std::expected<T, std::string>> : std::true_type {};

template <class F>
struct connection_call {
  using arg = std::conditional_t<std::is_invocable_v<F, sqlite3*>, sqlite3*, Connection&>;
  using result = std::invoke_result_t<F, arg>;
  // An operation that already answers with expected<T, string> keeps its own type.
  using type = std::conditional_t<is_expected<result>::value, result, std::expected<result, std::string>>;
};
}  // namespace detail

class Database {
 public:
  // Opens `file` and gives the connection its settings and the schema; no check, backup or
  // healing (that is open_database's job). Creates the file (mode 0600) when it is missing.
  static std::expected<std::shared_ptr<Database>, std::string> open_file(
      const std::filesystem::path& file, const DatabaseOptions& options = {});

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() = default;

  const std::filesystem::path& path() const { return path_; }

  // Runs `f` with the lock held and hands it the connection, as `sqlite3*` or as `Connection&`
  // (for the statement cache), whichever `f` takes. Answers `f`'s result as expected<T, string>
  // (an `f` that already answers so keeps its type), or kLockFailed when the lock cannot be used:
  // a holder that left by an exception abandoned it. `f` must not wait, post or call out.
  template <class F>
  typename detail::connection_call<F>::type with_connection(F&& f);

  // Copies the live database with SQLite's online backup into `dest` + ".tmp" under the lock
  // (so rows still in the write-ahead log are in the copy and no writer meets a half-done copy),
  // then renames it over `dest`. `dest` ends up a self-contained file (mode 0600, no log beside it).
  std::expected<void, std::string> backup_to(const std::filesystem::path& dest);

  SecretCells& secret_cells() { return secrets_; }

  // The folder the data was moved to during this run (set_storage_dir), if any: the quit path
  // copies the database there once more, so what the run wrote after the move goes along.
  void set_moved_to(std::optional<std::filesystem::path> folder);
  std::optional<std::filesystem::path> moved_to() const;

 private:
  Database(std::filesystem::path path, sqlite3* handle) : path_(std::move(path)), conn_(handle) {}

  // Marks the lock abandoned when the holder leaves by an exception.
  struct AbandonGuard {
    bool& abandoned;
    int exceptions = std::uncaught_exceptions();
    ~AbandonGuard() {
      if (std::uncaught_exceptions() > exceptions) abandoned = true;
    }
  };

  const std::filesystem::path path_;

  // Guarded by mutex_: the connection with its statement cache, and the abandoned flag.
  std::mutex mutex_;
  Connection conn_;
  bool abandoned_ = false;

  SecretCells secrets_;

  mutable std::mutex moved_mutex_;  // guards moved_to_
  std::optional<std::filesystem::path> moved_to_;
};

template <class F>
typename detail::connection_call<F>::type Database::with_connection(F&& f) {
  using Call = detail::connection_call<F>;
  using Out = typename Call::type;
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error&) {
    return Out(std::unexpect, std::string(kLockFailed));
  }
  if (abandoned_) return Out(std::unexpect, std::string(kLockFailed));
  AbandonGuard guard{abandoned_};
  auto call = [&]() -> decltype(auto) {
    if constexpr (std::is_invocable_v<F, sqlite3*>) return std::forward<F>(f)(conn_.handle());
    else return std::forward<F>(f)(conn_);
  };
  if constexpr (std::is_void_v<typename Call::result>) {
    call();
    return Out{};
  } else {
    return Out(call());
  }
}

// The start-up step: `melvo.db` in `data_dir` is checked, backed up or healed, opened and given
// its schema. The error text is the failed step's text; start-up ends the program with it.
// A file that SQLite reports busy, locked or unreadable is not damage: then nothing is touched
// and the answer is an error.
std::expected<std::shared_ptr<Database>, std::string> open_database(const std::filesystem::path& data_dir);
std::expected<std::shared_ptr<Database>, std::string> open_database(const std::filesystem::path& data_dir,
                                                                    const DatabaseOptions& options);

// The file names beside the database.
std::filesystem::path database_file(const std::filesystem::path& data_dir);  // data_dir/melvo.db
std::filesystem::path backup_file(const std::filesystem::path& db);          // <db>.bak

}  // namespace melvo::storage
