#include "log/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <system_error>

#include "util/text.h"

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
  std::filesystem::create_directories(data_dir, ec);
  auto dir = data_dir / "logs";
  // A new folder is private from the start; one that is there already keeps its mode, since it
  // may be the user's own (a data folder chosen by hand can hold a `logs` of its own).
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return nullptr;
  // Opened without following a link: a `logs` that points elsewhere is not ours to write into or
  // clean, and the log stays off for the run.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return nullptr;
  std::unique_ptr<RollingLog> log(new RollingLog());
  log->dir_ = dir;
  log->current_ = dir / "melvo.log";
  log->rotated_ = dir / "melvo.1.log";
  remove_stale_logs(dir_fd);
  return log;
}

void RollingLog::remove_stale_logs(int dir_fd) {
  // Only files of ours go: older log names (melvo.2.log, melvo-old.log, ...) that are plain
  // files. Anything else in the folder was put there by someone else and stays.
  DIR* listing = ::fdopendir(dir_fd);
  if (!listing) {
    ::close(dir_fd);
    return;
  }
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name == "melvo.log" || name == "melvo.1.log") continue;
    if (!is_stale_log_name(name)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    ::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(listing);
}

bool is_stale_log_name(std::string_view name) {
  return name.size() > 9 && name.starts_with("melvo") && name.ends_with(".log");
}

std::string log_text(std::string_view message) {
  // Outside values reach the log inside messages (track names, error texts): one line stays one
  // line, and a huge value cannot fill the file.
  std::string_view head = message;
  bool cut = false;
  if (head.size() > kMaxMessageBytes) {
    std::size_t n = kMaxMessageBytes;
    while (n > 0 && (static_cast<unsigned char>(head[n]) & 0xC0) == 0x80) --n;
    head = head.substr(0, n);
    cut = true;
  }
  std::string out;
  out.reserve(head.size() + 16);
  for (char ch : util::lossy_utf8(head)) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (out.size() > kMaxMessageBytes) return util::excerpt(out, kMaxMessageBytes);
  if (cut) out += "…";
  return out;
}

void RollingLog::write(Level level, std::string_view message) {
  std::lock_guard guard(lock_);
  struct stat st{};
  if (::lstat(current_.c_str(), &st) == 0 &&
      static_cast<std::uintmax_t>(st.st_size) >= kRotateBytes) {
    ::unlink(rotated_.c_str());
    ::rename(current_.c_str(), rotated_.c_str());
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  if (secs < 0) secs = 0;
  std::string line;
  line.reserve(std::min(message.size(), kMaxMessageBytes) + 48);
  line += '[';
  line += std::to_string(secs);
  line += "] [";
  line += level_word(level);
  line += "] ";
  line += log_text(message);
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
