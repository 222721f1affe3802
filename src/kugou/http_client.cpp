#include "kugou/http_client.h"

#include <curl/curl.h>

#include <cstring>
#include <string_view>
#include <system_error>

namespace melvo::kugou {

namespace {

std::once_flag g_curl_init;

// How long the network thread waits for sockets or a wake-up: curl's own timers cut it short
// while transfers run; with none, only a caller's wake-up matters.
constexpr int kBusyWaitMs = 1000;
constexpr int kIdleWaitMs = 60 * 60 * 1000;

CURLM* as_multi(void* p) {
  return static_cast<CURLM*>(p);
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Failures that happen before a byte of the request can have left: the server never saw it.
bool failed_before_sending(CURLcode code, CURL* easy) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return true;
    case CURLE_OPERATION_TIMEDOUT: {
      // A time-out while connecting or in the TLS handshake: the transfer never got to sending.
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      return pretransfer == 0;
    }
    default:
      return false;
  }
}

}  // namespace

struct HttpClient::Transfer {
  // Network thread only, once handed over.
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string post_body;
  char error_buf[CURL_ERROR_SIZE] = {};
  std::string body;
  bool too_large = false;

  // Guarded by mutex: what the caller waits for.
  std::mutex mutex;
  std::condition_variable cv;
  bool head_done = false;
  bool finished = false;
  bool cancelled = false;
  HttpOutcome::Phase cancel_phase = HttpOutcome::Phase::head;
  HttpOutcome outcome;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }

  static size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (size * n > kMaxBodyBytes - t->body.size()) {
      // Returning less than was given ends the transfer with a write error.
      t->too_large = true;
      return 0;
    }
    t->body.append(data, size * n);
    return size * n;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      // An interim 1xx head is followed by the real one.
      if (code >= 200) {
        std::lock_guard lock(t->mutex);
        t->head_done = true;
      }
    }
    return size * n;
  }
};

HttpClient::HttpClient(HttpSettings settings) : settings_(std::move(settings)) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  multi_ = curl_multi_init();
  if (!multi_) {
    broken_ = "curl_multi_init failed";
    return;
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    broken_ = std::string("cannot start the network thread: ") + e.what();
  }
}

HttpClient::~HttpClient() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (thread_.joinable()) {
    wake();
    thread_.join();
  }
  if (multi_) curl_multi_cleanup(as_multi(multi_));
}

void HttpClient::wake() {
  if (multi_) curl_multi_wakeup(as_multi(multi_));
}

std::shared_ptr<HttpClient::Transfer> HttpClient::make_transfer(const HttpRequest& request) {
  auto t = std::make_shared<Transfer>();
  CURL* e = curl_easy_init();
  if (!e) return nullptr;
  t->easy = e;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_timeout.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings_.connect_timeout.count()));
  if (settings_.gzip) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (!settings_.user_agent.empty())
    curl_easy_setopt(e, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());

  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (same_name(name, "Content-Type")) has_content_type = true;
    // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->headers = curl_slist_append(t->headers, line.c_str());
  }
  // A POST body is sent at once, without waiting for a "100 Continue".
  t->headers = curl_slist_append(t->headers, "Expect:");
  if (request.method == HttpMethod::post) {
    // No form content type of libcurl's own when the caller named none.
    if (!has_content_type) t->headers = curl_slist_append(t->headers, "Content-Type:");
    t->post_body = request.body.value_or(std::string());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->post_body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->post_body.data());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  return t;
}

HttpOutcome HttpClient::perform(const HttpRequest& request,
                                const runtime::CancellationToken* cancel) {
  HttpOutcome failed;
  failed.kind = HttpOutcome::Kind::failed;
  failed.surely_unsent = true;
  if (!broken_.empty()) {
    failed.error = broken_;
    return failed;
  }
  auto t = make_transfer(request);
  if (!t) {
    failed.error = "curl_easy_init failed";
    return failed;
  }

  runtime::CancellationToken::Registration reg;
  if (cancel) {
    reg = cancel->on_cancel([this, t] {
      {
        std::lock_guard lock(t->mutex);
        if (t->finished || t->cancelled) return;
        t->cancelled = true;
        t->cancel_phase = t->head_done ? HttpOutcome::Phase::body : HttpOutcome::Phase::head;
      }
      t->cv.notify_all();
      {
        std::lock_guard lock(mutex_);
        to_remove_.push_back(t);
      }
      wake();
    });
  }
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      failed.error = "HTTP client closed";
      return failed;
    }
    to_add_.push_back(t);
  }
  wake();

  std::unique_lock lock(t->mutex);
  t->cv.wait(lock, [&] { return t->finished || t->cancelled; });
  if (t->cancelled) {
    HttpOutcome out;
    out.kind = HttpOutcome::Kind::cancelled;
    out.phase = t->cancel_phase;
    return out;
  }
  return std::move(t->outcome);
}

void HttpClient::run() {
  CURLM* multi = as_multi(multi_);
  auto finish = [this, multi](const std::shared_ptr<Transfer>& t, HttpOutcome outcome) {
    if (t->easy) {
      curl_multi_remove_handle(multi, t->easy);
      running_.erase(t->easy);
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
    }
    {
      std::lock_guard lock(t->mutex);
      t->outcome = std::move(outcome);
      t->finished = true;
    }
    t->cv.notify_all();
  };

  while (true) {
    std::deque<std::shared_ptr<Transfer>> adds, removes;
    bool stop;
    {
      std::lock_guard lock(mutex_);
      adds.swap(to_add_);
      removes.swap(to_remove_);
      stop = stopping_;
    }
    if (stop) {
      HttpOutcome closed;
      closed.error = "HTTP client closed";
      for (auto& t : adds) finish(t, closed);
      while (!running_.empty()) {
        auto t = running_.begin()->second;
        finish(t, closed);
      }
      return;
    }
    for (auto& t : adds) {
      {
        std::lock_guard lock(t->mutex);
        if (t->cancelled) continue;
      }
      if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
        HttpOutcome out;
        out.error = "curl_multi_add_handle failed";
        out.surely_unsent = true;
        curl_easy_cleanup(t->easy);
        t->easy = nullptr;
        finish(t, std::move(out));
        continue;
      }
      running_[t->easy] = t;
    }
    for (auto& t : removes) {
      if (!t->easy || !running_.contains(t->easy)) continue;
      // The caller has gone already; the connection is closed with the transfer.
      curl_multi_remove_handle(multi, t->easy);
      running_.erase(t->easy);
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
    }

    int still_running = 0;
    curl_multi_perform(multi, &still_running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = running_.find(msg->easy_handle);
      if (it == running_.end()) continue;
      auto t = it->second;
      HttpOutcome out;
      CURLcode code = msg->data.result;
      if (code == CURLE_OK) {
        out.kind = HttpOutcome::Kind::reply;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &out.status);
        out.body = std::move(t->body);
      } else {
        out.kind = HttpOutcome::Kind::failed;
        out.too_large = t->too_large;
        std::string text = t->too_large      ? "响应超出大小上限 (16 MiB)"
                           : t->error_buf[0] ? std::string(t->error_buf)
                                             : curl_easy_strerror(code);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        out.error = std::move(text);
        out.surely_unsent = failed_before_sending(code, t->easy);
        std::lock_guard lock(t->mutex);
        out.phase = t->head_done ? HttpOutcome::Phase::body : HttpOutcome::Phase::head;
      }
      finish(t, std::move(out));
    }
    // With nothing running there is nothing to drive: wait for a caller's wake-up (one that came
    // before this call is kept), so an idle program does not run this code every second.
    curl_multi_poll(multi, nullptr, 0, running_.empty() ? kIdleWaitMs : kBusyWaitMs, nullptr);
  }
}

}  // namespace melvo::kugou
