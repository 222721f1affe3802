#pragma once
// One end of the private socket between the host and a helper process of its own (the window,
// the tray menu): text lines both ways, on the GLib main loop. A write never blocks the loop: what
// the socket cannot take yet waits in a queue and goes out when it can.
//
// The socket has no name: it is one of a pair made for one child, handed to that child alone, and
// closed on exec everywhere else. The host still checks who writes: with expect_peer(), every
// byte read must come from that process, running as our user (the kernel says so with each read,
// SO_PASSCRED); anything else closes the channel.
//
// Main thread only (the default main context).
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace melvo::platform::window_link {

class LineChannel {
 public:
  // Takes `fd`, a connected stream socket, and makes it non-blocking and close-on-exec.
  explicit LineChannel(int fd);
  ~LineChannel();  // stops watching and closes the socket
  LineChannel(const LineChannel&) = delete;
  LineChannel& operator=(const LineChannel&) = delete;

  // From now on only process `pid` of our own user may write to this end. The socket must have
  // been given SO_PASSCRED before that process could write (see make_socket_pair()).
  void expect_peer(pid_t pid);

  // Waits at most `bound` for one line; nothing on time-out, at the end of the stream, or when
  // someone else wrote. Before start(), later lines stay for start(). After it, for a caller that
  // must have an answer before it goes on (also from within this channel's handler): the lines it
  // returns are the caller's to handle and are not delivered again.
  std::optional<std::string> read_line(std::chrono::milliseconds bound);

  // Delivers every line, in order, on the main loop; `closed` runs once, at the end of the stream,
  // on an error or a refused writer, after which nothing more is delivered. Either handler may
  // destroy the channel.
  void start(std::function<void(std::string line)> on_line, std::function<void()> closed);

  // Queues `line` and a newline. After the channel closed it is dropped.
  void send(std::string_view line);
  bool is_open() const { return open_; }
  // Blocks until the queue is written or `bound` has passed: the last words before the end.
  void flush(std::chrono::milliseconds bound);

 private:
  // Reads what is there (once: one read only); false at the end, on an error or a refused writer.
  bool read_some(bool once);
  void deliver();
  bool write_some();
  void fail();
  void watch_output();

  int fd_;
  std::optional<pid_t> peer_;
  bool open_ = true;
  bool started_ = false;
  std::string in_;
  std::string out_;
  unsigned in_watch_ = 0;
  unsigned out_watch_ = 0;
  unsigned closing_ = 0;  // the idle that reports a failed write
  unsigned early_ = 0;    // the idle that delivers lines read before start()
  std::function<void(std::string)> on_line_;
  std::function<void()> closed_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A connected pair of stream sockets, close-on-exec; the first end (the host's) reports who writes
// to it. Returns false when the system refuses.
bool make_socket_pair(int fds[2]);

// In a helper process: the socket its parent gave it as `fd`, after checking that `fd` is a stream
// socket whose other end was made by the parent, of our own user. Made close-on-exec, so nothing
// the helper starts inherits it. An error text otherwise.
std::optional<std::string> check_parent_socket(int fd);

}  // namespace melvo::platform::window_link
