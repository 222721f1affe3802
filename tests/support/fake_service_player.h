#pragma once
// The routes a track start needs: verification, authorisation, both tracker lookups, the
// privilege query, and the audio itself as generated WAV tones under /audio/<hash>.wav (with a
// backup copy at the same path plus "?copy=backup"). Audio is made on first request and kept.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_service.h"

namespace melvo::test {

struct FakeAudioTrack {
  std::string hash;  // as the client sends it (the tracker lookups use the trimmed hash)
  double seconds = 5;
  double frequency = 440;
  bool playable = true;  // false: both lookups answer with no URL
  bool backup = true;    // a second URL after the first
};

class FakePlayerRoutes {
 public:
  explicit FakePlayerRoutes(FakeService& fake);

  void add(FakeAudioTrack track);
  void set_playable(const std::string& hash, bool playable);
  // Audio requests served for a hash (whole or ranged).
  std::size_t audio_requests(const std::string& hash) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// For tools/fake_service: every song of the fake catalogue is playable, with at most
// `max_seconds` of audio each; so are the songs of `more_hashes`, with at most 30 s each.
void add_player_routes(FakeService& fake, double max_seconds,
                       const std::vector<std::string>& more_hashes = {});

}  // namespace melvo::test
