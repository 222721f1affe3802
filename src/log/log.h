#pragma once
// The rolling log: melvo.log and melvo.1.log in the data folder's `logs`. Any thread may write; a
// line that cannot be written is dropped, and nothing here ever fails towards the caller.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace melvo::log {

enum class Level { info, warn, error };

inline constexpr std::uintmax_t kRotateBytes = 5'242'880;

// One log folder with its current and rotated file. The program has one, started by start_log;
// tests make their own.
class RollingLog {
 public:
  // Creates `logs` in the data folder and removes every file in it but the two log files;
  // nothing when the folder cannot be made.
  static std::unique_ptr<RollingLog> open(const std::filesystem::path& data_dir);

  void write(Level level, std::string_view message);
  const std::filesystem::path& dir() const { return dir_; }

 private:
  RollingLog() = default;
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
