/*
 * Serves registered bodies over HTTP/1.1 on loopback, with one accepting thread and one more for
 * each connection. A connection thread reads a single request, looks up the path under the mutex,
 * copies what it needs, then sleeps and sends without the lock. The resource map, worker list and
 * client descriptors are shared under that mutex, while the stop flag and open count are atomic.
 * Shutdown depends on order: the acceptor is joined first so that no worker can be added, then the
 * clients are shut down and the workers joined.
 */
#include "support/audio_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace melvo::test {

namespace {

// A send may take only part of the data, so it repeats until all is handed over. MSG_NOSIGNAL
// turns a closed peer into an error return; SIGPIPE would by default end the test process.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range within `size`; nothing when unusable.
std::optional<std::pair<std::size_t, std::size_t>> parse_range(const std::string& value,
                                                               std::size_t size) {
  // Both ends of the result are inclusive. For 1000 bytes, "bytes=-100" and "bytes=900-" both give
  // 900 to 999, and "bytes=0-5000" is cut to 0 to 999, while "bytes=1000-" gives nothing.
  if (value.rfind("bytes=", 0) != 0 || value.find(',') != std::string::npos) return std::nullopt;
  auto spec = value.substr(6);
  auto dash = spec.find('-');
  if (dash == std::string::npos || size == 0) return std::nullopt;
  auto first = spec.substr(0, dash), last = spec.substr(dash + 1);
  try {
    if (first.empty()) {
      auto n = std::min<std::size_t>(std::stoull(last), size);
      return std::make_pair(size - n, size - 1);
    }
    std::size_t a = std::stoull(first);
    std::size_t b = last.empty() ? size - 1 : std::min<std::size_t>(std::stoull(last), size - 1);
    if (a > b || a >= size) return std::nullopt;
    return std::make_pair(a, b);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

AudioServer::AudioServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("audio server: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("audio server: bind/listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

AudioServer::~AudioServer() {
  // The flag is set before the shutdown wakes accept4. Closing waits for the join, since the
  // descriptor number could otherwise be reused while the acceptor still uses it.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);  // unblocks a send to a slow reader
    workers.swap(workers_);
  }
  // Joined outside the lock because each worker takes mutex_ to finish.
  for (auto& t : workers) t.join();
}

void AudioServer::add(const std::string& path, std::string body, std::string content_type,
                      Options options) {
  std::lock_guard lock(mutex_);
  // Adding a path again replaces the resource and resets both counters.
  resources_[path] = Resource{std::move(body), std::move(content_type), options, 0, 0};
}

std::string AudioServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int AudioServer::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = resources_.find(path);
  return it == resources_.end() ? 0 : it->second.requests;
}

int AudioServer::range_requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = resources_.find(path);
  return it == resources_.end() ? 0 : it->second.range_requests;
}

void AudioServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // shut down
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    // Checked again under the lock, as stopping_ may have been set while accept4 was returning
    // this connection.
    if (stopping_) {
      ::close(fd);
      return;
    }
    client_fds_.push_back(fd);
    // Counted before the thread exists, so its decrement cannot come first.
    ++open_;
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void AudioServer::serve(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    // Each wait for more input is limited to 10 seconds. After a timeout or an early close,
    // whatever has arrived is still parsed; an empty request has no method and ends as 404.
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }

  std::istringstream lines(request);
  std::string method, target, version, line;
  lines >> method >> target >> version;
  std::getline(lines, line);
  std::optional<std::string> range;
  while (std::getline(lines, line) && line != "\r" && !line.empty()) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto name = lower(line.substr(0, colon));
    auto value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (!value.empty() && value.back() == '\r') value.pop_back();
    if (name == "range") range = value;
  }

  std::string body, type;
  Options options;
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    // The query string is ignored: "/a.mp3?x=1" finds "/a.mp3". HEAD is answered but not counted,
    // and other methods end as 404.
    auto it = resources_.find(target.substr(0, target.find('?')));
    if (it != resources_.end() && (method == "GET" || method == "HEAD")) {
      found = true;
      if (method == "GET") {
        ++it->second.requests;
        if (range) ++it->second.range_requests;
      }
      body = it->second.body;  // a copy: the test may replace the resource meanwhile
      type = it->second.type;
      options = it->second.options;
    }
  }
  if (options.delay.count() > 0) std::this_thread::sleep_for(options.delay);

  std::string head;
  std::size_t from = 0, to = body.empty() ? 0 : body.size() - 1;
  bool partial = false;
  if (!found || options.status != 200) {
    int status = found ? options.status : 404;
    body = status == 404 ? "not found" : "error";
    head = "HTTP/1.1 " + std::to_string(status) + (status == 404 ? " Not Found" : " Error") +
           "\r\nContent-Type: text/plain\r\n";
    to = body.size() - 1;
  } else {
    if (range && options.ranges) {
      auto r = parse_range(*range, body.size());
      if (!r) {
        head = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
               std::to_string(body.size()) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        send_all(fd, head.data(), head.size());
        goto done;
      }
      from = r->first;
      to = r->second;
      partial = true;
    }
    head = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    head += "Content-Type: " + type + "\r\n";
    if (partial)
      head += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
              std::to_string(body.size()) + "\r\n";
    // This changes the header alone; a Range request is still answered with 206 while ranges is
    // true.
    if (options.advertise_no_ranges)
      head += "Accept-Ranges: none\r\n";
    else if (options.ranges)
      head += "Accept-Ranges: bytes\r\n";
  }
  {
    // The end is inclusive, so 900 to 999 is 100 bytes, and an empty body needs its own case. The
    // braces keep goto done from jumping into the scope of this variable, which C++ forbids.
    std::size_t length = body.empty() ? 0 : to - from + 1;
    head += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    if (send_all(fd, head.data(), head.size()) && method != "HEAD" && length > 0)
      send_all(fd, body.data() + from, length);
  }
done:
  ::shutdown(fd, SHUT_WR);
  {
    // Removed from the list before closing, so that the destructor cannot shut down a number the
    // system has already given to another descriptor.
    std::lock_guard lock(mutex_);
    std::erase(client_fds_, fd);
  }
  ::close(fd);
  --open_;
}

}  // namespace melvo::test
