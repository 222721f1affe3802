#include "audio/engine.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace melvo::audio {

namespace {

constexpr const char* kCancelled = "切歌加载已被取消";
constexpr const char* kTimedOut = "音频流连接打开超时";
constexpr const char* kUnreadableFailure = "音频流加载或解码失败";

std::string prefixed(const char* step, const std::string& error) {
  return step + error;
}

double clamp_volume(double v) {
  return std::clamp(v, 0.0, 1.0);
}

std::uint64_t to_ms(std::optional<std::chrono::milliseconds> d) {
  if (!d || d->count() < 0) return 0;
  return static_cast<std::uint64_t>(d->count());
}

}  // namespace

std::expected<void, std::string> check_uri(std::string_view url) {
  if (url.empty()) return std::unexpected("URI 为空");
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return std::unexpected("URI 含有空白或控制字符");
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::unexpected("URI 缺少协议名");
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!alpha(url[0])) return std::unexpected("URI 协议名无效");
  for (char c : url.substr(0, colon))
    if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.')
      return std::unexpected("URI 协议名无效");
  return {};
}

AudioEngine::AudioEngine(std::unique_ptr<MediaBackend> backend,
                         std::shared_ptr<DeviceCatalog> devices,
                         std::shared_ptr<TransportControls> controls,
                         std::shared_ptr<runtime::Clock> clock)
    : devices_(std::move(devices)),
      controls_(std::move(controls)),
      clock_(std::move(clock)),
      backend_(std::move(backend)) {
  backend_->set_listener(this);
}

AudioEngine::~AudioEngine() = default;

std::expected<std::shared_ptr<AudioEngine>, std::string> AudioEngine::create(
    std::unique_ptr<MediaBackend> backend, std::shared_ptr<DeviceCatalog> devices,
    std::shared_ptr<TransportControls> controls, std::shared_ptr<runtime::Clock> clock) {
  auto engine = std::make_shared<AudioEngine>(std::move(backend), std::move(devices),
                                              std::move(controls), std::move(clock));
  if (auto ok = engine->backend_->set_volume(1.0); !ok)
    return std::unexpected(prefixed("设置初始音量失败: ", ok.error()));
  return engine;
}

// ---- load ----

std::expected<void, std::string> AudioEngine::load(std::string_view url,
                                                   const runtime::CancellationToken* token,
                                                   bool autoplay) {
  const Generation generation = next_generation_.fetch_add(1) + 1;
  {
    std::lock_guard lock(load_mutex_);
    last_load_error_.reset();  // a stale failure belongs to no one now
    loading_generation_ = generation;
    loading_.store(true);
  }
  // Every way out, an exception included, brings the flag down.
  struct Finish {
    AudioEngine& engine;
    Generation generation;
    bool succeeded = false;
    ~Finish() { engine.finish_load(generation, succeeded); }
  } finish{*this, generation};
  auto result = open_and_wait(generation, url, token, autoplay);
  finish.succeeded = result.has_value();
  return result;
}

std::expected<void, std::string> AudioEngine::open_and_wait(Generation generation,
                                                            std::string_view url,
                                                            const runtime::CancellationToken* token,
                                                            bool autoplay) {
  if (auto ok = check_uri(url); !ok)
    return std::unexpected(prefixed("创建音频流 Uri 失败: ", ok.error()));
  if (auto ok = backend_->check_source(url); !ok)
    return std::unexpected(prefixed("创建 MediaSource 失败: ", ok.error()));
  // From here on the previous source's messages are late and dropped.
  generation_.store(generation);
  if (auto ok = backend_->set_source(url, generation); !ok)
    return std::unexpected(prefixed("设置音频源失败: ", ok.error()));
  if (auto ok = backend_->play(); !ok) return std::unexpected(prefixed("播放失败: ", ok.error()));
  return poll_until_ready(generation, token, autoplay);
}

std::expected<void, std::string> AudioEngine::poll_until_ready(
    Generation generation, const runtime::CancellationToken* token, bool autoplay) {
  const runtime::CancellationToken& wait_token = token ? *token : never_;
  int buffering_polls = 0;
  for (int poll = 0; poll < kLoadPolls; ++poll) {
    if (token && token->is_cancelled()) return std::unexpected(kCancelled);
    if (auto failure = take_load_error(generation)) return std::unexpected(*failure);

    bool ready = false;
    if (auto state = backend_->state()) {
      switch (*state) {
        case PlaybackState::playing:
        case PlaybackState::paused:
          ready = true;
          break;
        case PlaybackState::buffering:
          ready = ++buffering_polls >= kBufferingPollsReady;
          break;
        case PlaybackState::opening:
        case PlaybackState::none:
          break;
      }
    }
    if (ready) {
      if (!autoplay) (void)backend_->pause();
      return {};
    }
    if (!runtime::sleep_for(*clock_, kLoadPollInterval, wait_token))
      return std::unexpected(kCancelled);
  }
  if (auto failure = take_load_error(generation)) return std::unexpected(*failure);
  return std::unexpected(kTimedOut);
}

std::optional<std::string> AudioEngine::take_load_error(Generation generation) {
  std::lock_guard lock(load_mutex_);
  if (!last_load_error_) return std::nullopt;
  auto error = std::move(*last_load_error_);
  last_load_error_.reset();
  if (error.generation != generation) return std::nullopt;
  return std::move(error.message);
}

void AudioEngine::finish_load(Generation generation, bool succeeded) {
  std::optional<std::string> late;
  {
    std::lock_guard lock(load_mutex_);
    if (loading_generation_ != generation) return;  // a newer load owns the flag now
    loading_.store(false);
    if (last_load_error_) {
      // The stream failed after the ready poll but before the flag came down: it is the playing
      // stream's failure now and goes where every later one goes.
      if (succeeded && last_load_error_->generation == generation)
        late = std::move(last_load_error_->message);
      last_load_error_.reset();
    }
  }
  if (late) send_event(EngineEvent::failed(std::move(*late)));
}

// ---- immediate operations ----

std::expected<void, std::string> AudioEngine::play() {
  if (auto ok = backend_->play(); !ok) return std::unexpected(prefixed("播放失败: ", ok.error()));
  return {};
}

std::expected<void, std::string> AudioEngine::pause() {
  if (auto ok = backend_->pause(); !ok) return std::unexpected(prefixed("暂停失败: ", ok.error()));
  return {};
}

std::expected<void, std::string> AudioEngine::seek(std::uint64_t position_ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto position = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(position_ms, kMax)));
  if (auto ok = backend_->seek(position); !ok)
    return std::unexpected(prefixed("Seek 失败: ", ok.error()));
  return {};
}

std::expected<void, std::string> AudioEngine::set_volume(double volume) {
  // NaN passes any clamp unchanged and would reach the player; refuse it with a reason.
  if (!std::isfinite(volume)) return std::unexpected("设置音量失败: 音量必须是有限数值");
  double v = clamp_volume(volume);
  if (auto ok = backend_->set_volume(v); !ok)
    return std::unexpected(prefixed("设置音量失败: ", ok.error()));
  std::lock_guard lock(volume_mutex_);
  volume_ = v;
  return {};
}

std::expected<void, std::string> AudioEngine::set_output_volume(double volume) {
  if (!std::isfinite(volume)) return std::unexpected("设置音量失败: 音量必须是有限数值");
  if (auto ok = backend_->set_volume(clamp_volume(volume)); !ok)
    return std::unexpected(prefixed("设置音量失败: ", ok.error()));
  return {};
}

double AudioEngine::volume() const {
  std::lock_guard lock(volume_mutex_);
  return volume_;
}

EngineStatus AudioEngine::status() {
  EngineStatus s;
  s.volume = volume();
  auto state = backend_->state().value_or(PlaybackState::none);
  s.position_ms = to_ms(backend_->position());
  s.duration_ms = to_ms(backend_->duration());
  s.is_playing = state == PlaybackState::playing;
  s.is_loading = state == PlaybackState::opening || state == PlaybackState::buffering;
  return s;
}

void AudioEngine::fade(double from, double to, std::uint64_t duration_ms) {
  if (fading_.exchange(true)) return;  // another fade owns the volume
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{fading_};
  constexpr std::uint64_t kLongestStepMs = 1ULL << 40;  // keeps the clock's arithmetic in range
  auto step = std::max(std::chrono::milliseconds(static_cast<std::int64_t>(
                           std::min(duration_ms / kFadeSteps, kLongestStepMs))),
                       kMinFadeStep);
  for (int i = 1; i <= kFadeSteps; ++i) {
    double v = clamp_volume(from + (to - from) * i / kFadeSteps);
    if (std::isfinite(v)) (void)backend_->set_volume(v);
    runtime::sleep_for(*clock_, step, never_);
  }
}

// ---- events ----

void AudioEngine::bind_player_events(std::shared_ptr<EngineEventChannel> events) {
  std::lock_guard lock(events_mutex_);
  events_ = std::move(events);
}

void AudioEngine::send_event(EngineEvent event) {
  std::shared_ptr<EngineEventChannel> events;
  {
    std::lock_guard lock(events_mutex_);
    events = events_;
  }
  if (events) events->send(std::move(event));  // never waits; a closed channel drops it
}

void AudioEngine::on_media_ended(Generation generation) {
  if (generation != generation_.load()) return;  // the previous source's late message
  send_event(EngineEvent::ended());
}

void AudioEngine::on_media_failed(Generation generation, std::optional<std::string> message) {
  if (generation != generation_.load()) return;
  std::string text = message ? std::move(*message) : std::string(kUnreadableFailure);
  {
    std::lock_guard lock(load_mutex_);
    if (loading_.load()) {
      last_load_error_ = LoadError{generation, std::move(text)};
      return;
    }
  }
  send_event(EngineEvent::failed(std::move(text)));
}

std::expected<void, std::string> AudioEngine::set_output_device(
    std::shared_ptr<OutputDevice> device) {
  return backend_->set_output_device(std::move(device));
}

}  // namespace melvo::audio
