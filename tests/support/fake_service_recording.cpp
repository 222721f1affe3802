/*
 * Registers two POST handlers that record the bodies they receive and answer success. Both
 * handlers and the object share one mutex-guarded state through a shared_ptr, so the routes still
 * work after the FakeRecordingRoutes object is gone. Lookup answers come from a map that
 * set_audio_info fills, before or between requests.
 */
#include "support/fake_service_recording.h"

#include <algorithm>
#include <cctype>

#include "support/fake_service_signing.h"

namespace melvo::test {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Strings come back without quotes and other values as JSON text, so 1005 and "1005" give the same
// key input. A missing key gives an empty string.
std::string text_of(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

struct FakeRecordingRoutes::State {
  mutable std::mutex mutex;  // guards everything below
  std::map<std::string, nlohmann::json> info;  // by lower-case hash
  std::vector<nlohmann::json> lookups;
  std::vector<nlohmann::json> uploads;
  int bad_keys = 0;
};

FakeRecordingRoutes::FakeRecordingRoutes(FakeService& fake) : state_(std::make_shared<State>()) {
  auto state = state_;
  fake.route("POST", "audioinfo", "/v1/audio/audio", [state](const FakeRequest& req) {
    // Malformed JSON gives a discarded value instead of throwing. It then becomes {}, so the
    // request is still recorded, and counted as a bad key.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object()) body = nlohmann::json::object();
    std::string hash;
    if (body.contains("data") && body["data"].is_array() && !body["data"].empty() &&
        body["data"][0].is_object())
      hash = text_of(body["data"][0], "hash");
    std::string key = fake_md5_hex(text_of(body, "appid") + std::string(kFakeSignSalt) +
                                   text_of(body, "clientver") + text_of(body, "clienttime"));
    std::lock_guard lock(state->mutex);
    state->lookups.push_back(body);
    // A mismatch is counted but does not change the reply, so a test must ask bad_keys() to notice
    // it.
    if (text_of(body, "key") != key) ++state->bad_keys;
    auto it = state->info.find(lower(hash));
    nlohmann::json data = it == state->info.end() ? nlohmann::json::array() : it->second;
    return FakeReply::json({{"status", 1}, {"error_code", 0}, {"data", data}});
  });
  fake.route("POST", "gateway", "/playhistory/v1/upload_songs", [state](const FakeRequest& req) {
    // Non-objects are not replaced here: a malformed upload is stored as a discarded value.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    std::lock_guard lock(state->mutex);
    state->uploads.push_back(body);
    return FakeReply::json({{"status", 1}, {"error_code", 0}, {"data", nlohmann::json::object()}});
  });
}

void FakeRecordingRoutes::set_audio_info(const std::string& hash, nlohmann::json data) {
  std::lock_guard lock(state_->mutex);
  state_->info[lower(hash)] = std::move(data);
}

std::vector<nlohmann::json> FakeRecordingRoutes::lookups() const {
  std::lock_guard lock(state_->mutex);
  return state_->lookups;
}

std::vector<nlohmann::json> FakeRecordingRoutes::uploads() const {
  std::lock_guard lock(state_->mutex);
  return state_->uploads;
}

int FakeRecordingRoutes::bad_keys() const {
  std::lock_guard lock(state_->mutex);
  return state_->bad_keys;
}

}  // namespace melvo::test
