#include "storage/settings.h"

#include "log/log.h"
#include "storage/secret_protector.h"
#include "storage/sqlite_support.h"
#include "util/text.h"

namespace melvo::storage {

namespace {

constexpr std::string_view kSelect = "SELECT value FROM kv_settings WHERE key = ?1";
constexpr std::string_view kUpsert =
    "INSERT INTO kv_settings (key, value, updated_at) VALUES (?1, ?2, CURRENT_TIMESTAMP) "
    "ON CONFLICT(key) DO UPDATE SET value = ?2, updated_at = CURRENT_TIMESTAMP";
constexpr std::string_view kDelete = "DELETE FROM kv_settings WHERE key = ?1";

std::shared_ptr<SecretProtector> protector_of(Database& db) {
  auto& cells = db.secret_cells();
  std::lock_guard lock(cells.mutex);
  if (!cells.protector) cells.protector = make_system_secret_protector();
  return cells.protector;
}

std::optional<std::string> run_only_value(Database& db, std::string_view key) {
  auto& cells = db.secret_cells();
  std::lock_guard lock(cells.mutex);
  auto it = cells.run_only.find(key);
  if (it == cells.run_only.end()) return std::nullopt;
  return it->second;
}

void set_run_only(Database& db, std::string_view key, std::optional<std::string_view> value) {
  auto& cells = db.secret_cells();
  std::lock_guard lock(cells.mutex);
  auto it = cells.run_only.find(key);
  if (!value) {
    if (it != cells.run_only.end()) cells.run_only.erase(it);
  } else if (it != cells.run_only.end()) {
    it->second = std::string(*value);
  } else {
    cells.run_only.emplace(std::string(key), std::string(*value));
  }
}

// One warning per run for a protector that cannot work, without any value in it.
void warn_once(Database& db, const std::string& text) {
  auto& cells = db.secret_cells();
  {
    std::lock_guard lock(cells.mutex);
    if (cells.warned) return;
    cells.warned = true;
  }
  log::warn(text);
}

}  // namespace

std::optional<std::string> kv_get(Database& db, std::string_view key) {
  auto value = db.with_connection([&](Connection& conn) -> std::optional<std::string> {
    auto st = conn.cached(kSelect);
    if (!st) return std::nullopt;
    if (sql::bind_text(st->get(), 1, key) != SQLITE_OK) return std::nullopt;
    if (sqlite3_step(st->get()) != SQLITE_ROW) return std::nullopt;
    return sql::column_text(st->get(), 0);
  });
  if (!value) return std::nullopt;
  return *value;
}

std::expected<void, std::string> kv_set(Database& db, std::string_view key, std::string_view value) {
  return db.with_connection([&](sqlite3* conn) -> std::expected<void, std::string> {
    sql::Statement st;
    if (st.prepare(conn, kUpsert) != SQLITE_OK || sql::bind_text(st.get(), 1, key) != SQLITE_OK ||
        sql::bind_text(st.get(), 2, value) != SQLITE_OK || sqlite3_step(st.get()) != SQLITE_DONE)
      return std::unexpected("写入配置失败: " + sql::errmsg(conn));
    return {};
  });
}

std::expected<void, std::string> kv_delete(Database& db, std::string_view key) {
  set_run_only(db, key, std::nullopt);
  return db.with_connection([&](sqlite3* conn) -> std::expected<void, std::string> {
    sql::Statement st;
    if (st.prepare(conn, kDelete) != SQLITE_OK || sql::bind_text(st.get(), 1, key) != SQLITE_OK ||
        sqlite3_step(st.get()) != SQLITE_DONE)
      return std::unexpected("删除配置失败: " + sql::errmsg(conn));
    return {};
  });
}

std::expected<void, std::string> kv_set_protected(Database& db, std::string_view key, std::string_view value) {
  auto blob = protector_of(db)->protect(value);
  if (!blob) {
    // Never fall back to the clear text on disk; an older stored value must not come back
    // either, so it goes, and this run keeps the new one in memory.
    warn_once(db,
              "加密保存登录凭据失败，仅在本次运行中保留 " + std::string(key) + ": " + blob.error());
    (void)kv_delete(db, key);
    set_run_only(db, key, value);
    return {};
  }
  auto stored = kv_set(db, key, util::base64_encode(*blob));
  if (stored) set_run_only(db, key, std::nullopt);
  return stored;
}

std::optional<std::string> kv_get_protected(Database& db, std::string_view key) {
  if (auto kept = run_only_value(db, key)) return kept;
  auto stored = kv_get(db, key);
  if (!stored) return std::nullopt;
  auto blob = util::base64_decode(*stored);
  if (!blob) return stored;
  auto protector = protector_of(db);
  auto plain = protector->unprotect(*blob);
  if (plain) return *plain;
  // Without a key nothing can be told apart: the stored value stays as it is for a later run that
  // has the key, and this run goes without it rather than use the blob as if it were clear text.
  if (protector->key_unavailable()) {
    warn_once(db, "无法取得登录凭据的密钥，本次运行不读取已保存的 " + std::string(key));
    return std::nullopt;
  }
  return stored;
}

void set_secret_protector(Database& db, std::shared_ptr<SecretProtector> protector) {
  auto& cells = db.secret_cells();
  std::lock_guard lock(cells.mutex);
  cells.protector = std::move(protector);
}

}  // namespace melvo::storage
