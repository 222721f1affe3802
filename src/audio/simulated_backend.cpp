/*
 * Imitates a media player without producing sound: the position is worked out from the clock, and
 * the script of the loaded source decides when it opens, buffers, stalls, ends or fails.
 * set_source picks the script and resets the playback state, play asks for playback, and repeated
 * state() reads carry the source to ready, from where time counts. Due events are collected under
 * mutex_ and handed to the listener after it is released. Nothing runs in the background, so a
 * scripted event arrives only when state(), position() or update() is called.
 */
#include "audio/simulated_backend.h"

#include <algorithm>

namespace melvo::audio {

using std::chrono::milliseconds;

SimulatedBackend::SimulatedBackend(std::shared_ptr<runtime::Clock> clock)
    : clock_(std::move(clock)) {}

void SimulatedBackend::script_next(SimulatedSource source) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(source));
}

void SimulatedBackend::fail(Op op, std::string message) {
  std::lock_guard lock(mutex_);
  failing_[op] = std::move(message);
}

void SimulatedBackend::recover(Op op) {
  std::lock_guard lock(mutex_);
  failing_.erase(op);
}

std::optional<std::string> SimulatedBackend::failure_of(Op op) const {
  auto it = failing_.find(op);
  if (it == failing_.end()) return std::nullopt;
  return it->second;
}

void SimulatedBackend::emit_ended(std::optional<Generation> generation) {
  Generation g;
  {
    std::lock_guard lock(mutex_);
    g = generation.value_or(generation_);
  }
  if (listener_) listener_->on_media_ended(g);
}

void SimulatedBackend::emit_failed(std::optional<std::string> message,
                                   std::optional<Generation> generation) {
  Generation g;
  {
    std::lock_guard lock(mutex_);
    g = generation.value_or(generation_);
    // A failure for an older generation is only reported. With source 5 loaded, emit_failed(text,
    // 4) tells the listener about 4 and source 5 plays on.
    if (!generation || *generation == generation_) {
      failed_ = true;
      target_playing_ = false;
    }
  }
  if (listener_) listener_->on_media_failed(g, std::move(message));
}

// Adds the time since playing_since_ to base_position_, but only while playing and after a read
// has answered ready. With base 10000 ms and 5000 ms played the result is 15000 ms, or 12000 ms if
// stall_at is 12000. A stall below the duration also keeps the scripted end from coming.
milliseconds SimulatedBackend::position_locked() const {
  auto p = base_position_;
  if (target_playing_ && ready_seen_)
    p += std::chrono::duration_cast<milliseconds>(clock_->now() - playing_since_);
  if (script_.stall_at) p = std::min(p, *script_.stall_at);
  return std::min(p, script_.duration);
}

// Reports at most one event per call and records it in the flags, so the next call does not repeat
// it. The failure is checked first: with fail_at equal to the duration, the source fails and does
// not end.
SimulatedBackend::Pending SimulatedBackend::due_locked() {
  Pending p;
  p.generation = generation_;
  if (!has_source_ || failed_ || ended_) return p;
  auto pos = position_locked();
  if (script_.fail_at && !fail_at_sent_ && pos >= *script_.fail_at) {
    fail_at_sent_ = true;
    failed_ = true;
    target_playing_ = false;
    p.failed = true;
    p.failure = script_.fail_message;
    return p;
  }
  if (script_.reaches_end && target_playing_ && pos >= script_.duration) {
    ended_ = true;
    base_position_ = script_.duration;
    target_playing_ = false;  // a player at its end shows paused
    p.ended = true;
  }
  return p;
}

// Call without mutex_ held: a listener may call back into the backend, and locking a std::mutex
// again on the same thread is undefined.
void SimulatedBackend::deliver(const Pending& p) {
  if (!listener_) return;
  if (p.failed) listener_->on_media_failed(p.generation, p.failure);
  if (p.ended) listener_->on_media_ended(p.generation);
}

void SimulatedBackend::update() {
  Pending p;
  {
    std::lock_guard lock(mutex_);
    p = due_locked();
  }
  deliver(p);
}

std::vector<SimulatedBackend::VolumeChange> SimulatedBackend::volume_log() const {
  std::lock_guard lock(mutex_);
  return volume_log_;
}
double SimulatedBackend::player_volume() const {
  std::lock_guard lock(mutex_);
  return volume_;
}
Generation SimulatedBackend::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}
std::string SimulatedBackend::url() const {
  std::lock_guard lock(mutex_);
  return url_;
}
int SimulatedBackend::state_reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}
int SimulatedBackend::play_calls() const {
  std::lock_guard lock(mutex_);
  return play_calls_;
}
std::vector<milliseconds> SimulatedBackend::seeks() const {
  std::lock_guard lock(mutex_);
  return seeks_;
}
std::shared_ptr<OutputDevice> SimulatedBackend::output_device() const {
  std::lock_guard lock(mutex_);
  return device_;
}
bool SimulatedBackend::playing() const {
  std::lock_guard lock(mutex_);
  return has_source_ && target_playing_;
}

void SimulatedBackend::set_listener(MediaListener* listener) {
  listener_ = listener;
}

std::expected<void, std::string> SimulatedBackend::check_source(std::string_view url) {
  std::lock_guard lock(mutex_);
  if (auto f = failure_of(Op::check_source)) return std::unexpected(*f);
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return std::unexpected("不支持的协议");
  return {};
}

std::expected<void, std::string> SimulatedBackend::set_source(std::string_view url,
                                                              Generation generation) {
  std::lock_guard lock(mutex_);
  // Fails before anything changes, so the old source keeps its generation and playback state, and
  // the queued script stays for the next attempt.
  if (auto f = failure_of(Op::set_source)) return std::unexpected(*f);
  has_source_ = true;
  url_ = std::string(url);
  generation_ = generation;
  if (!scripts_.empty()) {
    script_ = std::move(scripts_.front());
    scripts_.pop_front();
  } else {
    script_ = SimulatedSource{};
  }
  reads_ = 0;
  // The new source waits for its own play(), while volume, output device, seeks and the play count
  // carry over.
  ready_seen_ = failed_ = ended_ = fail_at_sent_ = target_playing_ = false;
  base_position_ = milliseconds(0);
  return {};
}

std::expected<void, std::string> SimulatedBackend::play() {
  std::lock_guard lock(mutex_);
  if (auto f = failure_of(Op::play)) return std::unexpected(*f);
  ++play_calls_;
  if (!has_source_ || failed_) return {};
  if (ended_) {  // play after the end starts again from 0
    ended_ = false;
    base_position_ = milliseconds(0);
  }
  // A repeated play() must keep playing_since_, or the time played since then would vanish from
  // the position.
  if (!target_playing_) {
    target_playing_ = true;
    playing_since_ = clock_->now();
  }
  return {};
}

std::expected<void, std::string> SimulatedBackend::pause() {
  std::lock_guard lock(mutex_);
  if (auto f = failure_of(Op::pause)) return std::unexpected(*f);
  if (!has_source_ || failed_) return {};
  // The position is taken before target_playing_ is cleared, otherwise position_locked would leave
  // out the time just played.
  base_position_ = position_locked();
  target_playing_ = false;
  return {};
}

std::expected<void, std::string> SimulatedBackend::seek(milliseconds position) {
  std::lock_guard lock(mutex_);
  if (auto f = failure_of(Op::seek)) return std::unexpected(*f);
  if (!has_source_) return std::unexpected("没有已加载的音频源");
  seeks_.push_back(position);
  // Restarting playing_since_ keeps earlier playing time out of the new position: a seek to 60000
  // ms after 5000 ms of play gives 60000, not 65000.
  base_position_ = std::min(position, script_.duration);
  playing_since_ = clock_->now();
  ended_ = false;
  return {};
}

std::expected<void, std::string> SimulatedBackend::set_volume(double volume) {
  std::lock_guard lock(mutex_);
  if (auto f = failure_of(Op::set_volume)) return std::unexpected(*f);
  volume_ = volume;
  volume_log_.push_back({clock_->now(), volume});
  return {};
}

std::optional<PlaybackState> SimulatedBackend::state() {
  Pending p;
  std::optional<PlaybackState> answer;
  {
    std::lock_guard lock(mutex_);
    if (failure_of(Op::state)) return std::nullopt;
    if (!has_source_ || failed_) return PlaybackState::none;
    // With opening_polls 2 and buffering_polls 1, reads 1 and 2 answer opening, read 3 buffering,
    // and read 4 is ready. fail_on_read is tested first and so wins over both.
    int read = ++reads_;
    if (script_.fail_on_read && read == *script_.fail_on_read) {
      failed_ = true;
      target_playing_ = false;
      p.failed = true;
      p.failure = script_.fail_message;
      p.generation = generation_;
      answer = PlaybackState::none;
    } else if (script_.open_forever || read <= script_.opening_polls) {
      answer = PlaybackState::opening;
    } else if (script_.buffer_forever || read <= script_.opening_polls + script_.buffering_polls) {
      answer = PlaybackState::buffering;
    } else {
      // Time starts at the first ready read, so waiting in opening or buffering does not count as
      // played.
      if (!ready_seen_) {
        ready_seen_ = true;
        playing_since_ = clock_->now();
        if (script_.fail_when_ready) {
          p.failed = true;
          p.failure = script_.fail_message;
          p.generation = generation_;
        }
      }
      // due_locked would replace the failure already set for fail_when_ready.
      if (!p.failed) p = due_locked();
      answer = target_playing_ ? PlaybackState::playing : PlaybackState::paused;
      if (p.failed) {  // the failure lands right after this read has answered
        failed_ = true;
        target_playing_ = false;
      }
    }
  }
  deliver(p);
  return answer;
}

std::optional<milliseconds> SimulatedBackend::position() {
  Pending p;
  milliseconds pos;
  {
    std::lock_guard lock(mutex_);
    if (!has_source_) return milliseconds(0);
    p = due_locked();
    pos = position_locked();
  }
  deliver(p);
  return pos;
}

std::optional<milliseconds> SimulatedBackend::duration() {
  std::lock_guard lock(mutex_);
  // The length stays 0 until state() has answered ready once for this source.
  if (!has_source_ || !ready_seen_) return milliseconds(0);
  return script_.duration;
}

std::expected<void, std::string> SimulatedBackend::set_output_device(
    std::shared_ptr<OutputDevice> device) {
  std::lock_guard lock(mutex_);
  if (auto f = failure_of(Op::set_output_device)) return std::unexpected(*f);
  device_ = std::move(device);
  return {};
}

}  // namespace melvo::audio
