// fake_service [--port N]: serves the fake music service on 127.0.0.1 until SIGINT or SIGTERM.
// The first line on standard output is its base URL, "http://127.0.0.1:<port>"; point the player
// at it with MELVO_SERVICE_OVERRIDE=<that URL>. --port 0 (the default) picks a free port.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <string_view>

#include "support/fake_service.h"
#include "support/fake_service_catalogue.h"
#include "support/fake_service_player.h"
#include "support/fake_service_search.h"

namespace {

int usage() {
  std::fputs("usage: fake_service [--port N]   (0 <= N <= 65535; 0 picks a free port)\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      std::string_view value = argv[++i];
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || ptr != value.data() + value.size() || port < 0 || port > 65535)
        return usage();
    } else {
      return usage();
    }
  }

  // Every thread the server starts inherits this mask, so only sigwait below sees the signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    melvo::test::FakeService fake(port);
    melvo::test::add_catalogue_routes(fake);
    melvo::test::add_search_routes(fake);
    melvo::test::add_player_routes(fake, 60);
    std::printf("%s\n", fake.base_url().c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    fake.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_service: %s\n", e.what());
    return 1;
  }
  return 0;
}
