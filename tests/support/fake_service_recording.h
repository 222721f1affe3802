#pragma once
// The routes a play recording calls: the audio-info cover lookup (POST audioinfo /v1/audio/audio)
// and the cloud play-history upload (POST gateway /playhistory/v1/upload_songs). The lookup answers
// the `data` set for the asked hash, or an empty list; it checks the body's `key` against its own
// MD5 of appid, salt, clientver and clienttime. The upload answers success and keeps the bodies.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_service.h"

namespace melvo::test {

class FakeRecordingRoutes {
 public:
  explicit FakeRecordingRoutes(FakeService& fake);

  // The reply's `data` for `hash` (compared ignoring ASCII case); without one it is [].
  void set_audio_info(const std::string& hash, nlohmann::json data);

  std::vector<nlohmann::json> lookups() const;  // request bodies, in order
  std::vector<nlohmann::json> uploads() const;  // request bodies, in order
  int bad_keys() const;                         // lookups whose `key` did not match

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace melvo::test
