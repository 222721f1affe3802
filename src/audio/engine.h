#pragma once
// AudioEngine: the one place that drives the media player. It opens a stream URL and polls until
// it really plays, pauses, resumes, seeks, sets the volume, fades it in steps and reports where
// playback stands. One engine per process, built at start-up (audio/native_engine.h) and shared by
// the player, the playback commands, the device switch and the media-event handlers.
//
//   AudioEngine ── MediaBackend (gstreamer/ playbin per source, or SimulatedBackend)
//        │    └─── DeviceCatalog (GstDeviceMonitor, or FixedDeviceCatalog)
//        └──────── TransportControls (MPRIS in platform/, or the recording double)
//
// Threads: every call may come from any worker thread; load and fade block their caller (load at
// most 100 polls of 45 ms, a fade about ten step waits). All timing goes through the Clock given
// at construction, so tests run it in virtual time. The end or failure of a stream arrives on a
// platform thread: during a load a failure is kept for the loader, otherwise both go to the event
// channel bound by bind_player_events(). Messages of an older source are dropped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audio/device_catalog.h"
#include "audio/events.h"
#include "audio/media_backend.h"
#include "audio/transport_controls.h"
#include "runtime/cancellation.h"
#include "runtime/clock.h"

namespace melvo::audio {

struct EngineStatus {
  std::uint64_t position_ms = 0;
  std::uint64_t duration_ms = 0;
  double volume = 1.0;
  bool is_playing = false;
  bool is_loading = false;  // opening or buffering
};

inline constexpr std::chrono::milliseconds kLoadPollInterval{45};
inline constexpr int kLoadPolls = 100;
// A stream still buffering at this many polls is taken as playing.
inline constexpr int kBufferingPollsReady = 24;
inline constexpr int kFadeSteps = 10;
inline constexpr std::chrono::milliseconds kMinFadeStep{10};

class AudioEngine final : private MediaListener {
 public:
  AudioEngine(std::unique_ptr<MediaBackend> backend, std::shared_ptr<DeviceCatalog> devices,
              std::shared_ptr<TransportControls> controls, std::shared_ptr<runtime::Clock> clock);
  ~AudioEngine() override;
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // Builds the engine and sets the player's volume to 1.0 ("设置初始音量失败: " on failure).
  static std::expected<std::shared_ptr<AudioEngine>, std::string> create(
      std::unique_ptr<MediaBackend> backend, std::shared_ptr<DeviceCatalog> devices,
      std::shared_ptr<TransportControls> controls, std::shared_ptr<runtime::Clock> clock);

  // Opens `url` and waits until it plays, or, without autoplay, until it stands open and paused
  // (it is never started, so nothing is heard). A pause() during the load wins over autoplay.
  // Fails with "切歌加载已被取消" when `token` is cancelled, with a failure the player reported
  // meanwhile, or with "音频流连接打开超时". The source stays set on failure.
  std::expected<void, std::string> load(std::string_view url,
                                        const runtime::CancellationToken* token, bool autoplay);
  std::expected<void, std::string> play();   // "播放失败: "
  std::expected<void, std::string> pause();  // "暂停失败: "
  // A position at or past the end of the source ends it there, as if it had played to its end:
  // the end is reported once and the source stands paused at the end. "Seek 失败: "
  std::expected<void, std::string> seek(std::uint64_t position_ms);
  // Clamped to 0.0..1.0; a value that is not a finite number is refused. "设置音量失败: "
  // While a track start holds the output (below), only the cell changes: the start brings the
  // output to it when it lets go, and a fade-in ramps towards it.
  std::expected<void, std::string> set_volume(double volume);
  // The volume last set through set_volume; fades do not change it.
  double volume() const;
  // Never fails; what cannot be read reads as 0 or false.
  EngineStatus status();

  // The output level, apart from the user's volume. A track start takes the output (a mute
  // while a stream opens, a fade), and whoever takes it last owns it: an earlier fade stops at its
  // next step. set_output_volume() sets the output and holds it there; release_output() puts it
  // back to the volume cell and lets set_volume reach it again.
  std::expected<void, std::string> set_output_volume(double volume);
  void release_output();
  double output_volume() const;
  // Ten steps from `from` to `to` over `duration_ms`, holding the output. Returns at once,
  // changing nothing, while another fade runs.
  void fade(double from, double to, std::uint64_t duration_ms);
  // From the output as it is now down to silence, held there; stops early when `token` is
  // cancelled or another fade or hold takes the output.
  void fade_out(std::uint64_t duration_ms, const runtime::CancellationToken& token);
  // From the output as it is now up to the volume cell, read at each step so a volume set
  // meanwhile is where it ends; then the output is released. Cancelled, it leaves the output
  // where it stands to whoever cancelled it.
  void fade_in(std::uint64_t duration_ms, const runtime::CancellationToken& token);

  bool is_loading() const { return loading_.load(); }
  bool is_fading() const { return fading_.load(); }
  // Whether the listener wants sound: the last of play(), pause() and a load's autoplay.
  bool wants_playing() const { return wants_playing_.load(); }
  // Whether a source is set that can still play (not failed).
  bool has_source();
  // The tag of the source set last; events carry the tag of the source they are about.
  Generation generation() const { return generation_.load(); }

  // The playing stream has stalled (something watching found it playing but not moving): it is
  // reported as a failure of that stream, for the event loop to recover like a broken one.
  void report_stall(std::string message);
  // What the player is doing, for a log line.
  std::string describe();

  // Sends the player's end and failure events into `events` from now on (failures that arrive
  // while a load runs go to that load instead).
  void bind_player_events(std::shared_ptr<EngineEventChannel> events);

  // Output device: null follows the system default.
  std::expected<void, std::string> set_output_device(std::shared_ptr<OutputDevice> device);

  DeviceCatalog& devices() { return *devices_; }
  TransportControls& controls() { return *controls_; }
  runtime::Clock& clock() { return *clock_; }

 private:
  void on_media_ended(Generation generation) override;
  void on_media_failed(Generation generation, std::optional<std::string> message) override;

  std::expected<void, std::string> open_and_wait(Generation generation, std::string_view url,
                                                 const runtime::CancellationToken* token);
  std::expected<void, std::string> poll_until_ready(Generation generation,
                                                    const runtime::CancellationToken* token);
  // Takes the failure kept for the load of `generation`, if any.
  std::optional<std::string> take_load_error(Generation generation);
  // Ends a load: clears the loading flag, and hands a failure that came too late for the load
  // to the event channel instead of losing it.
  void finish_load(Generation generation, bool succeeded);
  void send_event(EngineEvent event);
  // Shows the desktop whether the listener hears the source now (wanted, set and not broken).
  void publish_status();
  // The steps of a fade; false when it ended early (cancelled, taken over, or another fade ran).
  template <class Target>
  bool run_fade(double from, Target target, std::uint64_t duration_ms,
                const runtime::CancellationToken& token);

  std::shared_ptr<DeviceCatalog> devices_;
  std::shared_ptr<TransportControls> controls_;
  std::shared_ptr<runtime::Clock> clock_;
  const runtime::CancellationToken never_;  // for waits without a token of their own

  mutable std::mutex volume_mutex_;  // guards volume_
  double volume_ = 1.0;

  // Guards the output level and its owner. Held across the player's set_volume (a property set
  // that never waits), so a step of a fade that lost the output can never land after the level
  // its new owner set.
  mutable std::mutex output_mutex_;
  double output_ = 1.0;
  bool output_held_ = false;
  std::uint64_t output_owner_ = 0;

  // Serialises the listener's wish with the player's play and pause, so a pause that comes
  // while a load starts the stream is never undone by it.
  std::mutex transport_mutex_;
  std::atomic<bool> wants_playing_{false};

  struct LoadError {
    Generation generation;
    std::string message;
  };
  std::mutex load_mutex_;  // guards last_load_error_, loading_generation_ and changes of loading_
  std::optional<LoadError> last_load_error_;
  Generation loading_generation_ = 0;  // the newest load; an older one ending leaves the flag alone
  std::atomic<bool> loading_{false};

  std::mutex events_mutex_;  // guards events_
  std::shared_ptr<EngineEventChannel> events_;

  std::atomic<bool> fading_{false};
  std::atomic<Generation> generation_{0};       // of the source set last
  std::atomic<Generation> next_generation_{0};  // handed to each load as it starts
  // The source a seek has put at its end, which then reads as standing there; 0 for none.
  std::atomic<Generation> ended_generation_{0};
  // The source whose stream broke after it opened; 0 for none.
  std::atomic<Generation> failed_generation_{0};

  // Last, so it is torn down first: its threads stop before the cells they report into go.
  std::unique_ptr<MediaBackend> backend_;
};

// Checks that `url` is an absolute URI (a scheme, no blanks or control characters); the error
// names what is wrong.
std::expected<void, std::string> check_uri(std::string_view url);

}  // namespace melvo::audio
