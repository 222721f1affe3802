// The fake service's side of the bench scripts that set the player beside gst-play-1.0: the
// catalogue with audio for every song (at most <seconds> each, sent at <pace> times real time,
// at once without it) on 127.0.0.1. Prints three lines: the base URL, the first song as a Track
// record (for set_queue), and its audio URL (for gst-play-1.0); then serves until standard input
// closes.
//   melvo_player_bench_service <seconds> [pace]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>

#include "support/fake_service.h"
#include "support/fake_service_catalogue.h"
#include "support/fake_service_player.h"
#include "support/fake_service_recording.h"

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  double pace = argc > 2 ? std::atof(argv[2]) : 0;
  if (seconds <= 0 || pace < 0) {
    std::cerr << "usage: melvo_player_bench_service <seconds> [pace]\n";
    return 2;
  }
  try {
    melvo::test::FakeService fake;
    melvo::test::add_catalogue_routes(fake);
    melvo::test::add_player_routes(fake, seconds, {}, pace);
    melvo::test::FakeRecordingRoutes recording(fake);
    const auto& song = melvo::test::fake_catalogue().front();
    nlohmann::json track{{"hash", song.hash},
                         {"name", song.name},
                         {"singer", song.singer},
                         {"album_id", song.album_id},
                         {"album_audio_id", song.album_audio_id},
                         {"duration", song.duration_s},
                         {"cover_url", nullptr},
                         {"fileid", nullptr}};
    std::cout << fake.base_url() << "\n"
              << track.dump() << "\n"
              << fake.base_url() << "/audio/" << song.hash << ".wav" << std::endl;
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
