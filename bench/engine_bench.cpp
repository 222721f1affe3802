// The engine's half of bench/engine_vs_gst_play.sh.
//   melvo_engine_bench serve mp3|wav <seconds>  serves a generated 440 Hz tone on 127.0.0.1 and
//                                               prints its URL; stops when standard input closes
//   melvo_engine_bench play <url>               plays the URL with the engine start-up builds
//                                               (sink from MELVO_AUDIO_SINK) until it ends
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "audio/native_engine.h"
#include "support/audio_fixtures.h"
#include "support/audio_server.h"

namespace {

int serve(const std::string& format, double seconds) {
  std::string body, type;
  if (format == "mp3") {
    auto mp3 = melvo::test::make_mp3_tone(440, seconds);
    if (!mp3) {
      std::cerr << "cannot make MP3: " << mp3.error() << "\n";
      return 1;
    }
    body = *mp3;
    type = "audio/mpeg";
  } else {
    body = melvo::test::make_wav_tone(440, seconds);
    type = "audio/wav";
  }
  melvo::test::AudioServer server;
  server.add("/stream." + format, std::move(body), type);
  std::cout << server.url("/stream." + format) << std::endl;
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}

int play(const std::string& url) {
  // No desktop media controls: they are never bound here, as they were not before.
  auto engine = melvo::audio::create_native_engine(
      std::make_shared<melvo::audio::RecordingTransportControls>());
  if (!engine) {
    std::cerr << engine.error() << "\n";
    return 1;
  }
  auto events = std::make_shared<melvo::audio::EngineEventChannel>();
  (*engine)->bind_player_events(events);
  if (auto ok = (*engine)->load(url, nullptr, true); !ok) {
    std::cerr << "load: " << ok.error() << "\n";
    return 1;
  }
  // Bounded: a stream that never ends is a failure, not a hang.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto e = events->try_receive()) {
      if (e->kind == melvo::audio::EngineEvent::Kind::ended) return 0;
      std::cerr << "failed: " << e->message << "\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::cerr << "no end within 10 minutes\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 4) return serve(argv[2], std::atof(argv[3]));
  if (mode == "play" && argc == 3) return play(argv[2]);
  std::cerr << "usage: melvo_engine_bench serve mp3|wav <seconds> | play <url>\n";
  return 2;
}
