#pragma once
// RawFakeService: the fake service on a bare socket, for what cpp-httplib cannot do: drop a
// connection after reading a request, and record the request headers in the order sent. One
// connection at a time, one request per connection (every answer says "Connection: close").
// Paths and roles work as in FakeService, so ServiceConfig::with_base(raw.base_url()) points a
// client at it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_service.h"

namespace melvo::test {

struct RawStep {
  enum class Kind { drop, respond, stall };
  Kind kind = Kind::respond;
  std::string bytes;  // for respond: head and body, sent as they stand

  // Reads the request, then closes without a byte of answer.
  static RawStep drop() { return RawStep{Kind::drop, {}}; }
  // A complete answer with Content-Length and "Connection: close".
  static RawStep reply(int status, std::string body, std::string content_type = "application/json");
  // Anything at all, e.g. a head that promises more body than follows.
  static RawStep raw(std::string bytes) { return RawStep{Kind::respond, std::move(bytes)}; }
  // Reads the request and answers nothing until the fake ends.
  static RawStep stall() { return RawStep{Kind::stall, {}}; }
};

class RawFakeService {
 public:
  RawFakeService();  // 127.0.0.1, a free port; throws std::runtime_error when it cannot
  ~RawFakeService();
  RawFakeService(const RawFakeService&) = delete;
  RawFakeService& operator=(const RawFakeService&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // One step per request, in order; when none is queued the default answers.
  void push(RawStep step);
  void set_default(RawStep step);

  std::vector<FakeRequest> requests() const;
  std::size_t request_count() const;
  int signature_mismatches() const;
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void run();
  void serve(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::deque<RawStep> steps_;
  RawStep default_step_;
  std::vector<FakeRequest> requests_;
  int signature_mismatches_ = 0;
};

}  // namespace melvo::test
