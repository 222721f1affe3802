#pragma once
// MediaBackend: the seam between the engine and the platform's media player. Only the engine and
// the backends include this; callers use AudioEngine (audio/engine.h).
//
// One backend drives one player that plays one source at a time. Every source is tagged with the
// generation the engine gives it, and every end or failure reported to the listener carries it,
// so the engine can drop what an older source says late. Calls come from worker threads and may
// block briefly; none waits for the stream. The backend checks nothing the engine already checks
// (URI syntax, volume range); it returns the platform's own error text, which the engine prefixes.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace melvo::audio {

using Generation = std::uint64_t;

enum class PlaybackState : std::uint8_t {
  none = 0,
  opening = 1,
  buffering = 2,
  playing = 3,
  paused = 4
};

// Told about the end and failure of a source, on a platform thread. Must only post or set a cell,
// never block, and never call back into the backend.
class MediaListener {
 public:
  virtual ~MediaListener() = default;
  virtual void on_media_ended(Generation generation) = 0;
  // `message` is nothing when the platform gave no readable text.
  virtual void on_media_failed(Generation generation, std::optional<std::string> message) = 0;
};

// An output device as the backend's catalog found it.
class OutputDevice {
 public:
  virtual ~OutputDevice() = default;
  virtual const std::string& id() const = 0;
};

class MediaBackend {
 public:
  virtual ~MediaBackend() = default;

  // Set once by the engine before any source; it outlives the backend's threads.
  virtual void set_listener(MediaListener* listener) = 0;

  // Whether this player can stream `url` at all (scheme, host).
  virtual std::expected<void, std::string> check_source(std::string_view url) = 0;
  // Replaces the source and starts opening it, paused. Returns before the stream is open.
  virtual std::expected<void, std::string> set_source(std::string_view url,
                                                      Generation generation) = 0;
  // Both do nothing without a source. Play after the end starts again from 0.
  virtual std::expected<void, std::string> play() = 0;
  virtual std::expected<void, std::string> pause() = 0;
  virtual std::expected<void, std::string> seek(std::chrono::milliseconds position) = 0;
  // A finite volume from 0.0 to 1.0.
  virtual std::expected<void, std::string> set_volume(double volume) = 0;

  // Nothing when the value cannot be read.
  virtual std::optional<PlaybackState> state() = 0;
  virtual std::optional<std::chrono::milliseconds> position() = 0;
  virtual std::optional<std::chrono::milliseconds> duration() = 0;

  // What the player is doing, in a few words for a log line (states, buffering); no URL.
  virtual std::string describe() { return {}; }

  // Plays on `device` from now on; null follows the system default. A source that plays keeps
  // playing at its position.
  virtual std::expected<void, std::string> set_output_device(
      std::shared_ptr<OutputDevice> device) = 0;
};

}  // namespace melvo::audio
