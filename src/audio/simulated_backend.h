#pragma once
// SimulatedBackend: a media player on a clock of the caller's (a runtime::ManualClock in tests).
// Each source follows a script: how many state reads answer opening, then buffering, how long it
// is, when it ends or fails and with which text. Any operation can be made to fail, and the end
// or failure of a source (also an older one) can be sent by hand. Events are delivered on the
// thread that reads the state or calls update(), like a platform thread would.
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/media_backend.h"
#include "runtime/clock.h"

namespace melvo::audio {

struct SimulatedSource {
  int opening_polls = 0;    // state reads answering opening
  int buffering_polls = 0;  // then reads answering buffering
  bool buffer_forever = false;
  bool open_forever = false;
  std::chrono::milliseconds duration{180'000};
  bool reaches_end = true;  // ends when playback reaches `duration`
  // Fails at this state read (1-based); the read answers none.
  std::optional<int> fail_on_read;
  // Fails during the read that first answers ready; that read still answers ready.
  bool fail_when_ready = false;
  // Fails when playback reaches this position.
  std::optional<std::chrono::milliseconds> fail_at;
  // Stops moving at this position while it still reads as playing: a silent stall.
  std::optional<std::chrono::milliseconds> stall_at;
  std::optional<std::string> fail_message = std::string("模拟的播放失败");
};

class SimulatedBackend final : public MediaBackend {
 public:
  enum class Op {
    check_source,
    set_source,
    play,
    pause,
    seek,
    set_volume,
    state,
    set_output_device
  };

  struct VolumeChange {
    runtime::TimePoint at;
    double volume;
  };

  explicit SimulatedBackend(std::shared_ptr<runtime::Clock> clock);

  // The script of the next source (then the one after, ...); without one a source opens at once.
  void script_next(SimulatedSource source);
  // Makes `op` fail with `message` until recovered.
  void fail(Op op, std::string message);
  void recover(Op op);

  // Sends the end or a failure of the current source, or of an older `generation`.
  void emit_ended(std::optional<Generation> generation = std::nullopt);
  void emit_failed(std::optional<std::string> message,
                   std::optional<Generation> generation = std::nullopt);
  // Delivers a scripted end or failure whose time has come.
  void update();

  std::vector<VolumeChange> volume_log() const;
  double player_volume() const;
  Generation generation() const;
  std::string url() const;
  int state_reads() const;
  int play_calls() const;
  std::vector<std::chrono::milliseconds> seeks() const;
  std::shared_ptr<OutputDevice> output_device() const;
  bool playing() const;

  // MediaBackend
  void set_listener(MediaListener* listener) override;
  std::expected<void, std::string> check_source(std::string_view url) override;
  std::expected<void, std::string> set_source(std::string_view url, Generation generation) override;
  std::expected<void, std::string> play() override;
  std::expected<void, std::string> pause() override;
  std::expected<void, std::string> seek(std::chrono::milliseconds position) override;
  std::expected<void, std::string> set_volume(double volume) override;
  std::optional<PlaybackState> state() override;
  std::optional<std::chrono::milliseconds> position() override;
  std::optional<std::chrono::milliseconds> duration() override;
  std::expected<void, std::string> set_output_device(std::shared_ptr<OutputDevice> device) override;

 private:
  struct Pending {
    bool ended = false;
    std::optional<std::string> failure;
    bool failed = false;
    Generation generation = 0;
  };

  std::optional<std::string> failure_of(Op op) const;  // lock held
  std::chrono::milliseconds position_locked() const;   // lock held
  Pending due_locked();                                // lock held
  void deliver(const Pending& p);

  std::shared_ptr<runtime::Clock> clock_;
  MediaListener* listener_ = nullptr;

  mutable std::mutex mutex_;  // guards everything below; never held while calling the listener
  std::deque<SimulatedSource> scripts_;
  std::map<Op, std::string> failing_;
  std::vector<VolumeChange> volume_log_;
  double volume_ = 1.0;
  std::vector<std::chrono::milliseconds> seeks_;
  std::shared_ptr<OutputDevice> device_;

  bool has_source_ = false;
  SimulatedSource script_;
  Generation generation_ = 0;
  std::string url_;
  int reads_ = 0;
  int play_calls_ = 0;  // over the backend's life
  bool ready_seen_ = false;
  bool failed_ = false;
  bool ended_ = false;
  bool fail_at_sent_ = false;
  bool target_playing_ = false;
  std::chrono::milliseconds base_position_{0};
  runtime::TimePoint playing_since_{};
};

}  // namespace melvo::audio
