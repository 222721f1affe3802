#pragma once
// The routes a track start needs: verification, authorisation, both tracker lookups, the
// privilege query, and the audio itself as generated tones under /audio/<hash>.wav (with a
// backup copy at the same path plus "?copy=backup"), or in another format given. Audio is made on
// first request and kept.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
  double pace = 0;       // the audio is sent at this many times real time; 0: at once
  // The first URL's body breaks off at this byte, every time it is asked for (a stream that
  // breaks for good, retries and ranged requests included).
  std::optional<std::size_t> ends_at{};
  // It holds the connection open at that byte until the fake's stalls are released, then breaks.
  bool hold_at_end = false;
  int backup_status = 200;  // anything else: the backup URL answers with it and no audio
};

// The WAV bytes of one second of the generated audio.
inline constexpr std::size_t kFakeAudioBytesPerSecond = 22050 * 2;

// How every track's audio is served: the file's extension (also the lookups' extName), its MIME
// type, the bytes of one second (for the pace) and the maker of a tone; an empty answer from the
// maker is served as a 500.
struct FakeAudioFormat {
  std::string ext = "wav";
  std::string mime = "audio/wav";
  std::size_t bytes_per_second = kFakeAudioBytesPerSecond;
  std::function<std::string(double frequency, double seconds)> make;  // empty: the WAV tone
};

class FakePlayerRoutes {
 public:
  explicit FakePlayerRoutes(FakeService& fake, FakeAudioFormat format = {});

  void add(FakeAudioTrack track);
  void set_playable(const std::string& hash, bool playable);
  // Audio requests served for a hash (whole or ranged), and those of its backup copy.
  std::size_t audio_requests(const std::string& hash) const;
  std::size_t backup_requests(const std::string& hash) const;
  // Every answer of the track-start routes (verification, authorisation, lookups, privileges)
  // waits this long first, as a slow service would.
  void set_reply_delay(std::chrono::milliseconds delay);
  // The authorisation's open_time, as the JSON number given.
  void set_open_time(nlohmann::json open_time);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// For tools/fake_service: every song of the fake catalogue is playable, with at most
// `max_seconds` of audio each; so are the songs of `more_hashes`, with at most 30 s each. All
// of it is sent at `pace` times real time (0: at once), in `format`.
void add_player_routes(FakeService& fake, double max_seconds,
                       const std::vector<std::string>& more_hashes = {}, double pace = 0,
                       FakeAudioFormat format = {});

}  // namespace melvo::test
