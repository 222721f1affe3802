/*
 * Wires a player coordinator to an engine, a service client and a database, so a test can start
 * tracks and then inspect what happened. SetUp builds the chain in dependency order, and the
 * backend, engine and client share one clock, so moving it moves them together. Tests first
 * register hashes as playable or not, then start a track, then read the recorded requests, toasts
 * and backend state.
 */
#pragma once
// The player on the simulated backend in virtual time, against the fake service's tracker routes
// and a real database file: the coordinator's tests and the playback commands' tests share it.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "../../integration/kugou/client_fixture.h"
#include "../audio/log_capture.h"
#include "../audio/step_clock.h"
#include "audio/engine.h"
#include "audio/simulated_backend.h"
#include "kugou/client.h"
#include "player/coordinator.h"
#include "storage/database.h"
#include "storage/settings.h"
#include "storage/snapshot.h"
#include "support/fake_service.h"
#include "support/fake_service_player.h"
#include "support/temp_dir.h"

namespace melvo::player {

using nlohmann::json;
using namespace std::chrono_literals;

inline Track make_track(std::string hash, std::string name = "") {
  Track t;
  t.hash = std::move(hash);
  // Reads t.hash because the parameter was moved from above; make_track("AAA") is named "曲目AAA".
  t.name = name.empty() ? "曲目" + t.hash : std::move(name);
  t.singer = "歌手";
  t.duration = 200;
  return t;
}

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = *storage::open_database(dir.path());
    auto backend_owned = std::make_unique<audio::SimulatedBackend>(clock);
    // The engine takes ownership below, so this raw pointer is kept first and is valid only while
    // the engine lives.
    backend = backend_owned.get();
    engine = *audio::AudioEngine::create(
        std::move(backend_owned), std::make_shared<audio::FixedDeviceCatalog>(), controls, clock);
    client = test::make_test_client(fake.base_url(), clock);
    player = std::make_shared<PlayerCoordinator>(engine, client, db, "320", false);
    player->set_app_handle([this](std::string_view m) {
      // A start may run on another thread, as with std::async, so the list is locked here and
      // copied under the same lock in toasts_seen.
      std::lock_guard lock(mutex);
      toasts.emplace_back(m);
    });
  }

  void add_playable(const std::string& hash) { routes.add({hash, 5, 440, true, true}); }
  void add_unplayable(const std::string& hash) { routes.add({hash, 5, 440, false, true}); }

  // Moves the clock while play_track runs; a test that needs time to stand still calls play_track
  // directly.
  std::expected<void, std::string> start(Track t, std::uint64_t at = 0, bool autoplay = true) {
    return test::run_in_virtual_time(*clock, [&] { return player->play_track(t, at, autoplay); });
  }

  // Keeps the order the fake lists its requests in, so the front is the first quality tried.
  std::vector<test::FakeRequest> lookups(std::string_view path = "/tracker/v5/url") const {
    std::vector<test::FakeRequest> out;
    for (auto& r : fake.requests())
      if (r.role == "gateway" && r.path == path) out.push_back(r);
    return out;
  }

  std::size_t count_requests(std::string_view role, std::string_view path) const {
    std::size_t n = 0;
    for (auto& r : fake.requests()) n += (r.role == role && r.path == path);
    return n;
  }

  static std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    // Resumes one character past each match, so overlaps count: "aa" occurs twice in "aaa".
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  std::vector<std::string> toasts_seen() {
    std::lock_guard lock(mutex);
    return toasts;
  }

  // Declared before the database so that it is destroyed after it.
  test::TempDir dir;
  std::shared_ptr<storage::Database> db;
  std::shared_ptr<test::StepClock> clock = std::make_shared<test::StepClock>();
  std::shared_ptr<audio::RecordingTransportControls> controls =
      std::make_shared<audio::RecordingTransportControls>();
  audio::SimulatedBackend* backend = nullptr;
  std::shared_ptr<audio::AudioEngine> engine;
  test::FakeService fake;
  // Must follow the fake, which its initializer uses.
  test::FakePlayerRoutes routes{fake};
  std::shared_ptr<kugou::KugouClient> client;
  std::shared_ptr<PlayerCoordinator> player;
  std::mutex mutex;
  std::vector<std::string> toasts;
};

}  // namespace melvo::player
