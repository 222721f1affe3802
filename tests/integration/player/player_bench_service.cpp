// The fake service's side of the bench scripts that set the player beside gst-play-1.0: the
// catalogue with audio for every song (at most <seconds> each, sent at <pace> times real time,
// at once without it; a WAV tone, or with mp3 a 320 kbps MP3 as the service sends its "320"
// quality) on 127.0.0.1. Prints five lines: the base URL, the first song as a Track
// record (for set_queue), its audio URL (for gst-play-1.0), the first three songs as an array of
// Track records, and their three audio URLs; then serves until standard input closes.
//   melvo_player_bench_service <seconds> [pace] [wav|mp3]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/audio_fixtures.h"
#include "support/fake_service.h"
#include "support/fake_service_catalogue.h"
#include "support/fake_service_player.h"
#include "support/fake_service_recording.h"

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  double pace = argc > 2 ? std::atof(argv[2]) : 0;
  std::string format = argc > 3 ? argv[3] : "wav";
  if (seconds <= 0 || pace < 0 || (format != "wav" && format != "mp3")) {
    std::cerr << "usage: melvo_player_bench_service <seconds> [pace] [wav|mp3]\n";
    return 2;
  }
  try {
    melvo::test::FakeAudioFormat audio;
    if (format == "mp3") {
      constexpr int kKbps = 320;
      // Fails here, not at the first request, when lamemp3enc is missing.
      if (auto probe = melvo::test::make_mp3_tone(440, 1, kKbps); !probe) {
        std::cerr << "melvo_player_bench_service: " << probe.error() << "\n";
        return 1;
      }
      audio = {.ext = "mp3",
               .mime = "audio/mpeg",
               .bytes_per_second = kKbps * 1000 / 8,
               .make = [](double frequency, double secs) {
                 return melvo::test::make_mp3_tone(frequency, secs, kKbps).value_or(std::string());
               }};
    }
    melvo::test::FakeService fake;
    melvo::test::add_catalogue_routes(fake);
    melvo::test::add_player_routes(fake, seconds, {}, pace, audio);
    melvo::test::FakeRecordingRoutes recording(fake);
    auto track_of = [](const melvo::test::FakeSong& song) {
      return nlohmann::json{{"hash", song.hash},
                            {"name", song.name},
                            {"singer", song.singer},
                            {"album_id", song.album_id},
                            {"album_audio_id", song.album_audio_id},
                            {"duration", song.duration_s},
                            {"cover_url", nullptr},
                            {"fileid", nullptr}};
    };
    auto url_of = [&](const melvo::test::FakeSong& song) {
      return fake.base_url() + "/audio/" + song.hash + "." + audio.ext;
    };
    const auto& songs = melvo::test::fake_catalogue();
    nlohmann::json three = nlohmann::json::array();
    std::string three_urls;
    for (std::size_t i = 0; i < 3 && i < songs.size(); ++i) {
      three.push_back(track_of(songs[i]));
      three_urls += (i ? " " : "") + url_of(songs[i]);
    }
    std::cout << fake.base_url() << "\n"
              << track_of(songs.front()).dump() << "\n"
              << url_of(songs.front()) << "\n"
              << three.dump() << "\n"
              << three_urls << std::endl;
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    fake.stop();
  } catch (const std::exception& e) {
    std::cerr << "melvo_player_bench_service: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
