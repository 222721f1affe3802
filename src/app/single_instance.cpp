#include "app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include "storage/folder_lock.h"

namespace melvo::app {

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// The folder must be ours, a real folder and closed to others, or a peer could plant a socket.
std::expected<void, std::string> check_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text("single instance: stat"));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected("single instance: " + dir.string() + " is not a folder");
  if (st.st_uid != ::getuid())
    return std::unexpected("single instance: " + dir.string() + " belongs to another user");
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(errno_text("single instance: chmod"));
  return {};
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return true;
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// FNV-1a of the folder's path, for a socket name in the shared runtime folder.
std::string path_tag(const std::filesystem::path& p) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : p.native()) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(h >> shift) & 15];
  return out;
}

int bind_listener(const std::filesystem::path& path) {
  sockaddr_un addr{};
  if (!fill_address(path, addr)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // The folder's lock is ours, so a socket file left there is stale.
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  ::chmod(path.c_str(), 0600);
  return fd;
}

// One hand-over attempt at `path`: true when a process of this user there answered.
bool ask_to_show(const std::filesystem::path& path) {
  sockaddr_un addr{};
  if (!fill_address(path, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && same_user(fd);
  if (ok) {
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    char reply[4] = {};
    ok = ::write(fd, "show\n", 5) == 5 && ::read(fd, reply, sizeof reply) > 0;
  }
  ::close(fd);
  return ok;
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
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(errno_text("single instance: mkdir"));
  if (auto ok = check_private_dir(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

std::vector<std::filesystem::path> SingleInstance::socket_paths(
    const std::filesystem::path& data_dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(data_dir, ec);
  if (ec) absolute = data_dir;
  sockaddr_un addr{};
  if (fill_address(absolute / "melvo.sock", addr)) out.push_back(absolute / "melvo.sock");
  // A folder path too long for a socket address, or a file system without sockets.
  if (auto dir = runtime_dir())
    out.push_back(*dir / ("instance-" + path_tag(absolute.lexically_normal()) + ".sock"));
  return out;
}

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(
    const std::filesystem::path& data_dir) {
  auto lock = storage::FolderLock::try_lock(data_dir);
  if (!lock) return std::unexpected(lock.error());
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->socket_paths_ = socket_paths(data_dir);
  if (lock->state() == storage::FolderLock::State::taken) {
    self->role_ = Role::secondary;
    return self;
  }
  // Held until the process ends: the lock is what keeps a second start off the database.
  lock->keep_for_process();
  self->role_ = Role::primary;
  for (const auto& path : self->socket_paths_) {
    self->listen_fd_ = bind_listener(path);
    if (self->listen_fd_ >= 0) break;
  }
  if (self->listen_fd_ < 0)
    return std::unexpected("single instance: no socket for the hand-over could be made");
  return self;
}

SingleInstance::~SingleInstance() = default;

void SingleInstance::listen(std::function<void()> on_second_instance) {
  if (role_ != Role::primary || listen_fd_ < 0) return;
  int fd = listen_fd_;
  std::thread([fd, cb = std::move(on_second_instance)] {
    // Peers are read without blocking, each with a deadline, so one that connects and says
    // nothing (or many) never keeps another from being heard.
    struct Peer {
      int fd;
      Clock::time_point deadline;
      std::string got;
    };
    constexpr std::size_t kMaxPeers = 32;
    std::deque<Peer> peers;
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({fd, POLLIN, 0});
      for (const auto& p : peers) fds.push_back({p.fd, POLLIN, 0});
      // Woken only by a knock while nobody is being heard: an idle program does not tick here.
      int rc = ::poll(fds.data(), fds.size(), peers.empty() ? -1 : 200);
      if (rc < 0 && errno != EINTR) return;
      auto now = Clock::now();
      for (std::size_t i = peers.size(); i-- > 0;) {
        Peer& p = peers[i];
        bool done = now >= p.deadline;
        if (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) {
          char buf[16];
          ssize_t n = ::read(p.fd, buf, sizeof buf);
          if (n > 0)
            p.got.append(buf, static_cast<std::size_t>(n));
          else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            done = true;
          if (p.got.starts_with("show\n")) {
            (void)!::write(p.fd, "ok\n", 3);
            cb();
            done = true;
          } else if (p.got.size() >= 5) {
            done = true;
          }
        }
        if (done) {
          ::close(p.fd);
          peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      if (fds[0].revents & POLLIN) {
        for (;;) {
          int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (peer < 0) break;
          if (!same_user(peer)) {
            ::close(peer);
            continue;
          }
          if (peers.size() >= kMaxPeers) {  // the oldest silent one makes room
            ::close(peers.front().fd);
            peers.pop_front();
          }
          peers.push_back({peer, Clock::now() + std::chrono::seconds(2), {}});
        }
      }
    }
  }).detach();
}

bool SingleInstance::hand_over() {
  // The running instance may hold the lock but not listen yet: try for a few seconds.
  for (int attempt = 0; attempt < 50; ++attempt) {
    for (const auto& path : socket_paths_)
      if (ask_to_show(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace melvo::app
