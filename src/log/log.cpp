#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <system_error>

namespace melvo::log {

namespace {

// Set once, never released: lines may be written while the process exits.
std::atomic<RollingLog*> g_log{nullptr};
std::once_flag g_init;

const char* level_word(Level level) {
  switch (level) {
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

void append_line(const std::filesystem::path& file, const std::string& line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

std::unique_ptr<RollingLog> RollingLog::open(const std::filesystem::path& data_dir) {
  std::error_code ec;
  auto dir = data_dir / "logs";
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) return nullptr;
  ::chmod(dir.c_str(), 0700);
  std::unique_ptr<RollingLog> log(new RollingLog());
  log->dir_ = dir;
  log->current_ = dir / "melvo.log";
  log->rotated_ = dir / "melvo.1.log";
  // Clean-up: only files go; sub-folders stay, and a link is removed itself, never followed.
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    if (path == log->current_ || path == log->rotated_) continue;
    std::error_code type_ec;
    auto status = it->symlink_status(type_ec);
    if (type_ec || std::filesystem::is_directory(status)) continue;
    ::unlink(path.c_str());
  }
  return log;
}

void RollingLog::write(Level level, std::string_view message) {
  std::lock_guard guard(lock_);
  struct stat st{};
  if (::stat(current_.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) >= kRotateBytes) {
    ::unlink(rotated_.c_str());
    ::rename(current_.c_str(), rotated_.c_str());
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  if (secs < 0) secs = 0;
  std::string line;
  line.reserve(message.size() + 32);
  line += '[';
  line += std::to_string(secs);
  line += "] [";
  line += level_word(level);
  line += "] ";
  line += message;
  line += '\n';
  append_line(current_, line);
}

void start_log(const std::filesystem::path& data_dir) {
  std::call_once(g_init, [&] {
    if (auto log = RollingLog::open(data_dir)) g_log.store(log.release(), std::memory_order_release);
  });
  info("澄籁 Melvo 滚动日志系统已启动（单文件上限 5MB，最多保留 2 个文件）");
  info("澄籁 Melvo 启动初始化，数据目录: " + data_dir.string());
}

void write_log(Level level, std::string_view message) {
  if (RollingLog* log = g_log.load(std::memory_order_acquire)) log->write(level, message);
}

std::optional<std::filesystem::path> logs_dir() {
  RollingLog* log = g_log.load(std::memory_order_acquire);
  if (!log) return std::nullopt;
  return log->dir();
}

}  // namespace melvo::log
