#pragma once
// FakeService: a stand-in for the music service on 127.0.0.1 (cpp-httplib), for tests and for
// tools/fake_service. Each host role of the client is a path prefix: a client built with
// ServiceConfig::with_base(fake.base_url()) sends its gateway requests to /gateway/..., its lyrics
// requests to /lyrics/..., and so on ("gateway", "plaingateway", "qrlogin", "login", "loginretry",
// "lyrics", "vip", "riskservice", "audioinfo").
//
// Every request is recorded (FakeRequest) and its signature re-computed with the fake's own salts;
// mismatches are counted. Faults can be queued to delay, stall, fail, cut or replace the next
// reply.
//
// Adding a route: one call, usually in the function that owns a group of routes (see
// fake_service_catalogue.cpp, which tools/fake_service also serves):
//
//   fake.route("GET", "gateway", "/v2/search/song", [](const FakeRequest& req) {
//     return FakeReply::json({{"status", 1}, {"error_code", 0}, {"data", ...}});
//   });
//
// The path is the one the client sends after its base URL; the handler sees the decoded query
// (req.param("keyword")), the headers and the body, and runs on one of the server's threads (lock
// what it shares). Routes can be added or replaced while the server runs. A request for a path
// with no route gets 404 and a JSON body with error_code 404, and is still recorded.
//
// Audio: a route with FakeRouteOptions{FakeSign::none} that returns the file's bytes with status
// 200 (FakeReply::text(bytes, "audio/wav")) already honours HTTP Range: cpp-httplib answers a
// Range request with 206, Content-Range and the asked bytes.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace melvo::test {

inline constexpr std::string_view kFakeRoles[] = {"gateway", "plaingateway", "qrlogin",
                                                  "login",   "loginretry",   "lyrics",
                                                  "vip",     "riskservice",  "audioinfo"};

struct FakeRequest {
  std::string method;
  std::string role;                                        // first path segment
  std::string path;                                        // the rest, beginning with "/"
  std::string raw_query;                                   // as sent, still encoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in the order sent
  // In the order sent, as written (both FakeService and RawFakeService).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool signature_ok = false;
  std::optional<bool> key_ok;  // checked on routes that ask for it

  bool has_param(std::string_view key) const;
  std::string param(std::string_view key) const;    // "" when absent; the last one wins
  std::string header(std::string_view name) const;  // any letter case; "" when absent
  std::map<std::string, std::string> params() const;
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is sent chunked instead: each call fills the next chunk; false ends the
  // body. Runs on the server's thread; the fake's stop ends it too.
  std::function<bool(std::string& chunk)> chunks;
  // Sends the body at this many bytes a second, as a slow link would (audio paced against real
  // time); 0 sends it at once.
  std::size_t pace_bytes_per_second = 0;
  // The body breaks off at this byte, for good: every answer closes the connection there (a
  // ranged answer that starts at it or later sends nothing), so no retry gets past it.
  std::optional<std::size_t> ends_at{};
  // With ends_at: an answer that reaches that byte holds its connection open there until the
  // fake's stalls are released (wait_for_stalls counts it), and only then breaks off.
  bool hold_at_end = false;

  static FakeReply json(const nlohmann::json& value, int status = 200);
  static FakeReply text(std::string body, std::string content_type = "text/plain; charset=utf-8",
                        int status = 200);
};

using FakeHandler = std::function<FakeReply(const FakeRequest&)>;

enum class FakeSign {
  by_role,  // QR salt on "qrlogin", the standard salt elsewhere
  standard,
  qr_login,
  none,  // not a signed request (audio, covers)
};

struct FakeRouteOptions {
  FakeSign sign = FakeSign::by_role;
  bool request_key = false;  // also re-compute the track-URL request `key`
};

// How the next request (or the next one for `path`) is mishandled. Applied once, in queue order.
struct FakeFault {
  std::string path{};  // full path as sent, e.g. "/gateway/v2/search/song"; empty: any request
  std::chrono::milliseconds delay{0};      // before the head
  bool stall_head = false;                 // no head until release_stalls() or the end of the fake
  bool stall_body = false;                 // the head and half the body, then wait, then cut
  std::optional<std::size_t> cut_after{};  // the head with the full length, this many bytes, close
  std::optional<int> status{};             // status in place of the route's
  std::optional<std::string> raw_body{};  // body in place of the route's (BOM, bad UTF-8, not JSON)
  std::optional<std::int64_t> error_code{};  // the route's JSON object with this error_code
};

class FakeService {
 public:
  // Listens on 127.0.0.1:`port`; 0 picks a free port. Throws std::runtime_error when it cannot.
  explicit FakeService(int port = 0);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  std::string base_url() const;                       // "http://127.0.0.1:<port>"
  std::string role_url(std::string_view role) const;  // base_url() + "/" + role

  void route(std::string method, std::string role, std::string path, FakeHandler handler,
             FakeRouteOptions options = {});
  void push_fault(FakeFault fault);
  // Called with every request as it is recorded, before it is answered, on the server thread that
  // took it (several at once: the observer locks what it shares). Replaces an earlier observer.
  void observe(std::function<void(const FakeRequest&)> observer);
  // Ends every stall now and later ones at once.
  void release_stalls();

  std::vector<FakeRequest> requests() const;
  std::size_t request_count() const;
  int signature_mismatches() const;
  int key_mismatches() const;
  // Blocks until at least `n` requests were recorded; false on timeout.
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear_requests();
  // Blocks until `n` stalls (head or body) have begun; false on timeout. A body stall has begun
  // once the head and the first half of the body were written.
  bool wait_for_stalls(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  void stop();

 private:
  struct Route {
    FakeHandler handler;
    FakeRouteOptions options;
  };
  void handle(const httplib::Request& request, httplib::Response& response);
  // Waits until released, stopped or `limit` passed; a stall counts for wait_for_stalls.
  void wait_released(std::chrono::milliseconds limit, bool stall = false);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::map<std::string, Route> routes_;  // "METHOD /role/path"
  std::function<void(const FakeRequest&)> observer_;
  std::deque<FakeFault> faults_;
  std::vector<FakeRequest> requests_;
  int signature_mismatches_ = 0;
  int key_mismatches_ = 0;
  int stalls_ = 0;
  bool released_ = false;
  bool stopped_ = false;
};

// Fills a FakeRequest from what either server parsed, with the signature and key checked.
FakeRequest make_fake_request(std::string method, std::string_view target,
                              std::vector<std::pair<std::string, std::string>> headers,
                              std::string body, const FakeRouteOptions& options);

}  // namespace melvo::test
