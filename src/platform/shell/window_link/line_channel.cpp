/*
 * Carries newline-ended text both ways over a non-blocking socket. Before start(), read_line()
 * polls the socket itself; after it, GLib sources on the main loop read into in_ and deliver()
 * hands the lines on. send() appends to out_, which write_some() drains as far as the socket takes
 * it. Once started, a broken channel ends in fail(), run from the loop, which reports the end
 * once. The sources hold a bare pointer to the channel, so the destructor removes them.
 */
#include "platform/shell/window_link/line_channel.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace melvo::platform::window_link {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// Rounds towards zero: with 0.4 ms left this gives 0, which the callers take as time up.
long long remaining_ms(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now())
      .count();
}

}  // namespace

bool make_socket_pair(int fds[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  int on = 1;
  // Makes the kernel attach the sender's credentials to what fds[0] receives. expect_peer() needs
  // that end: without credentials read_some() refuses the data.
  if (::setsockopt(fds[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  return true;
}

// An empty result means the socket passed; otherwise the text says why not.
std::optional<std::string> check_parent_socket(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
    return std::string("no socket from the host (started by hand?)");
  // For a socket pair the other end's credentials are those of the process that made the pair.
  struct ucred peer {};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
    return std::string("cannot ask who holds the host's socket");
  if (peer.pid != ::getppid() || peer.uid != ::getuid())
    return std::string("the socket does not lead to the parent process");
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::nullopt;
}

LineChannel::LineChannel(int fd) : fd_(fd) {
  ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

// deliver() and the input callback hold copies of alive_, so they can tell when a line's handler
// has destroyed the channel under them.
LineChannel::~LineChannel() {
  *alive_ = false;
  for (unsigned source : {in_watch_, out_watch_, closing_, early_})
    if (source) g_source_remove(source);
  ::close(fd_);
}

void LineChannel::expect_peer(pid_t pid) {
  peer_ = pid;
}

// True means the channel is still open, even if nothing was there to read; false means end of
// stream, an error or a wrong writer. With `once` it stops after one successful read, otherwise it
// reads until the socket is empty.
bool LineChannel::read_some(bool once) {
  char data[kReadChunk];
  for (;;) {
    iovec iov{data, sizeof data};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (peer_) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
    }
    ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    if (peer_) {
      // Each read carries its writer's credentials; the bytes of two writers never share a read.
      const ucred* who = nullptr;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
          who = reinterpret_cast<const ucred*>(CMSG_DATA(c));
      // Refused before the append, so a wrong writer's bytes do not reach in_.
      if (!who || who->pid != *peer_ || who->uid != ::getuid()) return false;
    }
    in_.append(data, static_cast<std::size_t>(n));
    if (once) return true;
  }
}

// Gives nothing both on timeout and on a closed channel. Buffered lines are looked for first, so
// they can still be taken after the end.
std::optional<std::string> LineChannel::read_line(std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (auto nl = in_.find('\n'); nl != std::string::npos) {
      std::string line = in_.substr(0, nl);
      in_.erase(0, nl + 1);
      return line;
    }
    if (!open_) return std::nullopt;
    // Worked out anew on each pass: with a bound of 500 ms and a signal after 200, the next poll
    // waits about 300, not 500.
    long long left = remaining_ms(deadline);
    if (left <= 0) return std::nullopt;
    // What was sent before the start goes out while we wait: the other side may wait for it.
    pollfd p{fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    if ((p.revents & POLLOUT) && !write_some()) open_ = false;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      std::size_t before = in_.size();
      // A wake-up that brings no bytes ends the channel, as a failed read does.
      if (!read_some(true) || in_.size() == before) open_ = false;
    }
  }
}

void LineChannel::start(std::function<void(std::string)> on_line, std::function<void()> closed) {
  on_line_ = std::move(on_line);
  closed_ = std::move(closed);
  started_ = true;
  if (!open_) {
    // Reported from the loop, like every other end.
    closing_ = g_idle_add(
        [](gpointer data) -> gboolean {
          auto* self = static_cast<LineChannel*>(data);
          self->closing_ = 0;
          self->fail();
          return G_SOURCE_REMOVE;
        },
        this);
    return;
  }
  in_watch_ = g_unix_fd_add(
      fd_, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](gint, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<LineChannel*>(data);
        // The end is kept in a local because deliver() stops once open_ is false: lines that came
        // just before the hang-up still reach on_line_.
        bool open = self->read_some(false);
        auto alive = self->alive_;
        self->deliver();
        if (!*alive) return G_SOURCE_REMOVE;
        if (open && self->open_) return G_SOURCE_CONTINUE;
        // Cleared first, so that fail() does not remove the source now running; the return value
        // does that.
        self->in_watch_ = 0;
        self->fail();
        return G_SOURCE_REMOVE;
      },
      this);
  // Lines that read_line() has already pulled into in_ would not wake the socket watch, so an idle
  // source delivers them.
  if (in_.find('\n') != std::string::npos)
    early_ = g_idle_add(
        [](gpointer data) -> gboolean {
          auto* self = static_cast<LineChannel*>(data);
          self->early_ = 0;
          self->deliver();
          return G_SOURCE_REMOVE;
        },
        this);
  if (!out_.empty()) watch_output();
}

void LineChannel::deliver() {
  auto alive = alive_;
  for (std::size_t nl; open_ && (nl = in_.find('\n')) != std::string::npos;) {
    std::string line = in_.substr(0, nl);
    // Taken out before the call, so in_ is consistent whatever the handler does. From "a\nb\nc" a
    // and b are delivered, and c stays for the next read.
    in_.erase(0, nl + 1);
    if (on_line_) on_line_(std::move(line));
    if (!*alive) return;
  }
}

void LineChannel::fail() {
  open_ = false;
  for (unsigned* source : {&in_watch_, &out_watch_, &early_}) {
    if (*source) g_source_remove(*source);
    *source = 0;
  }
  out_.clear();
  // Moved out and called last, as the owner may destroy the channel in it. A second fail(), from
  // an idle source still queued, finds closed_ empty and reports nothing.
  if (auto closed = std::move(closed_)) {
    closed_ = nullptr;
    closed();
  }
}

void LineChannel::send(std::string_view line) {
  if (!open_) return;
  bool idle = out_.empty();
  out_.append(line);
  out_ += '\n';
  // Earlier output is still waiting, so this line goes out behind it, in order.
  if (!idle) return;
  if (write_some()) {
    if (started_ && !out_.empty()) watch_output();
    return;
  }
  // No callback is set yet; start() finds open_ false and reports the end.
  if (!started_) {
    open_ = false;
    return;
  }
  // Reported from the loop: the caller is in the middle of something of its own.
  if (!closing_)
    closing_ = g_idle_add(
        [](gpointer data) -> gboolean {
          auto* self = static_cast<LineChannel*>(data);
          self->closing_ = 0;
          self->fail();
          return G_SOURCE_REMOVE;
        },
        this);
}

// True means drained or the socket is full for now; out_ tells which. A partial send removes just
// what went: 4 of 10 bytes sent leave 6.
bool LineChannel::write_some() {
  while (!out_.empty()) {
    // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE that could end the
    // process.
    ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    out_.erase(0, static_cast<std::size_t>(n));
  }
  return true;
}

void LineChannel::watch_output() {
  if (out_watch_ || !open_) return;
  out_watch_ = g_unix_fd_add(
      fd_, G_IO_OUT,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<LineChannel*>(data);
        if (!self->write_some()) {
          self->out_watch_ = 0;
          self->fail();
          return G_SOURCE_REMOVE;
        }
        if (!self->out_.empty()) return G_SOURCE_CONTINUE;
        self->out_watch_ = 0;
        return G_SOURCE_REMOVE;
      },
      this);
}

// Blocks the caller for about `bound` at most. What is unsent by then stays in out_, and a failed
// write is not reported from here.
void LineChannel::flush(std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (open_ && !out_.empty()) {
    if (!write_some() || out_.empty()) return;
    long long left = remaining_ms(deadline);
    if (left <= 0) return;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return;
  }
}

}  // namespace melvo::platform::window_link
