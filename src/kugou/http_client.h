#pragma once
// HttpClient: the one libcurl multi handle of the program, driven by one network thread that owns
// the connection pool. A caller hands it a request and blocks until the transfer ends; a cancel
// wakes the network thread (curl_multi_wakeup), which removes the transfer at once, while the
// caller returns without waiting for that.
//
// Redirects are not followed, TLS is verified, only http and https are spoken, gzip replies are
// decoded, and a reply body (as decoded) larger than kMaxBodyBytes ends the transfer. A POST
// always goes out on a fresh connection: on a kept-alive one that the server closes without an
// answer, libcurl would send it again by itself, and only our own retry may decide that. Callers
// check header values themselves: this layer sends what it is given.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/cancellation.h"

namespace melvo::kugou {

enum class HttpMethod { get, post };

// Every reply the service sends is far below this; a body that grows past it is hostile or broken.
inline constexpr std::size_t kMaxBodyBytes = 16u * 1024 * 1024;

struct HttpSettings {
  std::chrono::milliseconds total_timeout{10'000};  // connect, send and the whole reply body
  std::chrono::milliseconds connect_timeout{5'000};
  std::string user_agent;  // empty: no User-Agent unless a request names one
  bool gzip = true;
};

struct HttpRequest {
  HttpMethod method = HttpMethod::get;
  std::string url;
  // Sent after libcurl's own (Host, User-Agent, Accept, Accept-Encoding), in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // POST only
};

struct HttpOutcome {
  enum class Kind { reply, failed, cancelled };
  // Where the transfer was when it failed or was cancelled.
  enum class Phase { head, body };

  Kind kind = Kind::failed;
  Phase phase = Phase::head;
  long status = 0;
  std::string body;
  std::string error;           // libcurl's own text of the failure
  bool surely_unsent = false;  // failed before a byte of the request could reach the server
  bool too_large = false;      // the body passed kMaxBodyBytes; sending again gets the same
};

class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings);
  ~HttpClient();  // ends every transfer still running, then joins the network thread
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Blocks until the reply is complete, the transfer fails or `cancel` is cancelled. Any thread
  // but the network thread.
  HttpOutcome perform(const HttpRequest& request, const runtime::CancellationToken* cancel);

  const HttpSettings& settings() const { return settings_; }

 private:
  struct Transfer;
  void run();
  void wake();
  std::shared_ptr<Transfer> make_transfer(const HttpRequest& request);

  HttpSettings settings_;
  void* multi_ = nullptr;  // CURLM*
  std::string broken_;     // why no transfer can run, when the multi handle or thread is missing

  // Guarded by mutex_: hand-over between callers and the network thread.
  std::mutex mutex_;
  std::deque<std::shared_ptr<Transfer>> to_add_;
  std::deque<std::shared_ptr<Transfer>> to_remove_;
  bool stopping_ = false;

  // Network thread only.
  std::map<void*, std::shared_ptr<Transfer>> running_;

  std::thread thread_;
};

}  // namespace melvo::kugou
