/*
 * Builds reply bodies that are far larger or longer than a client expects, and runs a bare socket
 * server that hangs up on a reused connection. A test and the endless reply meet at a Gate: the
 * reply's chunk callback blocks in wait_open, the test learns of it from wait_for_waiter and then
 * calls open. In the server one thread accepts and starts a worker for each connection, and the
 * workers log requests under the shared mutex. Shutdown raises the stop flag, which the polling
 * loops look at between short waits.
 */
#include "support/fake_service_hostile.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <stdexcept>

namespace melvo::test {

// A depth of 3 gives "[[[]]]", six bytes; 0 gives an empty string.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

FakeReply gzip_bomb_reply(std::size_t inflated_bytes) {
  z_stream z{};
  // The 31 is zlib's largest window (15) plus 16, which asks for a gzip header and trailer instead
  // of zlib's own. Z_RLE looks only for runs of one byte, which is all this input has.
  deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_RLE);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  std::size_t left = inflated_bytes;
  // The same 1 MiB block is fed again and again: 2.5 MiB takes passes of 1, 1 and 0.5 MiB, the
  // last with Z_FINISH. Testing at the end lets a size of 0 still make one pass and give a
  // complete, empty gzip stream.
  do {
    std::size_t n = std::min(left, zeros.size());
    left -= n;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(n);
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A full output buffer may mean that deflate holds more, so it is called again until it leaves
    // room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  } while (left > 0);
  deflateEnd(&z);
  // Not a type cpp-httplib would compress once more.
  FakeReply reply = FakeReply::text(std::move(out), "application/octet-stream");
  reply.headers.emplace_back("Content-Encoding", "gzip");
  return reply;
}

void Gate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  cv_.notify_all();
}

bool Gate::wait_open(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  ++waiters_;
  // Both kinds of waiter share cv_, so this wakes a wait_for_waiter call to look at the new count.
  cv_.notify_all();
  bool opened = cv_.wait_for(lock, limit, [&] { return open_; });
  --waiters_;
  return opened;
}

// Call it before open(): at an open gate wait_open returns without releasing the mutex, so its
// count is back down before this can see it.
bool Gate::wait_for_waiter(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return waiters_ > 0; });
}

FakeReply endless_chunked_reply(std::shared_ptr<Gate> gate) {
  FakeReply reply = FakeReply::text("", "application/octet-stream");
  // On the heap, so that copies of the callback share one count: 0 sends at once, 1 waits for the
  // gate, higher counts send freely.
  auto sent = std::make_shared<std::size_t>(0);
  reply.chunks = [gate, sent](std::string& chunk) {
    // Bounded, so a client that never gives up cannot keep a test's fake alive forever.
    if (*sent == 1 && !gate->wait_open(std::chrono::seconds(30))) return false;
    chunk.assign(64 * 1024, ' ');
    ++*sent;
    return true;
  };
  return reply;
}

namespace {

bool readable(int fd, const std::atomic<bool>& stopping) {
  // At most 200 polls of 50 ms, about ten seconds, so a stop is noticed within one slice.
  for (int waited = 0; waited < 10'000 && !stopping.load(); waited += 50) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) return true;
  }
  return false;
}

}  // namespace

KeepAliveDropServer::KeepAliveDropServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left 0, so the system picks a free one and getsockname reads it back into addr.
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, SOMAXCONN) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("keep-alive fake: cannot listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] {
    while (!stopping_.load()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  });
}

KeepAliveDropServer::~KeepAliveDropServer() {
  stopping_.store(true);
  // The accept thread ends first, so no worker can be added after the swap. The workers are joined
  // without the mutex because serve() needs it to log a request.
  accept_thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
}

std::vector<std::string> KeepAliveDropServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void KeepAliveDropServer::serve(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string data;
  char buf[4096];
  for (int served = 0;; ++served) {
    std::size_t head_end;
    // Looks before it reads, since bytes of the next request may already be in data.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!readable(fd, stopping_)) return;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = data.substr(0, head_end);
    std::size_t length = 0;
    for (std::size_t pos = head.find("\r\n"); pos != std::string::npos;
         pos = head.find("\r\n", pos + 2)) {
      // On the last header the inner find gives npos, and substr then cuts the oversized count to
      // the rest of the head.
      std::string line = head.substr(pos + 2, head.find("\r\n", pos + 2) - pos - 2);
      std::string lower = line;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.starts_with("content-length:")) length = std::stoul(line.substr(15));
    }
    while (data.size() < head_end + 4 + length) {
      if (!readable(fd, stopping_)) return;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    // A 100-byte head with a length of 20 takes 124 bytes; whatever follows stays for the next
    // round.
    data.erase(0, head_end + 4 + length);
    std::string request_line = head.substr(0, head.find("\r\n"));
    std::string target = request_line.substr(request_line.find(' ') + 1);
    target = target.substr(0, target.find_first_of(" ?"));
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request_line.substr(0, request_line.find(' ')) + " " + target);
    }
    // The order of the tests matters: a connection's first request must not use up the one drop.
    // The exchange lets only one worker win it, and the request is already logged by then.
    if (served > 0 && !dropped_.exchange(true)) return;  // read whole, never answered
    std::string body = R"({"status":1,"error_code":0,"data":{}})";
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: keep-alive\r\n\r\n" + body;
    if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size()))
      return;
  }
}

}  // namespace melvo::test
