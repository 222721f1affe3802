#pragma once
// A whole player on virtual time: the engine over SimulatedBackend on a StepClock, a service
// client of the fake service (track-start and play-recording routes), a real database file and
// the recording media controls. The event loop, when started, runs on a thread of its own; the
// test moves time with drive_until().
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "audio/engine.h"
#include "audio/media_events.h"
#include "audio/simulated_backend.h"
#include "integration/kugou/client_fixture.h"
#include "player/coordinator.h"
#include "player/event_loop.h"
#include "storage/database.h"
#include "storage/secret_protector.h"
#include "storage/settings.h"
#include "support/fake_service.h"
#include "support/fake_service_player.h"
#include "support/fake_service_recording.h"
#include "support/temp_dir.h"
#include "unit/audio/log_capture.h"
#include "unit/audio/step_clock.h"

namespace melvo::test {

// Moves virtual time from one pending sleep to the next until `done` holds. Fails after ten
// real seconds without it.
template <class F>
bool drive_until(StepClock& clock, F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::uint64_t seen = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    if (clock.wait_for_sleep(seen, std::chrono::milliseconds(2))) seen = clock.advance_to_next();
  }
  return done();
}

// What the log got after this was made.
class LogMark {
 public:
  LogMark() : start_(logged_text().size()) {}
  std::string text() const { return logged_text().substr(start_); }
  bool has(const std::string& line) const { return text().find(line) != std::string::npos; }

 private:
  std::size_t start_;
};

inline player::Track make_track(const std::string& hash, const std::string& name) {
  player::Track t;
  t.hash = hash;
  t.name = name;
  t.singer = "歌手";
  t.album_id = "42";
  t.album_audio_id = 1000;
  t.duration = 180;
  return t;
}

struct PlayerRig {
  TempDir dir;
  std::shared_ptr<storage::Database> db;
  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  audio::SimulatedBackend* backend = nullptr;
  std::shared_ptr<audio::RecordingTransportControls> controls =
      std::make_shared<audio::RecordingTransportControls>();
  std::shared_ptr<audio::FixedDeviceCatalog> devices = std::make_shared<audio::FixedDeviceCatalog>();
  std::shared_ptr<audio::AudioEngine> engine;
  FakeService fake;
  FakePlayerRoutes routes{fake};
  FakeRecordingRoutes recording{fake};
  std::shared_ptr<kugou::KugouClient> client;
  std::shared_ptr<player::PlayerCoordinator> player;

  // The event loop, once started.
  std::shared_ptr<audio::MediaKeyChannel> keys;
  std::shared_ptr<audio::EngineEventChannel> events;
  std::future<void> loop;

  explicit PlayerRig(bool fade = false) {
    auto opened = storage::open_database(dir.path());
    if (!opened) throw std::runtime_error(opened.error());
    db = *opened;
    storage::set_secret_protector(*db, std::make_shared<storage::FixedKeyProtector>());
    auto b = std::make_unique<audio::SimulatedBackend>(clock);
    backend = b.get();
    engine = *audio::AudioEngine::create(std::move(b), devices, controls, clock);
    client = make_test_client(fake.base_url(), clock);
    player = std::make_shared<player::PlayerCoordinator>(engine, client, db, "320", fade);
  }

  ~PlayerRig() { stop_loop(); }

  std::string url(const std::string& hash) const { return fake.base_url() + "/audio/" + hash + ".wav"; }

  // Queues tracks (playable at the fake) with `start` current, in `mode`.
  std::vector<player::Track> queue(int n, player::PlayMode mode, std::size_t start = 0) {
    std::vector<player::Track> tracks;
    for (int i = 0; i < n; ++i) {
      std::string hash = "HASH" + std::to_string(i);
      routes.add({hash});
      tracks.push_back(make_track(hash, "曲目" + std::to_string(i)));
    }
    player->with_queue([&](player::PlayQueue& q) {
      q.set_mode(mode);
      q.replace(tracks, start);
      if (mode == player::PlayMode::shuffle) q.rebuild_shuffle_order();
    });
    return tracks;
  }

  // Starts the current track and waits for it.
  void start_current() {
    auto track = player->with_queue([](player::PlayQueue& q) { return q.current_track(); });
    ASSERT_TRUE(track);
    auto started = run_in_virtual_time(*clock, [&] { return player->play_track(*track, 0, true); });
    ASSERT_TRUE(started) << started.error();
  }

  std::optional<std::size_t> current_index() {
    return player->with_queue([](player::PlayQueue& q) { return q.current(); });
  }

  void start_loop() {
    keys = std::make_shared<audio::MediaKeyChannel>();
    events = std::make_shared<audio::EngineEventChannel>();
    engine->bind_player_events(events);
    ASSERT_TRUE(audio::bind_media_controls(*controls, keys));
    loop = std::async(std::launch::async, [k = keys, e = events, p = player] {
      player::run_player_event_loop(k, e, p);
    });
  }

  void stop_loop() {
    if (!loop.valid()) return;
    keys->close();
    events->close();
    bool ended = drive_until(*clock, [&] {
      return loop.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    });
    if (!ended) {
      ADD_FAILURE() << "the event loop did not end";
      std::abort();
    }
    loop.get();
  }

  // Plays the current source to its end in virtual time; the backend then reports the end.
  void play_to_end(std::chrono::milliseconds length = std::chrono::seconds(181)) {
    run_in_virtual_time(*clock, [&] {
      runtime::sleep_for(*clock, length, runtime::CancellationToken());
      backend->update();
    });
  }

  audio::PlaybackStatus last_status() const {
    auto s = controls->statuses();
    return s.empty() ? audio::PlaybackStatus::stopped : s.back();
  }
};

}  // namespace melvo::test
