/*
 * Answers the requests of a track start from one State that all route handlers share. A lookup
 * finds the track and returns URLs whose path is the one add() registered, and that route makes
 * the tone, counts the request and sets how the body is sent. The handlers hold State by shared
 * pointer, so they work on after the FakePlayerRoutes object is gone. The setters change State
 * under its mutex, so a change shows in later answers without registering a route again.
 */
#include "support/fake_service_player.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <thread>

#include "support/fake_service_catalogue.h"

namespace melvo::test {

namespace {

// Gives the key of the tracks map, so lookups ignore case. The lambda takes unsigned char because
// toupper is undefined for negative values.
std::string hash_key(std::string hash) {
  std::transform(hash.begin(), hash.end(), hash.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return hash;
}

// 16-bit mono PCM at 22.05 kHz: small enough to make on demand, plain enough for any decoder.
std::string make_tone(double frequency, double seconds) {
  constexpr int kRate = 22050;
  // A negative length counts as 0 and leaves a WAV of just the 44-byte header.
  auto frames = static_cast<std::uint32_t>(std::max(0.0, seconds) * kRate);
  std::uint32_t data_bytes = frames * 2;
  std::string out;
  out.reserve(44 + data_bytes);
  // WAV numbers are little-endian, so the low byte goes first on any host: 22050 (0x5622) is
  // written as 22 56 00 00.
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto put16 = [&](std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  };
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
  put32(36 + data_bytes);
  out += "WAVEfmt ";
  // The format block: 16 bytes long, PCM, one channel, the rate, 44100 bytes per second, 2 bytes
  // per frame, 16 bits per sample.
  put32(16);
  put16(1);
  put16(1);
  put32(kRate);
  put32(kRate * 2);
  put16(2);
  put16(16);
  out += "data";
  put32(data_bytes);
  for (std::uint32_t i = 0; i < frames; ++i) {
    double s = 0.3 * std::sin(2 * M_PI * frequency * i / kRate);
    // The peak is about 0.3 * 32767 = 9830, well inside 16 bits. The cast goes through the signed
    // type first because converting a negative double straight to unsigned is undefined.
    put16(static_cast<std::uint16_t>(static_cast<std::int16_t>(s * 32767)));
  }
  return out;
}

}  // namespace

struct FakePlayerRoutes::State {
  mutable std::mutex mutex;  // guards everything below
  std::map<std::string, FakeAudioTrack> tracks;
  // Keyed, like both counters, by the hash as spelled in add(), not by the upper-case key of
  // tracks.
  std::map<std::string, std::string> audio;  // made on first request
  std::map<std::string, std::size_t> audio_requests;
  std::map<std::string, std::size_t> backup_requests;
  std::chrono::milliseconds reply_delay{0};
  nlohmann::json open_time = 1700000000;
  std::string base;
  // Not owned: add() registers routes through it, so the service must still exist at each add().
  FakeService* fake = nullptr;
  FakeAudioFormat format;
};

FakePlayerRoutes::FakePlayerRoutes(FakeService& fake, FakeAudioFormat format)
    : state_(std::make_shared<State>()) {
  // Filled in before the format is stored, so the audio routes can call make without a check.
  if (!format.make) format.make = make_tone;
  state_->format = std::move(format);
  state_->base = fake.base_url();
  state_->fake = &fake;
  auto state = state_;
  // Waits the reply delay with the lock released, so other routes go on meanwhile.
  auto pause = [state] {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(state->mutex);
      delay = state->reply_delay;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
  };
  fake.route("GET", "plaingateway", "/v1/user_verify", [pause](const FakeRequest&) {
    pause();
    return FakeReply::json(
        {{"status", 1}, {"error_code", 0}, {"data", {{"auth", "fake-verify-auth"}}}});
  });
  fake.route("GET", "plaingateway", "/v1/authorization", [state, pause](const FakeRequest&) {
    pause();
    // Taken only after pause(), which locks the same mutex itself and would deadlock if it were
    // already held.
    std::lock_guard lock(state->mutex);
    return FakeReply::json({{"status", 1},
                            {"error_code", 0},
                            {"data", {{"auth", "fake-auth"}, {"open_time", state->open_time}}}});
  });
  auto lookup = [state, pause](const FakeRequest& req) {
    pause();
    std::lock_guard lock(state->mutex);
    // The service reads hashes in any case; the page sends them lower-case.
    auto it = state->tracks.find(hash_key(req.param("hash")));
    // An unknown hash and a track set unplayable get the same answer.
    if (it == state->tracks.end() || !it->second.playable)
      return FakeReply::json(
          {{"status", 2}, {"error_code", 20018}, {"data", nlohmann::json::object()}});
    // Uses the stored spelling, not the one asked for, because the audio route is registered under
    // it.
    std::string url = state->base + "/audio/" + it->second.hash + "." + state->format.ext;
    nlohmann::json data{{"url", nlohmann::json::array({url})}, {"extName", state->format.ext}};
    data["backupUrl"] =
        it->second.backup ? nlohmann::json::array({url + "?copy=backup"}) : nlohmann::json::array();
    return FakeReply::json({{"status", 1}, {"error_code", 0}, {"data", data}});
  };
  FakeRouteOptions keyed{FakeSign::by_role, true};
  fake.route("GET", "gateway", "/tracker/v5/url", lookup, keyed);
  fake.route("GET", "gateway", "/v5/url", lookup, keyed);
  fake.route("POST", "gateway", "/v2/get_res_privilege/lite", [pause](const FakeRequest& req) {
    pause();
    // Parsed without exceptions: a malformed body gives a value that is not an object, and the
    // hash stays empty. Only the first resource is read.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    std::string hash;
    if (body.is_object() && body.contains("resource") && body["resource"].is_array() &&
        !body["resource"].empty())
      hash = body["resource"][0].value("hash", "");
    nlohmann::json goods = nlohmann::json::array();
    for (auto [quality, level] : {std::pair{"128", 2}, std::pair{"320", 4}, std::pair{"flac", 5}})
      goods.push_back({{"hash", hash}, {"level", level}, {"quality", quality}});
    return FakeReply::json(
        {{"status", 1}, {"error_code", 0}, {"data", {{{"relate_goods", goods}}}}});
  });
  // One audio route per track is registered as tracks are added (routes match whole paths).
}

void FakePlayerRoutes::add(FakeAudioTrack track) {
  // Copied before the track is moved into the map, since the path and the handler still need it.
  std::string hash = track.hash;
  {
    std::lock_guard lock(state_->mutex);
    state_->tracks[hash_key(hash)] = std::move(track);
  }
  auto state = state_;
  state_->fake->route(
      "GET", "audio", "/" + hash + "." + state_->format.ext,
      [state, hash](const FakeRequest& req) {
        std::lock_guard lock(state->mutex);
        // Cannot throw: the track is stored before its route exists, and tracks are never removed.
        const auto& t = state->tracks.at(hash_key(hash));
        const bool backup = req.param("copy") == "backup";
        // Counted before the status check, so backup requests answered with an error count too.
        ++(backup ? state->backup_requests : state->audio_requests)[hash];
        if (backup && t.backup_status != 200)
          return FakeReply::text("", "text/plain", t.backup_status);
        // Made with the mutex held, so simultaneous first requests make the audio once while
        // others wait.
        auto made = state->audio.find(hash);
        if (made == state->audio.end()) {
          std::string bytes = state->format.make(t.frequency, t.seconds);
          // A failure is not stored, so the next request tries again.
          if (bytes.empty()) return FakeReply::text("cannot make the audio", "text/plain", 500);
          made = state->audio.emplace(hash, std::move(bytes)).first;
        }
        FakeReply reply = FakeReply::text(made->second, state->format.mime);
        // For the default WAV a pace of 2 gives 2 * 44100 = 88200 bytes per second.
        reply.pace_bytes_per_second =
            static_cast<std::size_t>(t.pace * static_cast<double>(state->format.bytes_per_second));
        // The backup copy skips the cut-off, so it can be whole when the first URL breaks.
        if (!backup) {
          reply.ends_at = t.ends_at;
          reply.hold_at_end = t.hold_at_end;
        }
        return reply;
      },
      FakeRouteOptions{FakeSign::none});
}

void add_player_routes(FakeService& fake, double max_seconds,
                       const std::vector<std::string>& more_hashes, double pace,
                       FakeAudioFormat format) {
  // Kept for the life of the process, like the fake itself in tools/fake_service.
  static std::unique_ptr<FakePlayerRoutes> routes;
  // A second call replaces the object, but routes registered earlier keep their own State.
  routes = std::make_unique<FakePlayerRoutes>(fake, std::move(format));
  // The catalogue's songs sound at 330, 385, 440 Hz and so on, 55 Hz apart.
  double frequency = 330;
  for (const auto& song : fake_catalogue()) {
    routes->add({.hash = song.hash,
                 .seconds = std::min<double>(song.duration_s, max_seconds),
                 .frequency = frequency,
                 .pace = pace});
    frequency += 55;
  }
  // A tone is made on its first request only: many songs cost a route each until played.
  for (std::size_t i = 0; i < more_hashes.size(); ++i)
    routes->add({.hash = more_hashes[i],
                 .seconds = std::min(30.0, max_seconds),
                 .frequency = 262.0 + 33.0 * static_cast<double>(i % 16),
                 .pace = pace});
}

// Takes the hash in any case and ignores an unknown one. Only the lookups heed the flag: an audio
// URL already handed out still works.
void FakePlayerRoutes::set_playable(const std::string& hash, bool playable) {
  std::lock_guard lock(state_->mutex);
  if (auto it = state_->tracks.find(hash_key(hash)); it != state_->tracks.end())
    it->second.playable = playable;
}

// The hash must be spelled as in add(), unlike for set_playable; one never requested gives 0.
std::size_t FakePlayerRoutes::audio_requests(const std::string& hash) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->audio_requests.find(hash);
  return it == state_->audio_requests.end() ? 0 : it->second;
}

std::size_t FakePlayerRoutes::backup_requests(const std::string& hash) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->backup_requests.find(hash);
  return it == state_->backup_requests.end() ? 0 : it->second;
}

void FakePlayerRoutes::set_reply_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  // An answer already waiting keeps the delay it read.
  state_->reply_delay = delay;
}

void FakePlayerRoutes::set_open_time(nlohmann::json open_time) {
  std::lock_guard lock(state_->mutex);
  state_->open_time = std::move(open_time);
}

}  // namespace melvo::test
