#pragma once
// The playback snapshot: the one row (id 1) of `playback_snapshot`, written by the player's
// snapshot save and read back by the start-up task, so the player needs no SQL of its own.
// Values are stored and answered as they are; clamping and mapping are the player's business.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "storage/database.h"

namespace melvo::storage {

struct SnapshotRow {
  std::optional<std::string> current_track_hash{};
  std::int64_t position_ms = 0;
  double volume = 1.0;
  std::string mode = "sequence";
  std::string queue_json = "[]";
};

// The row, nothing when there is none, or an error (lock, SQL, or a column of another type:
// current_track_hash text or NULL, position_ms integer, volume real or integer, mode and
// queue_json text).
std::expected<std::optional<SnapshotRow>, std::string> load_snapshot_row(Database& db);

// Inserts or replaces the row; updated_at becomes the current time.
std::expected<void, std::string> save_snapshot_row(Database& db, const SnapshotRow& row);

}  // namespace melvo::storage
