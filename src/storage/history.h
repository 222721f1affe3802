#pragma once
// The play history: the last 200 tracks played, newest first, in `playback_history`. The player
// writes a row per track start (upsert_history); the page lists and clears it through the
// commands. Triggers keep the table at 200 rows. Any thread; one statement under the lock each.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/database.h"

namespace melvo::storage {

struct HistoryEntry {
  std::string hash{};
  std::string name{};
  std::string singer{};
  std::optional<std::string> album_id{};
  std::optional<std::int64_t> album_audio_id{};
  std::uint32_t duration = 0;  // seconds
  std::optional<std::string> cover_url{};
  std::string played_at{};  // "YYYY-MM-DD HH:MM:SS", UTC, as SQLite's CURRENT_TIMESTAMP writes it
};

// The entry as the page receives it; keys in alphabetical order.
nlohmann::json history_entry_json(const HistoryEntry& entry);

// At most min(limit, 200) rows, newest first. Rows that do not fit HistoryEntry are left out; a
// step that fails ends the list early. Errors: kLockFailed, "查询播放历史准备失败: ",
// "查询历史执行失败: " with SQLite's text.
std::expected<std::vector<HistoryEntry>, std::string> list_history(Database& db, std::uint32_t limit);

// Deletes every row; "清空历史记录失败: " with SQLite's text on failure.
std::expected<void, std::string> clear_history(Database& db);

// Records a play: inserts the row, or on the same hash replaces its fields; `played_at` becomes
// the current time either way (the entry's own played_at is not used).
std::expected<void, std::string> upsert_history(Database& db, const HistoryEntry& entry);

}  // namespace melvo::storage
