// The fake service's side of the bench scripts that set the player beside gst-play-1.0: the
// catalogue with audio for every song (at most <seconds> each, sent at <pace> times real time,
// at once without it) on 127.0.0.1. Prints five lines: the base URL, the first song as a Track
// record (for set_queue), its audio URL (for gst-play-1.0), the first three songs as an array of
// Track records, and their three audio URLs; then serves until standard input closes.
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
      return fake.base_url() + "/audio/" + song.hash + ".wav";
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
