/*
 * Plays one source at a time through a media backend and reports its end or failure as events.
 * Each load takes a new generation number, by which late messages from an earlier source are
 * recognised and dropped. load opens the source and polls until it is ready; a failure arriving
 * meanwhile is parked in last_load_error_ for the poll, a later one goes to the event channel.
 * transport_mutex_ keeps wants_playing_ in step with play and pause, and output_mutex_ guards the
 * level sent to the player, which fades may hold apart from the user's volume.
 */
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

// Unknown and negative times become 0; a cast of -1 would give a huge unsigned number.
std::uint64_t to_ms(std::optional<std::chrono::milliseconds> d) {
  if (!d || d->count() < 0) return 0;
  return static_cast<std::uint64_t>(d->count());
}

}  // namespace

std::expected<void, std::string> check_uri(std::string_view url) {
  if (url.empty()) return std::unexpected("URI 为空");
  // Read as unsigned char, so UTF-8 bytes from 0x80 up pass; as signed values they would be
  // negative and refused as control characters.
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
  // The backend may call the on_media functions from here on; the members they use are already
  // initialised.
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
  // Overlapping loads get different numbers. generation_ itself changes only after the checks in
  // open_and_wait, so a refused URL leaves the current source's messages valid.
  const Generation generation = next_generation_.fetch_add(1) + 1;
  {
    std::lock_guard lock(load_mutex_);
    last_load_error_.reset();  // a stale failure belongs to no one now
    loading_generation_ = generation;
    loading_.store(true);
  }
  // Set before the source opens, so a play or pause called during the load overrides it and the
  // load follows the newer wish.
  wants_playing_.store(autoplay);
  // Every way out, an exception included, brings the flag down.
  struct Finish {
    AudioEngine& engine;
    Generation generation;
    bool succeeded = false;
    ~Finish() { engine.finish_load(generation, succeeded); }
  } finish{*this, generation};
  auto result = open_and_wait(generation, url, token);
  // Tells finish_load what to do with a failure still parked: after a success it becomes an event,
  // after a failed load it is discarded because the caller already gets an error.
  finish.succeeded = result.has_value();
  if (result) publish_status();
  return result;
}

std::expected<void, std::string> AudioEngine::open_and_wait(
    Generation generation, std::string_view url, const runtime::CancellationToken* token) {
  if (auto ok = check_uri(url); !ok)
    return std::unexpected(prefixed("创建音频流 Uri 失败: ", ok.error()));
  if (auto ok = backend_->check_source(url); !ok)
    return std::unexpected(prefixed("创建 MediaSource 失败: ", ok.error()));
  // From here on the previous source's messages are late and dropped.
  generation_.store(generation);
  // The generation is stored first, so a message about the new source that comes before this call
  // returns already matches.
  if (auto ok = backend_->set_source(url, generation); !ok)
    return std::unexpected(prefixed("设置音频源失败: ", ok.error()));
  {
    // A stream opened paused is never started: a paused player must not make a sound.
    std::lock_guard lock(transport_mutex_);
    // Read and acted on under the lock, so a pause cannot slip in between and be undone by this
    // play.
    if (wants_playing_.load()) {
      if (auto ok = backend_->play(); !ok)
        return std::unexpected(prefixed("播放失败: ", ok.error()));
    }
  }
  return poll_until_ready(generation, token);
}

std::expected<void, std::string> AudioEngine::poll_until_ready(
    Generation generation, const runtime::CancellationToken* token) {
  // A null token is replaced by never_, so the sleep below needs no separate case.
  const runtime::CancellationToken& wait_token = token ? *token : never_;
  int buffering_polls = 0;
  for (int poll = 0; poll < kLoadPolls; ++poll) {
    if (token && token->is_cancelled()) return std::unexpected(kCancelled);
    // Looked at before the state, so a source that has already reported a failure is not taken for
    // ready.
    if (auto failure = take_load_error(generation)) return std::unexpected(*failure);

    bool ready = false;
    // A state that cannot be read is not a failure; the poll just counts as not ready.
    if (auto state = backend_->state()) {
      switch (*state) {
        case PlaybackState::playing:
        case PlaybackState::paused:
          ready = true;
          break;
        case PlaybackState::buffering:
          // Counts buffering polls in total, not in a row: buffering, opening, buffering makes
          // two. A slow stream is thus accepted after enough of them instead of running into the
          // timeout.
          ready = ++buffering_polls >= kBufferingPollsReady;
          break;
        case PlaybackState::opening:
        case PlaybackState::none:
          break;
      }
    }
    if (ready) {
      std::lock_guard lock(transport_mutex_);
      // A pause may have come while the source was opening; it is applied again now that the
      // source is ready. The load succeeds even if this pause fails.
      if (!wants_playing_.load()) (void)backend_->pause();
      return {};
    }
    if (!runtime::sleep_for(*clock_, kLoadPollInterval, wait_token))
      return std::unexpected(kCancelled);
  }
  // A failure that arrived during the last sleep is reported with its own text rather than as a
  // timeout.
  if (auto failure = take_load_error(generation)) return std::unexpected(*failure);
  return std::unexpected(kTimedOut);
}

// Empties the slot even when the failure belongs to another load: load 5 finding a failure of
// source 4 drops it and carries on.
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
    // If load 4 starts while load 3 is still waiting, load 3 ends here without touching the flag
    // or the parked failure, both of which now serve load 4.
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
  // Sent after load_mutex_ is released, so the channel is never entered with that lock held.
  if (late) send_event(EngineEvent::failed(std::move(*late), generation));
}

// ---- immediate operations ----

std::expected<void, std::string> AudioEngine::play() {
  {
    std::lock_guard lock(transport_mutex_);
    if (auto ok = backend_->play(); !ok) return std::unexpected(prefixed("播放失败: ", ok.error()));
    // Changed only after the backend has accepted, so a refused play leaves the earlier wish in
    // force.
    wants_playing_.store(true);
  }
  ended_generation_.store(0);  // played again after its end, it starts over
  publish_status();
  return {};
}

std::expected<void, std::string> AudioEngine::pause() {
  {
    std::lock_guard lock(transport_mutex_);
    if (auto ok = backend_->pause(); !ok)
      return std::unexpected(prefixed("暂停失败: ", ok.error()));
    wants_playing_.store(false);
  }
  publish_status();
  return {};
}

std::expected<void, std::string> AudioEngine::seek(std::uint64_t position_ms) {
  const Generation source = generation_.load();
  const std::uint64_t length = to_ms(backend_->duration());
  // With a length of 200000 ms, a seek to 200000 or beyond ends the track. A length of 0 means it
  // is unknown, and the seek then goes to the backend as it is.
  if (length > 0 && position_ms >= length && source != 0) {
    // Dragged to the end: the track is over. The player is held at the start of the source, so
    // a later play begins it again, as after a natural end; the end is reported once, here.
    {
      std::lock_guard lock(transport_mutex_);
      (void)backend_->pause();
    }
    (void)backend_->seek(std::chrono::milliseconds(0));
    // The exchange makes a second drag to the end of the same source silent; it also makes
    // on_media_ended ignore a natural end of that source.
    if (ended_generation_.exchange(source) != source) send_event(EngineEvent::ended(source));
    return {};
  }
  // Milliseconds are signed here; a larger unsigned position would turn negative without this cap.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto position = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(position_ms, kMax)));
  if (auto ok = backend_->seek(position); !ok)
    return std::unexpected(prefixed("Seek 失败: ", ok.error()));
  // The source has left its end, so status shows the backend's position again and a new end can be
  // reported.
  ended_generation_.store(0);
  return {};
}

std::expected<void, std::string> AudioEngine::set_volume(double volume) {
  // NaN passes any clamp unchanged and would reach the player; refuse it with a reason.
  if (!std::isfinite(volume)) return std::unexpected("设置音量失败: 音量必须是有限数值");
  double v = clamp_volume(volume);
  {
    std::lock_guard lock(output_mutex_);
    // While a fade or set_output_volume holds the output, only the user's volume is recorded
    // below; release_output sends it to the player later.
    if (!output_held_) {
      if (auto ok = backend_->set_volume(v); !ok)
        return std::unexpected(prefixed("设置音量失败: ", ok.error()));
      output_ = v;
      ++output_owner_;
    }
  }
  {
    std::lock_guard lock(volume_mutex_);
    volume_ = v;
  }
  controls_->show_volume(v);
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
  s.duration_ms = to_ms(backend_->duration());
  const Generation ended = ended_generation_.load();
  // A seek to the end leaves the player at 0, so its own position would show the start. The end is
  // recognised by generation, and a mark left by an earlier source has no effect.
  if (ended != 0 && ended == generation_.load()) {
    s.position_ms = s.duration_ms;  // a source at its end stands there
    return s;
  }
  s.position_ms = to_ms(backend_->position());
  s.is_playing = state == PlaybackState::playing;
  s.is_loading = state == PlaybackState::opening || state == PlaybackState::buffering;
  return s;
}

bool AudioEngine::has_source() {
  return backend_->state().value_or(PlaybackState::none) != PlaybackState::none;
}

// ---- output level and fades ----

std::expected<void, std::string> AudioEngine::set_output_volume(double volume) {
  if (!std::isfinite(volume)) return std::unexpected("设置音量失败: 音量必须是有限数值");
  const double v = clamp_volume(volume);
  std::lock_guard lock(output_mutex_);
  output_held_ = true;
  // Raised before the backend is called, so a running fade stops at its next step even if setting
  // the level fails.
  ++output_owner_;
  if (auto ok = backend_->set_volume(v); !ok)
    return std::unexpected(prefixed("设置音量失败: ", ok.error()));
  output_ = v;
  return {};
}

void AudioEngine::release_output() {
  const double v = volume();
  std::lock_guard lock(output_mutex_);
  output_held_ = false;
  ++output_owner_;
  // On failure output_ keeps the last level the backend accepted, which is where the next fade
  // starts.
  if (backend_->set_volume(v)) output_ = v;
}

double AudioEngine::output_volume() const {
  std::lock_guard lock(output_mutex_);
  return output_;
}

template <class Target>
bool AudioEngine::run_fade(double from, Target target, std::uint64_t duration_ms,
                           const runtime::CancellationToken& token) {
  if (fading_.exchange(true)) return false;  // another fade owns the volume
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{fading_};
  std::uint64_t owner;
  {
    std::lock_guard lock(output_mutex_);
    output_held_ = true;
    // The number taken here is this fade's claim. set_output_volume and release_output raise it,
    // and a fade that finds another number stops without touching the level.
    owner = ++output_owner_;
  }
  constexpr std::uint64_t kLongestStepMs = 1ULL << 40;  // keeps the clock's arithmetic in range
  // A duration shorter than kFadeSteps divides to 0 and is raised to kMinFadeStep, so a very short
  // fade takes longer than asked.
  auto step = std::max(std::chrono::milliseconds(static_cast<std::int64_t>(
                           std::min(duration_ms / kFadeSteps, kLongestStepMs))),
                       kMinFadeStep);
  for (int i = 1; i <= kFadeSteps; ++i) {
    if (token.is_cancelled()) return false;
    {
      std::lock_guard lock(output_mutex_);
      if (output_owner_ != owner) return false;  // a newer start took the output
      // The target is asked at each step, so a fade in follows a volume changed on the way. From
      // 0.2 to 1.0, the half-way step gives 0.6 and the last one reaches 1.0.
      double v = clamp_volume(from + (target() - from) * i / kFadeSteps);
      // A NaN start or target survives the clamp; such a step is skipped. A step the backend
      // refuses is skipped too, and the fade goes on.
      if (std::isfinite(v) && backend_->set_volume(v)) output_ = v;
    }
    if (!runtime::sleep_for(*clock_, step, token)) return false;
  }
  return true;
}

void AudioEngine::fade(double from, double to, std::uint64_t duration_ms) {
  run_fade(
      from, [to] { return to; }, duration_ms, never_);
}

// The output stays held at the end, so a set_volume afterwards changes the stored volume but does
// not break the silence. It lasts until release_output or a later fade in.
void AudioEngine::fade_out(std::uint64_t duration_ms, const runtime::CancellationToken& token) {
  run_fade(
      output_volume(), [] { return 0.0; }, duration_ms, token);
}

void AudioEngine::fade_in(std::uint64_t duration_ms, const runtime::CancellationToken& token) {
  run_fade(
      output_volume(), [this] { return volume(); }, duration_ms, token);
  // Cancelled, the start that cancelled this one owns the output now. Otherwise the fade ended
  // (or another fade ran and it never began): the output goes to the volume and is let go.
  if (!token.is_cancelled()) release_output();
}

// ---- events ----

void AudioEngine::bind_player_events(std::shared_ptr<EngineEventChannel> events) {
  std::lock_guard lock(events_mutex_);
  events_ = std::move(events);
}

void AudioEngine::send_event(EngineEvent event) {
  std::shared_ptr<EngineEventChannel> events;
  {
    // The copied pointer keeps the channel alive if bind_player_events replaces it during the
    // send.
    std::lock_guard lock(events_mutex_);
    events = events_;
  }
  if (events) events->send(std::move(event));  // never waits; a closed channel drops it
}

void AudioEngine::publish_status() {
  const Generation source = generation_.load();
  // Built from the wish to play, not the backend's state, so a source that is still buffering
  // shows as playing. A source that has failed shows as paused until another one replaces it.
  bool audible = wants_playing_.load() && source != 0 && failed_generation_.load() != source;
  controls_->set_playback_status(audible ? PlaybackStatus::playing : PlaybackStatus::paused);
}

void AudioEngine::on_media_ended(Generation generation) {
  if (generation != generation_.load()) return;        // the previous source's late message
  if (ended_generation_.load() == generation) return;  // a seek has ended it already
  send_event(EngineEvent::ended(generation));
}

void AudioEngine::on_media_failed(Generation generation, std::optional<std::string> message) {
  if (generation != generation_.load()) return;
  std::string text = message ? std::move(*message) : std::string(kUnreadableFailure);
  {
    std::lock_guard lock(load_mutex_);
    // Tested under the lock with which finish_load lowers the flag, so a failure is either parked
    // before that or sent as an event after it, and cannot fall between the two.
    if (loading_.load()) {
      last_load_error_ = LoadError{generation, std::move(text)};
      return;
    }
  }
  // The stream no longer plays: the desktop must not go on showing it as playing.
  failed_generation_.store(generation);
  publish_status();
  send_event(EngineEvent::failed(std::move(text), generation));
}

// Takes the ordinary failure path for the current source: during a load the text becomes the
// load's error, afterwards it is sent as an event.
void AudioEngine::report_stall(std::string message) {
  on_media_failed(generation_.load(), std::move(message));
}

std::string AudioEngine::describe() {
  return backend_->describe();
}

std::expected<void, std::string> AudioEngine::set_output_device(
    std::shared_ptr<OutputDevice> device) {
  return backend_->set_output_device(std::move(device));
}

}  // namespace melvo::audio
