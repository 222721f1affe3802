/*
 * Passes settings reads and writes to the key-value store, checking the shared handle first
 * because it may be null.
 */
#include "app/window/settings_access.h"

#include "storage/settings.h"

namespace melvo::app::window {

std::optional<std::string> DatabaseSettings::get(std::string_view key) {
  // The caller cannot tell this from an unset key.
  if (!db_) return std::nullopt;
  return storage::kv_get(*db_, key);
}

std::expected<void, std::string> DatabaseSettings::set(std::string_view key,
                                                       std::string_view value) {
  if (!db_) return std::unexpected(std::string("写入配置失败: 数据库未打开"));
  return storage::kv_set(*db_, key, value);
}

}  // namespace melvo::app::window
