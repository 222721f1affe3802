/*
 * Reads and writes the single playback snapshot row, each call running one statement inside
 * with_connection. Loading checks the stored type of each column before taking its value and gives
 * a whole row or an error, never a half-filled one. Saving binds the five fields and lets the
 * upsert decide between insert and update.
 */
#include "storage/snapshot.h"

#include "storage/sqlite_support.h"

namespace melvo::storage {

namespace {

// The loader reads these columns by position, 0 to 4, so a change of order here has to be made
// there too.
constexpr std::string_view kSelect =
    "SELECT current_track_hash, position_ms, volume, mode, queue_json FROM playback_snapshot WHERE id = 1";

// The constant id sends every save after the first into the conflict branch, which overwrites the
// row and reuses the same five parameters.
constexpr std::string_view kUpsert =
    "INSERT INTO playback_snapshot (id, current_track_hash, position_ms, volume, mode, queue_json, updated_at) "
    "VALUES (1, ?1, ?2, ?3, ?4, ?5, CURRENT_TIMESTAMP) "
    "ON CONFLICT(id) DO UPDATE SET current_track_hash = ?1, position_ms = ?2, volume = ?3, mode = ?4, "
    "queue_json = ?5, updated_at = CURRENT_TIMESTAMP";

}  // namespace

std::expected<std::optional<SnapshotRow>, std::string> load_snapshot_row(Database& db) {
  using Out = std::expected<std::optional<SnapshotRow>, std::string>;
  return db.with_connection([&](sqlite3* conn) -> Out {
    sql::Statement st;
    if (st.prepare(conn, kSelect) != SQLITE_OK) return std::unexpected(sql::errmsg(conn));
    int rc = sqlite3_step(st.get());
    // Finishing without a row is a success with an empty optional, as on a first start, and not an
    // error.
    if (rc == SQLITE_DONE) return std::optional<SnapshotRow>{};
    if (rc != SQLITE_ROW) return std::unexpected(sql::errmsg(conn));
    sqlite3_stmt* s = st.get();
    SnapshotRow row;
    if (sqlite3_column_type(s, 0) != SQLITE_NULL) {
      row.current_track_hash = sql::column_text(s, 0);
      if (!row.current_track_hash) return std::unexpected("playback_snapshot.current_track_hash is not text");
    }
    // Tested before the read because SQLite converts on request: the text 'abc' would otherwise
    // come back as position 0.
    if (sqlite3_column_type(s, 1) != SQLITE_INTEGER)
      return std::unexpected("playback_snapshot.position_ms is not an integer");
    row.position_ms = sqlite3_column_int64(s, 1);
    int volume_type = sqlite3_column_type(s, 2);
    // A whole number is accepted too, so a stored integer 1 is read as 1.0.
    if (volume_type != SQLITE_FLOAT && volume_type != SQLITE_INTEGER)
      return std::unexpected("playback_snapshot.volume is not a number");
    row.volume = sqlite3_column_double(s, 2);
    auto mode = sql::column_text(s, 3);
    auto queue = sql::column_text(s, 4);
    if (!mode || !queue) return std::unexpected("playback_snapshot.mode or queue_json is not text");
    row.mode = std::move(*mode);
    row.queue_json = std::move(*queue);
    return std::optional<SnapshotRow>{std::move(row)};
  });
}

std::expected<void, std::string> save_snapshot_row(Database& db, const SnapshotRow& row) {
  return db.with_connection([&](Connection& conn) -> std::expected<void, std::string> {
    auto st = conn.cached(kUpsert);
    if (!st) return std::unexpected(st.error());
    sqlite3_stmt* s = st->get();
    // The chain stops at the first failure, so the step runs only once all five values are bound.
    if (sql::bind_optional_text(s, 1, row.current_track_hash) != SQLITE_OK ||
        sqlite3_bind_int64(s, 2, row.position_ms) != SQLITE_OK || sqlite3_bind_double(s, 3, row.volume) != SQLITE_OK ||
        sql::bind_text(s, 4, row.mode) != SQLITE_OK || sql::bind_text(s, 5, row.queue_json) != SQLITE_OK ||
        sqlite3_step(s) != SQLITE_DONE)
      return std::unexpected(sql::errmsg(conn.handle()));
    return {};
  });
}

}  // namespace melvo::storage
