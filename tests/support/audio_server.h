#pragma once
// A loopback HTTP server for audio: serves bodies registered by the test on 127.0.0.1 with an
// ephemeral port, honours single byte ranges (206 with Content-Range) unless told not to, answers
// 404 for anything else, and can hold back the first byte. One thread per connection, each
// response closes its connection. Plain sockets with TCP_NODELAY, so no request waits on Nagle.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace melvo::test {

class AudioServer {
 public:
  struct Options {
    bool ranges = true;                  // false: ignore Range and answer 200 with the whole body
    bool advertise_no_ranges = false;    // send "Accept-Ranges: none"
    std::chrono::milliseconds delay{0};  // before the response starts
    int status = 200;                    // anything else is answered with that status and no body
  };

  AudioServer();
  ~AudioServer();  // closes every connection and joins its threads
  AudioServer(const AudioServer&) = delete;
  AudioServer& operator=(const AudioServer&) = delete;

  void add(const std::string& path, std::string body, std::string content_type, Options options);
  void add(const std::string& path, std::string body, std::string content_type) {
    add(path, std::move(body), std::move(content_type), Options{});
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  // GET requests seen for `path`, and how many of them asked for a range.
  int requests(const std::string& path) const;
  int range_requests(const std::string& path) const;
  // Connections still being served.
  int open_connections() const { return open_.load(); }

 private:
  struct Resource {
    std::string body;
    std::string type;
    Options options;
    int requests = 0;
    int range_requests = 0;
  };

  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_{0};
  std::thread acceptor_;

  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, Resource> resources_;
  std::vector<std::thread> workers_;
  std::vector<int> client_fds_;
};

}  // namespace melvo::test
