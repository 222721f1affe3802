#pragma once
// Small SQLite helpers shared by the store's files. Inside the storage room only.
#include <sqlite3.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace melvo::storage::sql {

// The connection's last error text, as SQLite words it.
inline std::string errmsg(sqlite3* db) {
  const char* m = db ? sqlite3_errmsg(db) : nullptr;
  return m ? m : "unknown SQLite error";
}

// Binds text; an empty view binds the empty text, never NULL.
inline int bind_text(sqlite3_stmt* st, int index, std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return SQLITE_TOOBIG;
  return sqlite3_bind_text(st, index, text.empty() ? "" : text.data(), static_cast<int>(text.size()),
                           SQLITE_TRANSIENT);
}

inline int bind_optional_text(sqlite3_stmt* st, int index, const std::optional<std::string>& text) {
  return text ? bind_text(st, index, *text) : sqlite3_bind_null(st, index);
}

inline int bind_optional_int64(sqlite3_stmt* st, int index, const std::optional<std::int64_t>& v) {
  return v ? sqlite3_bind_int64(st, index, *v) : sqlite3_bind_null(st, index);
}

// Column `i` of the current row when it is stored as text.
inline std::optional<std::string> column_text(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) != SQLITE_TEXT) return std::nullopt;
  const unsigned char* p = sqlite3_column_text(st, i);
  int n = sqlite3_column_bytes(st, i);
  if (!p) return std::string();
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

// A statement prepared for one use, finalised when it ends.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  int prepare(sqlite3* db, std::string_view text) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    return sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &stmt_, nullptr);
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// A connection that is closed when it ends.
class Handle {
 public:
  Handle() = default;
  explicit Handle(sqlite3* db) : db_(db) {}
  Handle(Handle&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      db_ = other.db_;
      other.db_ = nullptr;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  sqlite3* get() const { return db_; }
  sqlite3** out() {
    reset();
    return &db_;
  }
  sqlite3* release() {
    sqlite3* db = db_;
    db_ = nullptr;
    return db;
  }
  void reset() {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Runs a batch of statements; rows they return are not errors. The error is SQLite's text.
inline std::optional<std::string> exec_batch(sqlite3* db, const char* batch) {
  char* err = nullptr;
  if (sqlite3_exec(db, batch, nullptr, nullptr, &err) == SQLITE_OK) return std::nullopt;
  std::string text = err ? err : errmsg(db);
  sqlite3_free(err);
  return text;
}

}  // namespace melvo::storage::sql
