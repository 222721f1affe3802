// fake_service [--port N] [--log FILE]: serves the fake music service on 127.0.0.1 until SIGINT or
// SIGTERM. The first line on standard output is its base URL, "http://127.0.0.1:<port>"; point
// the player at it with MELVO_SERVICE_OVERRIDE=<that URL>. --port 0 (the default) picks a free
// port. --log FILE appends one JSON line per request received, before it is answered:
//   {"method":..., "role":..., "path":..., "query":[[k,v],...], "headers":[[name,value],...],
//    "body":...}
// with the query decoded and the headers in the order sent, so a check outside this process can
// read what the player sent. Its last line on standard output, when it ends, counts the requests
// and those whose signature or key it could not re-compute:
//   requests N, signature mismatches S, key mismatches K
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "support/fake_fixtures.h"
#include "support/fake_service.h"
#include "support/fake_service_account.h"
#include "support/fake_service_catalogue.h"
#include "support/fake_service_cloud.h"
#include "support/fake_service_player.h"
#include "support/fake_service_search.h"

namespace {

int usage() {
  std::fputs(
      "usage: fake_service [--port N] [--log FILE]   (0 <= N <= 65535; 0 picks a free port)\n",
      stderr);
  return 2;
}

// One line per request; lines from several server threads never interleave.
class RequestLog {
 public:
  explicit RequestLog(FILE* file) : file_(file) {}
  ~RequestLog() { std::fclose(file_); }

  void write(const melvo::test::FakeRequest& r) {
    nlohmann::json line{{"method", r.method}, {"role", r.role},       {"path", r.path},
                        {"query", r.query},   {"headers", r.headers}, {"body", r.body}};
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);
  }

 private:
  std::mutex mutex_;
  FILE* file_;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string log_path;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      std::string_view value = argv[++i];
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || ptr != value.data() + value.size() || port < 0 || port > 65535)
        return usage();
    } else if (arg == "--log" && i + 1 < argc && argv[i + 1][0] != '\0') {
      log_path = argv[++i];
    } else {
      return usage();
    }
  }

  std::shared_ptr<RequestLog> log;
  if (!log_path.empty()) {
    FILE* file = std::fopen(log_path.c_str(), "a");
    if (!file) {
      std::fprintf(stderr, "fake_service: cannot open the log %s\n", log_path.c_str());
      return 1;
    }
    log = std::make_shared<RequestLog>(file);
  }

  // Every thread the server starts inherits this mask, so only sigwait below sees the signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    melvo::test::FakeService fake(port);
    if (log) fake.observe([log](const melvo::test::FakeRequest& r) { log->write(r); });
    melvo::test::add_catalogue_routes(fake);
    melvo::test::add_cloud_routes(fake);
    melvo::test::add_search_routes(fake);
    // The fixtures' songs play too, so the page's lists can be tried by ear.
    melvo::test::add_player_routes(fake, 60, melvo::test::fixture_song_hashes());
    melvo::test::add_account_routes(fake);
    std::printf("%s\n", fake.base_url().c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    fake.stop();
    std::printf("requests %zu, signature mismatches %d, key mismatches %d\n", fake.request_count(),
                fake.signature_mismatches(), fake.key_mismatches());
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_service: %s\n", e.what());
    return 1;
  }
  return 0;
}
