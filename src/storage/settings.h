#pragma once
// The settings store: text keys to text values in `kv_settings`. Every room reads and writes its
// settings here; none of these log anything. Each call holds the connection's lock for one
// statement. Any thread.
//
// Keys in use: theme, close_behavior, audio_device_id, fade_enabled, audio_quality,
// global_shortcuts, window_bounds, user_token*, user_id, user_nickname, user_pic, user_t1*,
// last_auto_vip_day, dfid, guid, device_mac. The starred ones are protected: use the
// *_protected calls for them.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/database.h"

namespace melvo::storage {

// The value, or nothing when there is no row or the read fails in any way.
std::optional<std::string> kv_get(Database& db, std::string_view key);
// Inserts or replaces; "写入配置失败: " + SQLite's text on failure.
std::expected<void, std::string> kv_set(Database& db, std::string_view key, std::string_view value);
// Deleting an absent key succeeds; "删除配置失败: " + SQLite's text on failure. Also forgets a
// value kept for this run only (see kv_set_protected).
std::expected<void, std::string> kv_delete(Database& db, std::string_view key);

// For `user_token` and `user_t1`: the value is stored as standard Base64 of the protector's blob.
// When protecting fails the value is not stored in the clear: it is kept in memory for this run
// only (any older stored value is deleted) and a warning without the value is logged.
std::expected<void, std::string> kv_set_protected(Database& db, std::string_view key, std::string_view value);
// Reads a protected value; a stored text that is not Base64 or does not unprotect is answered as
// it is, so a value written in the clear is still read.
std::optional<std::string> kv_get_protected(Database& db, std::string_view key);

// The protector the *_protected calls use; without one set, the system protector (key in the
// Secret Service or the user's config folder) is made on first use.
void set_secret_protector(Database& db, std::shared_ptr<SecretProtector> protector);

}  // namespace melvo::storage
