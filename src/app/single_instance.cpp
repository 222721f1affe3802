#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>


namespace melvo::app {

namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The folder must be ours, a real folder and closed to others, or a peer could plant a socket.
std::expected<void, std::string> check_private_dir(const std::filesystem::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text("single instance: stat"));
  if (!S_ISDIR(st.st_mode)) return std::unexpected("single instance: " + dir.string() + " is not a folder");
  if (st.st_uid != ::getuid()) return std::unexpected("single instance: " + dir.string() + " belongs to another user");
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(errno_text("single instance: chmod"));
  return {};
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  auto text = path.string();
  if (text.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

std::expected<std::filesystem::path, std::string> SingleInstance::runtime_dir() {
  std::filesystem::path dir;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/') {
    dir = std::filesystem::path(xdg) / "melvo";
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path base = (tmp && tmp[0] == '/') ? tmp : "/tmp";
    dir = base / ("melvo-" + std::to_string(::getuid()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text("single instance: mkdir"));
  if (auto ok = check_private_dir(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire() {
  auto dir = runtime_dir();
  if (!dir) return std::unexpected(dir.error());
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->socket_path_ = *dir / "instance.sock";
  auto lock_path = *dir / "instance.lock";
  self->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (self->lock_fd_ < 0) return std::unexpected(errno_text("single instance: open lock"));
  if (::flock(self->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(errno_text("single instance: flock"));
    self->role_ = Role::secondary;
    return self;
  }
  self->role_ = Role::primary;
  // The lock is ours, so any socket file left is stale.
  ::unlink(self->socket_path_.c_str());
  sockaddr_un addr{};
  if (!fill_address(self->socket_path_, addr)) return std::unexpected("single instance: socket path too long");
  self->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (self->listen_fd_ < 0) return std::unexpected(errno_text("single instance: socket"));
  if (::bind(self->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(errno_text("single instance: bind"));
  ::chmod(self->socket_path_.c_str(), 0600);
  if (::listen(self->listen_fd_, 8) != 0) return std::unexpected(errno_text("single instance: listen"));
  return self;
}

SingleInstance::~SingleInstance() {
  // The listener thread may still use listen_fd_; the process is ending, so leave it open.
  if (role_ == Role::secondary && lock_fd_ >= 0) ::close(lock_fd_);
}

void SingleInstance::listen(std::function<void()> on_second_instance) {
  if (role_ != Role::primary || listen_fd_ < 0) return;
  int fd = listen_fd_;
  std::thread([fd, cb = std::move(on_second_instance)] {
    for (;;) {
      int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      bool same_user = ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                       cred.uid == ::getuid();
      char msg[16] = {};
      timeval tv{2, 0};
      ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ssize_t n = same_user ? ::read(peer, msg, sizeof msg - 1) : -1;
      if (n > 0 && std::strncmp(msg, "show\n", 5) == 0) {
        (void)!::write(peer, "ok\n", 3);
        cb();
      }
      ::close(peer);
    }
  }).detach();
}

bool SingleInstance::hand_over() {
  sockaddr_un addr{};
  if (!fill_address(socket_path_, addr)) return false;
  // The running instance may hold the lock but not listen yet: try for a few seconds.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      bool ok = ::write(fd, "show\n", 5) == 5;
      char reply[4] = {};
      timeval tv{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ok = ok && ::read(fd, reply, sizeof reply) > 0;
      ::close(fd);
      return ok;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace melvo::app
