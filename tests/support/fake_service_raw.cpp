/*
 * Plays a script of answers over plain sockets, for behaviour an ordinary HTTP server would not
 * show. One thread takes a connection, reads a single request, records it, picks the next queued
 * step or else the default, carries it out and closes the connection. Connections are served
 * strictly in turn, so a stalled one holds up those behind it. Tests queue steps and read the
 * records from their own threads under mutex_, and cv_ announces both new requests and the stop.
 */
#include "support/fake_service_raw.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace melvo::test {

namespace {

// Checked before each read, so a head can pass it by up to one 4096-byte buffer.
constexpr std::size_t kMaxHead = 64 * 1024;
// Bounds each single wait for bytes, not the request as a whole.
constexpr auto kIoLimit = std::chrono::seconds(5);

// Waits for `fd` to be readable; false on time-out or when the fake stops.
bool wait_readable(int fd, const std::atomic<bool>& stopping, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!stopping.load()) {
    pollfd p{fd, POLLIN, 0};
    // Short slices let a stop be noticed within 50 ms; the deadline is tested after the poll, so
    // even a limit of 0 polls once.
    int rc = ::poll(&p, 1, 50);
    if (rc > 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return false;
}

// A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished client
// into an error return instead of a SIGPIPE that would end the process, and the rest is then
// dropped.
void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

RawStep RawStep::reply(int status, std::string body, std::string content_type) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Fake\r\n";
  head += "Content-Type: " + content_type + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // The connection carries one request only, so the client is told not to reuse it.
  head += "Connection: close\r\n\r\n";
  return RawStep{Kind::respond, head + body};
}

RawFakeService::RawFakeService()
    : default_step_(RawStep::reply(200, R"({"status":1,"error_code":0,"data":{}})")) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("raw fake service: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // A constructor that throws gets no destructor call, so the socket is closed by hand before the
  // throw.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, SOMAXCONN) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("raw fake service: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, once the socket listens and the port and default step are set.
  thread_ = std::thread([this] { run(); });
}

RawFakeService::~RawFakeService() {
  {
    // The flag is atomic, but a stalled step tests it under this mutex before sleeping. Setting it
    // outside could fall between the test and the sleep, and the wake-up would be missed.
    std::lock_guard lock(mutex_);
    stopping_.store(true);
  }
  cv_.notify_all();
  // The thread polls the listening socket, so it must end before that is closed.
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

// Each step serves one request, in the order pushed.
void RawFakeService::push(RawStep step) {
  std::lock_guard lock(mutex_);
  steps_.push_back(std::move(step));
}

void RawFakeService::set_default(RawStep step) {
  std::lock_guard lock(mutex_);
  default_step_ = std::move(step);
}

std::vector<FakeRequest> RawFakeService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t RawFakeService::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

int RawFakeService::signature_mismatches() const {
  std::lock_guard lock(mutex_);
  return signature_mismatches_;
}

// Counts from the fake's start, not from the call: with 2 recorded, n = 3 waits for one more and n
// = 2 returns at once.
bool RawFakeService::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void RawFakeService::run() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Returns on each path without closing fd, which is left to this loop.
    serve(fd);
    ::close(fd);
  }
}

void RawFakeService::serve(int fd) {
  // The head, then as much body as Content-Length names.
  std::string data;
  std::size_t head_end = std::string::npos;
  char buf[4096];
  while (head_end == std::string::npos) {
    if (data.size() > kMaxHead || !wait_readable(fd, stopping_, kIoLimit)) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
    head_end = data.find("\r\n\r\n");
  }
  std::string head = data.substr(0, head_end);
  // The read that completed the head may have brought part or all of the body.
  std::string body = data.substr(head_end + 4);

  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  std::size_t content_length = 0;
  // Each round starts at the line break before a header: in "GET / HTTP/1.1" it is at 14, so the
  // first name starts at 16. A head with no line break has no headers.
  for (std::size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
    pos += 2;
    std::size_t next = head.find("\r\n", pos);
    std::string line = head.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      headers.emplace_back(name, value);
      // Only the comparison uses lower case; the record keeps the name as sent.
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "content-length") content_length = std::stoul(value);
    }
    pos = next;
  }
  while (body.size() < content_length) {
    // A request cut short here is not recorded and uses up no step.
    if (!wait_readable(fd, stopping_, kIoLimit)) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    body.append(buf, static_cast<std::size_t>(n));
  }

  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.find(' ', sp1 + 1);
  std::string method = request_line.substr(0, sp1);
  // The target keeps its query: "GET /a?b=1 HTTP/1.1" gives "/a?b=1".
  std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  FakeRequest recorded = make_fake_request(method, target, std::move(headers), body, {});

  RawStep step;
  {
    // Recording and choosing the step share one lock, so the two stay in the same order. The
    // signature is checked before the record is moved away.
    std::lock_guard lock(mutex_);
    if (!recorded.signature_ok) ++signature_mismatches_;
    requests_.push_back(std::move(recorded));
    if (!steps_.empty()) {
      step = std::move(steps_.front());
      steps_.pop_front();
    } else {
      step = default_step_;
    }
  }
  // Sent before the step is carried out, so wait_for_requests returns even if the answer is a drop
  // or a stall.
  cv_.notify_all();

  switch (step.kind) {
    case RawStep::Kind::drop:
      // The caller closes the connection, so the client sees it end without a byte.
      return;
    case RawStep::Kind::respond:
      send_all(fd, step.bytes);
      ::shutdown(fd, SHUT_WR);
      return;
    case RawStep::Kind::stall: {
      std::unique_lock lock(mutex_);
      // The wait releases the mutex, so tests can still read the records and push steps. Only the
      // stop or the 60 seconds end it.
      cv_.wait_for(lock, std::chrono::seconds(60), [&] { return stopping_.load(); });
      return;
    }
  }
}

}  // namespace melvo::test
