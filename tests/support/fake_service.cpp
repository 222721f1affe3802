/*
 * Runs an HTTP server on the loopback address that finds a handler by method and path, checks the
 * request's signature and bends the reply by queued faults, pacing or an early end. Server threads
 * enter through handle(), which records the request, wakes waiters and calls the observer before
 * the handler runs; tests read the record and queue faults from their own threads. All of them
 * share one mutex and one condition variable. Handlers and observers run without the mutex held,
 * so they may add routes or faults themselves. The constructor returns once the server loop runs,
 * and stop() wakes held replies before it joins the thread.
 */
#include "support/fake_service.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "support/fake_service_signing.h"
#include "support/fake_service_wire.h"

namespace melvo::test {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// FIXME: cpp-httplib 0.11 listens with a backlog of 5 and offers no setting for it; a burst of
// connections then loses SYNs and the client waits a second to resend them. Linux lets listen()
// be called again on the listening socket to raise the backlog, so find it by its port.
void raise_listen_backlog(int port) {
  // Descriptors that are closed or are not sockets fail getsockopt and are skipped, so trying
  // every number up to the limit is harmless.
  for (int fd = 0; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_in addr{};
    socklen_t addr_len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0 ||
        addr.sin_family != AF_INET || ntohs(addr.sin_port) != port)
      continue;
    ::listen(fd, SOMAXCONN);
    return;
  }
}

}  // namespace

bool FakeRequest::has_param(std::string_view key) const {
  for (const auto& [k, v] : query)
    if (k == key) return true;
  return false;
}

std::string FakeRequest::param(std::string_view key) const {
  std::string out;
  // The loop does not stop at a match: for a repeated key the last value wins, the same one
  // params() keeps and the signature check uses.
  for (const auto& [k, v] : query)
    if (k == key) out = v;
  return out;
}

std::string FakeRequest::header(std::string_view name) const {
  // Unlike param(), a repeated header gives its first value.
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) return v;
  return {};
}

std::map<std::string, std::string> FakeRequest::params() const {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : query) out[k] = v;
  return out;
}

FakeReply FakeReply::json(const nlohmann::json& value, int status) {
  FakeReply r;
  r.status = status;
  // Bytes that are not valid UTF-8 become the replacement character; the default handler would
  // throw on them.
  r.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Exactly this type, so cpp-httplib gzips it for a client that accepts gzip.
  r.content_type = "application/json";
  return r;
}

FakeReply FakeReply::text(std::string body, std::string content_type, int status) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

// Splits "/gateway/v2/search/song?keyword=a" into role "gateway", path "/v2/search/song" and raw
// query "keyword=a". A target with a role alone gets the path "/".
FakeRequest make_fake_request(std::string method, std::string_view target,
                              std::vector<std::pair<std::string, std::string>> headers,
                              std::string body, const FakeRouteOptions& options) {
  FakeRequest r;
  r.method = std::move(method);
  auto q = target.find('?');
  std::string_view full_path = target.substr(0, q);
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  std::string_view rest = full_path.starts_with('/') ? full_path.substr(1) : full_path;
  auto slash = rest.find('/');
  r.role = std::string(rest.substr(0, slash));
  r.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  r.query = parse_query(r.raw_query);
  r.headers = std::move(headers);
  r.body = std::move(body);

  auto params = r.params();
  FakeSign sign = options.sign;
  // The role has to be split off first, because it decides which salt by_role means.
  if (sign == FakeSign::by_role)
    sign = r.role == "qrlogin" ? FakeSign::qr_login : FakeSign::standard;
  if (sign != FakeSign::none) {
    auto salt = sign == FakeSign::qr_login ? kFakeQrSignSalt : kFakeSignSalt;
    // A missing signature counts as a wrong one. With FakeSign::none the flag stays false without
    // having been checked.
    auto it = params.find("signature");
    r.signature_ok = it != params.end() && it->second == expected_signature(params, r.body, salt);
  }
  if (options.request_key) {
    // The query's mid goes before the header's. key_ok stays empty on routes that do not ask for
    // the key, which is how handle() tells "not checked" from "wrong".
    std::string mid = params.contains("mid") ? params["mid"] : r.header("mid");
    auto it = params.find("key");
    r.key_ok = it != params.end() && it->second == expected_request_key(params, mid);
  }
  return r;
}

FakeService::FakeService(int port) : server_(std::make_unique<OrderedHeaderServer>()) {
  // Without it every kept-alive request waits for the peer's delayed ACK (about 40 ms).
  server_->set_tcp_nodelay(true);
  // stop() waits for every kept-alive connection to go idle this long; clients reconnect anyway.
  server_->set_keep_alive_timeout(1);
  // A kept-alive connection holds a thread; stalled replies hold theirs. Room for both.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  // The library sees one pattern for everything and the real lookup happens in routes_, which is
  // why routes can change while the server runs.
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    // A failed bind becomes -1 so that one check serves both branches. It throws before the thread
    // exists, so there is nothing to join.
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0)
    throw std::runtime_error("fake service: cannot listen on 127.0.0.1:" + std::to_string(port));
  raise_listen_backlog(port_);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() before the loop runs would be lost and the loop would never end: wait for it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!server_->is_running()) {
    // The thread still holds the server; nothing can be unwound safely.
    std::fputs("fake service: the server did not start within 10 s\n", stderr);
    std::abort();
  }
}

FakeService::~FakeService() {
  stop();
}

// Safe to call twice; the destructor calls it again. The flag is set under the mutex so that a
// waiter cannot test it and then miss the wake-up. Waiters are woken before the join, since a
// stalled reply would otherwise keep its server thread busy until its own limit ran out.
void FakeService::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeService::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string FakeService::role_url(std::string_view role) const {
  return base_url() + "/" + std::string(role);
}

void FakeService::route(std::string method, std::string role, std::string path, FakeHandler handler,
                        FakeRouteOptions options) {
  std::lock_guard lock(mutex_);
  // The key reads like "GET /gateway/v2/search/song", so `path` must begin with a slash. Replacing
  // a route leaves requests under way alone: handle() works on its own copy.
  routes_[method + " /" + role + path] = Route{std::move(handler), options};
}

void FakeService::observe(std::function<void(const FakeRequest&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

void FakeService::push_fault(FakeFault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

void FakeService::release_stalls() {
  {
    std::lock_guard lock(mutex_);
    // Queued delays end early too, since they wait in the same wait_released().
    released_ = true;
  }
  cv_.notify_all();
}

std::vector<FakeRequest> FakeService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeService::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

int FakeService::signature_mismatches() const {
  std::lock_guard lock(mutex_);
  return signature_mismatches_;
}

int FakeService::key_mismatches() const {
  std::lock_guard lock(mutex_);
  return key_mismatches_;
}

bool FakeService::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so requests that already arrived count. The count
  // starts again after clear_requests().
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeService::clear_requests() {
  std::lock_guard lock(mutex_);
  // The mismatch counts go with the requests they belong to. Queued faults, the number of stalls
  // and the released flag stay as they are.
  requests_.clear();
  signature_mismatches_ = 0;
  key_mismatches_ = 0;
}

bool FakeService::wait_for_stalls(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts stalls begun since the service was made, those already over included.
  return cv_.wait_for(lock, timeout, [&] { return stalls_ >= n; });
}

void FakeService::wait_released(std::chrono::milliseconds limit, bool stall) {
  std::unique_lock lock(mutex_);
  if (stall) {
    ++stalls_;
    // Tests and server threads wait on the same condition variable for different things, so all
    // are woken and each tests its own condition.
    cv_.notify_all();
  }
  cv_.wait_for(lock, limit, [&] { return released_ || stopped_; });
}

void FakeService::handle(const httplib::Request& req, httplib::Response& res) {
  const std::string& target = req.target.empty() ? req.path : req.target;
  std::string path = target.substr(0, target.find('?'));

  // Copied out so that the handler can run after the mutex is let go, even if the route is
  // replaced meanwhile.
  std::optional<Route> route;
  {
    std::lock_guard lock(mutex_);
    auto it = routes_.find(req.method + " " + path);
    if (it != routes_.end()) route = it->second;
  }
  // The route is looked up first because its options say what to check. An unknown path gets the
  // default options, so its signature is checked and counted as well.
  FakeRequest recorded = make_fake_request(req.method, target, current_header_lines(), req.body,
                                           route ? route->options : FakeRouteOptions{});

  std::optional<FakeFault> fault;
  std::function<void(const FakeRequest&)> observer;
  {
    std::lock_guard lock(mutex_);
    observer = observer_;
    const FakeRouteOptions& options = route ? route->options : FakeRouteOptions{};
    bool signed_route = options.sign != FakeSign::none;
    if (signed_route && !recorded.signature_ok) ++signature_mismatches_;
    if (recorded.key_ok && !*recorded.key_ok) ++key_mismatches_;
    // Takes the first fault that fits and leaves the others queued. With a fault for /lyrics/a
    // ahead of one for any path, a /gateway request takes the second.
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->path.empty() || it->path == path) {
        fault = std::move(*it);
        faults_.erase(it);
        break;
      }
    }
    requests_.push_back(recorded);
  }
  cv_.notify_all();
  if (observer) observer(recorded);

  // The request is already recorded and counted here, but its handler has not run: whatever the
  // handler changes happens after the delay or stall.
  if (fault && fault->delay.count() > 0) wait_released(fault->delay);
  // The limit frees the server thread even if nobody releases the stall.
  if (fault && fault->stall_head) wait_released(std::chrono::seconds(60), true);

  FakeReply reply = route ? route->handler(recorded)
                          : FakeReply::json({{"status", 0},
                                             {"error_code", 404},
                                             {"error_msg", "no such route in the fake service"}},
                                            404);
  if (fault) {
    // Changes the JSON only; the HTTP status stays the route's unless the fault sets one. raw_body
    // comes after it and replaces this body when both are given.
    if (fault->error_code) {
      auto value = nlohmann::json::parse(reply.body, nullptr, false);
      if (!value.is_object()) value = nlohmann::json::object();
      value["status"] = 0;
      value["error_code"] = *fault->error_code;
      reply.body = value.dump();
      reply.content_type = "application/json";
    }
    if (fault->raw_body) reply.body = *fault->raw_body;
    if (fault->status) reply.status = *fault->status;
  }

  // Left unset, cpp-httplib answers a Range request for a 200 reply with 206 and the asked bytes.
  if (!(reply.status == 200 && !req.ranges.empty())) res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  // A chunked reply returns from here, so pacing, ends_at and a fault's cut or body stall do not
  // apply to it.
  if (reply.chunks) {
    res.set_chunked_content_provider(reply.content_type, [this, next = std::move(reply.chunks)](
                                                             std::size_t, httplib::DataSink& sink) {
      std::string chunk;
      // What the last call put in `chunk` is not sent when it returns false.
      bool more = next(chunk);
      {
        std::lock_guard lock(mutex_);
        if (stopped_) more = false;
      }
      if (!more) {
        sink.done();
        return true;
      }
      return sink.write(chunk.data(), chunk.size());  // false once the client has gone
    });
    return;
  }
  const std::optional<std::size_t> fault_cut = fault ? fault->cut_after : std::nullopt;
  const bool half = fault && fault->stall_body;
  const bool stall = half || (reply.ends_at && reply.hold_at_end);
  if (fault_cut || stall || reply.ends_at || reply.pace_bytes_per_second > 0) {
    // The provider runs after handle() has returned and is called once per piece, so the body and
    // the progress live in shared pointers and not on this stack.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    const std::size_t pace = reply.pace_bytes_per_second;
    const std::optional<std::size_t> ends_at = reply.ends_at;
    const bool ends_short = fault_cut || stall || ends_at;
    auto started = std::chrono::steady_clock::now();
    // Where this answer stops, fixed at its first write.
    auto stop = std::make_shared<std::optional<std::size_t>>();
    auto sent = std::make_shared<std::size_t>(0);
    res.set_content_provider(
        body->size(), reply.content_type,
        [this, body, fault_cut, stall, half, pace, ends_at, ends_short, started, stop, sent](
            std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          // With a body of 1000 bytes, cut_after 300 stops at 300 and a body stall at 500. For an
          // answer starting at 600 the stall stops at 800, half of what is left. ends_at 700 lets
          // an answer starting at 800 send nothing. Later calls come with a larger offset, so
          // working this out again would move the stop.
          if (!*stop) {
            std::size_t at = body->size();
            // A fault's cut: this many bytes of an answer from the body's start; an answer for a
            // later range gets nothing.
            if (fault_cut) at = std::min(at, offset == 0 ? *fault_cut : offset);
            if (half) at = std::min(at, offset + (body->size() - offset) / 2);
            if (ends_at) at = std::min(at, std::max(offset, *ends_at));
            *stop = at;
          }
          if (offset >= **stop) {
            if (stall) wait_released(std::chrono::seconds(60), true);
            return !ends_short;  // false closes the connection with the body short
          }
          // 20 ms of the pace at a time, and never ahead of it.
          std::size_t chunk = pace ? std::max<std::size_t>(pace / 50, 1) : **stop - offset;
          chunk = std::min({chunk, length, **stop - offset});
          if (pace) {
            // Reckoned from the start and not from the last write, so small lags do not add up: at
            // 16000 bytes a second, the piece after 8000 sent bytes is due at 500 ms.
            auto due = started + std::chrono::microseconds(*sent * 1'000'000 / pace);
            std::unique_lock lock(mutex_);
            // Only stopping the service ends this wait early; releasing stalls does not speed up a
            // paced body.
            if (cv_.wait_until(lock, due, [&] { return stopped_; })) return false;
          }
          if (!sink.write(body->data() + offset, chunk)) return false;
          *sent += chunk;
          // True asks the library for another call with the rest. At the stop, a stall holds the
          // connection before the short end closes it.
          if (offset + chunk < **stop) return true;
          if (stall) wait_released(std::chrono::seconds(60), true);
          return !ends_short;
        });
    return;
  }
  res.set_content(reply.body, reply.content_type);
}

}  // namespace melvo::test
