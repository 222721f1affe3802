/*
 * Reads, clears and records rows of playback_history, running each operation as a callback through
 * the database's with_connection. Listing steps through a capped SELECT and turns each row into an
 * entry or drops it, checking column types itself instead of letting SQLite convert them.
 * Recording is a single upsert keyed on the hash, with its statement taken from the connection's
 * cache, while listing and clearing prepare theirs on every call.
 */
#include "storage/history.h"

#include <algorithm>
#include <limits>

#include "storage/sqlite_support.h"

namespace melvo::storage {

namespace {

constexpr std::uint32_t kHistoryCap = 200;

// read_row addresses these columns by position, 0 for hash up to 7 for played_at, so a change of
// order here must be made there too.
constexpr std::string_view kSelect =
    "SELECT hash, name, singer, album_id, album_audio_id, duration, cover_url, played_at "
    "FROM playback_history ORDER BY played_at DESC LIMIT ?1";

// Numbered parameters let the insert and the update share one set of bindings. ON CONFLICT(hash)
// needs a unique constraint on that column; without one SQLite refuses to prepare the statement.
constexpr std::string_view kUpsert =
    "INSERT INTO playback_history "
    "(hash, name, singer, album_id, album_audio_id, duration, cover_url, played_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, CURRENT_TIMESTAMP) "
    "ON CONFLICT(hash) DO UPDATE SET name = ?2, singer = ?3, album_id = ?4, album_audio_id = ?5, "
    "duration = ?6, cover_url = ?7, played_at = CURRENT_TIMESTAMP";

// NULL stays empty; anything but text or NULL breaks the row.
bool read_optional_text(sqlite3_stmt* st, int i, std::optional<std::string>& out) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return true;
  out = sql::column_text(st, i);
  return out.has_value();
}

std::optional<HistoryEntry> read_row(sqlite3_stmt* st) {
  HistoryEntry e;
  auto hash = sql::column_text(st, 0);
  auto name = sql::column_text(st, 1);
  auto singer = sql::column_text(st, 2);
  auto played_at = sql::column_text(st, 7);
  if (!hash || !name || !singer || !played_at) return std::nullopt;
  e.hash = std::move(*hash);
  e.name = std::move(*name);
  e.singer = std::move(*singer);
  e.played_at = std::move(*played_at);
  if (!read_optional_text(st, 3, e.album_id) || !read_optional_text(st, 6, e.cover_url)) return std::nullopt;
  // The type is tested before the value is read, because sqlite3_column_int64 would turn text such
  // as "abc" into 0 without an error.
  switch (sqlite3_column_type(st, 4)) {
    case SQLITE_NULL: break;
    case SQLITE_INTEGER: e.album_audio_id = sqlite3_column_int64(st, 4); break;
    default: return std::nullopt;
  }
  if (sqlite3_column_type(st, 5) != SQLITE_INTEGER) return std::nullopt;
  std::int64_t duration = sqlite3_column_int64(st, 5);
  // Checked before narrowing: 4294967296 would otherwise wrap to a duration of 0.
  if (duration < 0 || duration > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  e.duration = static_cast<std::uint32_t>(duration);
  return e;
}

// An absent value becomes JSON null, so its key is still there for the page.
nlohmann::json optional_json(const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

}  // namespace

nlohmann::json history_entry_json(const HistoryEntry& e) {
  return nlohmann::json{
      {"hash", e.hash},
      {"name", e.name},
      {"singer", e.singer},
      {"album_id", optional_json(e.album_id)},
      {"album_audio_id", optional_json(e.album_audio_id)},
      {"duration", e.duration},
      {"cover_url", optional_json(e.cover_url)},
      {"played_at", e.played_at},
  };
}

std::expected<std::vector<HistoryEntry>, std::string> list_history(Database& db, std::uint32_t limit) {
  return db.with_connection([&](sqlite3* conn) -> std::expected<std::vector<HistoryEntry>, std::string> {
    sql::Statement st;
    if (st.prepare(conn, kSelect) != SQLITE_OK)
      return std::unexpected("查询播放历史准备失败: " + sql::errmsg(conn));
    // A limit of 500 binds 200, one of 50 binds 50, and 0 gives an empty list.
    if (sqlite3_bind_int64(st.get(), 1, std::min(limit, kHistoryCap)) != SQLITE_OK)
      return std::unexpected("查询历史执行失败: " + sql::errmsg(conn));
    std::vector<HistoryEntry> rows;
    while (sqlite3_step(st.get()) == SQLITE_ROW) {
      if (auto row = read_row(st.get())) rows.push_back(std::move(*row));
    }
    return rows;
  });
}

std::expected<void, std::string> clear_history(Database& db) {
  return db.with_connection([&](sqlite3* conn) -> std::expected<void, std::string> {
    sql::Statement st;
    // A DELETE yields no rows, so success is SQLITE_DONE on the first step.
    if (st.prepare(conn, "DELETE FROM playback_history") != SQLITE_OK || sqlite3_step(st.get()) != SQLITE_DONE)
      return std::unexpected("清空历史记录失败: " + sql::errmsg(conn));
    return {};
  });
}

std::expected<void, std::string> upsert_history(Database& db, const HistoryEntry& e) {
  return db.with_connection([&](Connection& conn) -> std::expected<void, std::string> {
    auto st = conn.cached(kUpsert);
    if (!st) return std::unexpected(st.error());
    sqlite3_stmt* s = st->get();
    // The chain stops at the first call that fails, so the message read below belongs to that
    // call. Parameter numbers follow kUpsert, which has none for played_at.
    if (sql::bind_text(s, 1, e.hash) != SQLITE_OK || sql::bind_text(s, 2, e.name) != SQLITE_OK ||
        sql::bind_text(s, 3, e.singer) != SQLITE_OK || sql::bind_optional_text(s, 4, e.album_id) != SQLITE_OK ||
        sql::bind_optional_int64(s, 5, e.album_audio_id) != SQLITE_OK ||
        sqlite3_bind_int64(s, 6, e.duration) != SQLITE_OK ||
        sql::bind_optional_text(s, 7, e.cover_url) != SQLITE_OK || sqlite3_step(s) != SQLITE_DONE)
      return std::unexpected(sql::errmsg(conn.handle()));
    return {};
  });
}

}  // namespace melvo::storage
