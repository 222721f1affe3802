#pragma once
// The rolling log: melvo.log and melvo.1.log in the data folder's `logs`. Any thread may write; a
// line that cannot be written is dropped, and nothing here ever fails towards the caller.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace melvo::log {

enum class Level { info, warn, error };

inline constexpr std::uintmax_t kRotateBytes = 5'242'880;
// A message longer than this is cut (with "…") before it is written.
inline constexpr std::size_t kMaxMessageBytes = 4096;

// The message as one log line holds it: invalid UTF-8 replaced, control characters written as
// \n, \r, \t or \xNN, at most kMaxMessageBytes.
std::string log_text(std::string_view message);

// Names the start-up clean-up removes: melvo*.log (older rotations), never the two live files.
bool is_stale_log_name(std::string_view name);

// One log folder with its current and rotated file. The program has one, started by start_log;
// tests make their own.
class RollingLog {
 public:
  // Creates `logs` in the data folder (0700) and removes older log files of ours from it; nothing
  // when the folder cannot be made or `logs` is a link.
  static std::unique_ptr<RollingLog> open(const std::filesystem::path& data_dir);

  void write(Level level, std::string_view message);
  const std::filesystem::path& dir() const { return dir_; }

 private:
  RollingLog() = default;
  static void remove_stale_logs(int dir_fd);  // takes the descriptor
  std::filesystem::path dir_, current_, rotated_;
  std::mutex lock_;
};

// Creates `logs` in the data folder, removes every other file from it, turns the log on and writes
// the two start-up lines. Called once by start-up; later calls change nothing.
void start_log(const std::filesystem::path& data_dir);

void write_log(Level level, std::string_view message);
inline void info(std::string_view m) { write_log(Level::info, m); }
inline void warn(std::string_view m) { write_log(Level::warn, m); }
inline void error(std::string_view m) { write_log(Level::error, m); }

// The logs folder once the log is on.
std::optional<std::filesystem::path> logs_dir();

}  // namespace melvo::log
