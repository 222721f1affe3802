#pragma once
// Hostile replies for the fake service: what someone on the network path (or a broken service)
// could send. Each is a FakeReply to hand to FakeService::route, plus a small server that closes
// a kept-alive connection on a request without answering it.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_service.h"

namespace melvo::test {

// "[[[...]]]", `depth` levels.
std::string nested_arrays(std::size_t depth);

// A gzip body (Content-Encoding: gzip) that inflates to `inflated_bytes` of zeros; about a
// thousandth of that on the wire.
FakeReply gzip_bomb_reply(std::size_t inflated_bytes);

// Holds a streaming reply after its first chunk until opened, so a test can show that other
// calls go on meanwhile.
class Gate {
 public:
  void open();
  // Waits until opened; false after `limit`.
  bool wait_open(std::chrono::milliseconds limit);
  // Blocks until someone waits at the gate; false after `limit`.
  bool wait_for_waiter(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiters_ = 0;
};

// A chunked body that never ends: 64 KiB chunks of blanks, held at `gate` after the first one.
FakeReply endless_chunked_reply(std::shared_ptr<Gate> gate);

// HTTP/1.1 with keep-alive on 127.0.0.1, one thread per connection. Every request gets a small
// JSON answer that keeps the connection open, except the first request that arrives on an
// already used connection: that one is read whole and the connection closed without a byte.
class KeepAliveDropServer {
 public:
  KeepAliveDropServer();
  ~KeepAliveDropServer();
  KeepAliveDropServer(const KeepAliveDropServer&) = delete;
  KeepAliveDropServer& operator=(const KeepAliveDropServer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // "METHOD /path" of every request read, in arrival order.
  std::vector<std::string> requests() const;

 private:
  void serve(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> dropped_{false};
  std::thread accept_thread_;
  mutable std::mutex mutex_;  // guards requests_ and workers_
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
};

}  // namespace melvo::test
