/*
 * Keeps the header lines of each request as the client sent them, with their order, case and
 * repeats, alongside cpp-httplib's own parsing. OrderedHeaderServer runs each connection through a
 * CapturingStream that copies the bytes it hands to the library. Once the head has been read, the
 * copy is parsed into a thread-local list, which a handler on the same thread reads through
 * current_header_lines().
 */
#include "support/fake_service_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace melvo::test {

namespace {

// One list per thread, so connections served in parallel do not mix. It holds the last parsed
// request of its thread until the next one replaces it.
thread_local HeaderLines t_header_lines;

// Positive means ready, 0 a timeout and negative an error. A signal restarts the wait with the
// full timeout, so the total can be longer.
int poll_once(int sock, short events, int timeout_ms) {
  pollfd pfd{sock, events, 0};
  int n;
  do {
    n = ::poll(&pfd, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  return n;
}

// 5 s and 300000 us give 5300 ms; a rest below one millisecond is dropped.
int to_ms(time_t sec, time_t usec) {
  return static_cast<int>(sec * 1000 + usec / 1000);
}

// When the socket call fails, `ip` and `port` keep the caller's values. For a family other than
// IPv4 and IPv6, `ip` becomes empty and `port` stays.
void address_of(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  }
  ip = text;
}

// One connection: reads through a buffer (what is read past one request stays for the next) and
// keeps every byte handed to cpp-httplib since the current request began.
class CapturingStream final : public httplib::Stream {
 public:
  CapturingStream(int sock, int read_timeout_ms, int write_timeout_ms)
      : sock_(sock), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms) {}

  bool is_readable() const override {
    // Buffered bytes count first: the socket may have nothing more to send while part of a request
    // still waits here.
    return pos_ < buffer_.size() || poll_once(sock_, POLLIN, read_timeout_ms_) > 0;
  }
  bool is_writable() const override { return poll_once(sock_, POLLOUT, write_timeout_ms_) > 0; }

  // Goes to the socket only when the buffer is used up, and then receives once, so a call can
  // return fewer bytes than asked. A timeout gives -1, a connection closed by the peer 0.
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == buffer_.size()) {
      if (poll_once(sock_, POLLIN, read_timeout_ms_) <= 0) return -1;
      buffer_.resize(16384);
      ssize_t n;
      do {
        n = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
      } while (n < 0 && errno == EINTR);
      // After an end or error the buffer is empty and pos_ is 0, so leftover bytes are not taken
      // for data.
      buffer_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      pos_ = 0;
      if (n <= 0) return n;
    }
    std::size_t n = std::min(size, buffer_.size() - pos_);
    std::copy_n(buffer_.data() + pos_, n, ptr);
    // The head is all that is parsed; a large body need not be kept twice.
    if (captured_.size() < kHeadLimit) captured_.append(ptr, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
      // end the whole test process. Fewer bytes than `size` may be sent, and the count is
      // returned.
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(sock_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(sock_, false, ip, port);
  }
  socket_t socket() const override { return sock_; }

  // Must run before each request, or the previous head would be parsed again. buffer_ is left
  // alone, since it may already hold the start of this request.
  void begin_request() { captured_.clear(); }
  const std::string& captured() const { return captured_; }

  // Waits up to `timeout_ms` for the next request of a kept-alive connection; gives up early when
  // the server stops.
  bool wait_for_request(int timeout_ms, const std::atomic<socket_t>& server_socket) const {
    // A client that sends two requests at once may have the second one buffered already, where
    // poll would not see it.
    if (pos_ < buffer_.size()) return true;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (server_socket != INVALID_SOCKET) {
      // Short waits of 10 ms let the loop notice a stopped server soon, whatever the keep-alive
      // timeout is.
      int n = poll_once(sock_, POLLIN, 10);
      if (n < 0) return false;
      // A connection closed by the peer also counts as ready; the next read then reports the end.
      if (n > 0) return true;
      if (std::chrono::steady_clock::now() > until) return false;
    }
    return false;
  }

 private:
  // Checked before appending, so captured_ can pass this limit by one read.
  static constexpr std::size_t kHeadLimit = 64 * 1024;
  int sock_;
  int read_timeout_ms_;
  int write_timeout_ms_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::string captured_;
};

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// Skips the request line, stops at the first blank line and passes over lines without a colon.
// "Accept:  a \r\n" gives "Accept" and "a"; a repeated header gives one entry each time.
HeaderLines parse_header_lines(std::string_view head) {
  HeaderLines out;
  bool request_line = true;
  while (!head.empty()) {
    auto end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (request_line) {
      request_line = false;
      continue;
    }
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.emplace_back(std::string(line.substr(0, colon)),
                     std::string(trim_blanks(line.substr(colon + 1))));
  }
  return out;
}

const HeaderLines& current_header_lines() {
  return t_header_lines;
}

// Takes over the socket and closes it at the end. The stream lives as long as the connection, so
// bytes read past one request serve the next.
bool OrderedHeaderServer::process_and_close_socket(socket_t sock) {
  CapturingStream stream(sock, to_ms(read_timeout_sec_, read_timeout_usec_),
                         to_ms(write_timeout_sec_, write_timeout_usec_));
  bool ret = false;
  for (auto count = keep_alive_max_count_;
       count > 0 && stream.wait_for_request(to_ms(keep_alive_timeout_sec_, 0), svr_sock_);
       --count) {
    bool connection_closed = false;
    stream.begin_request();
    // With a limit of 5, the fifth request has count == 1, which tells cpp-httplib to close the
    // connection after it.
    ret = process_request(stream, count == 1, connection_closed, [&](httplib::Request&) {
      // cpp-httplib has read the head by now and not yet the body.
      t_header_lines = parse_header_lines(stream.captured());
    });
    if (!ret || connection_closed) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  // The result of the last request handled, or false when none arrived.
  return ret;
}

}  // namespace melvo::test
