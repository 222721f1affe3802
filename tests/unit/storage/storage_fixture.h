#pragma once
// Helpers for the store's tests: a log switched on in a folder of its own for the whole test
// program, a reader of the lines written since a mark, and raw SQLite access to check files.
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "support/temp_dir.h"

namespace melvo::storage::testing {

// The log can be started once per process; this keeps its folder alive until the end.
inline const std::filesystem::path& log_dir() {
  static test::TempDir* dir = [] {
    auto* d = new test::TempDir();
    log::start_log(d->path());
    return d;
  }();
  static std::filesystem::path logs = dir->path() / "logs";
  return logs;
}

// Lines written after construction, as "LEVEL message" (the time stamp dropped).
class LogCapture {
 public:
  LogCapture() : start_(size()) {}
  std::vector<std::string> lines() const {
    std::string text = test::read_file(log_dir() / "melvo.log").substr(start_);
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? text.size() : nl + 1;
      // "[secs] [LEVEL] message"
      auto close1 = line.find("] [");
      auto close2 = line.find("] ", close1 == std::string::npos ? 0 : close1 + 3);
      if (close1 == std::string::npos || close2 == std::string::npos) {
        out.push_back(line);
        continue;
      }
      out.push_back(line.substr(close1 + 3, close2 - close1 - 3) + " " + line.substr(close2 + 2));
    }
    return out;
  }
  std::string text() const { return test::read_file(log_dir() / "melvo.log").substr(start_); }

 private:
  static std::size_t size() {
    std::error_code ec;
    auto n = std::filesystem::file_size(log_dir() / "melvo.log", ec);
    return ec ? 0 : static_cast<std::size_t>(n);
  }
  std::size_t start_;
};

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A connection of the test's own, outside the store.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) ADD_FAILURE() << "open " << file;
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  sqlite3* get() const { return db_; }

  // Runs SQL; the error text, or nothing.
  std::optional<std::string> exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return std::nullopt;
    std::string text = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return text;
  }

  // Every row of a query, each column as text ("NULL" for NULL), joined by '|'.
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db_) << " in " << sql;
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) row += '|';
        const unsigned char* t = sqlite3_column_text(st, i);
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Everything the program keeps, in a stable order, for comparing two files.
inline std::vector<std::string> dump_store(const std::filesystem::path& file) {
  RawDb db(file, SQLITE_OPEN_READONLY);
  std::vector<std::string> out;
  for (const char* q : {"SELECT key, value FROM kv_settings ORDER BY key",
                        "SELECT * FROM playback_snapshot",
                        "SELECT hash, name, singer, album_id, album_audio_id, duration, cover_url, played_at "
                        "FROM playback_history ORDER BY hash"}) {
    for (auto& r : db.rows(q)) out.push_back(r);
    out.push_back("--");
  }
  return out;
}

}  // namespace melvo::storage::testing
