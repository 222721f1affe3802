#pragma once
// TransportControls: the desktop's media controls (media keys, the desktop's now-playing overlay).
// The player shows a track and whether it plays; the controls hand back button presses.
//
// The engine's port to the desktop: declared here by its user, implemented in platform/ (MPRIS over
// D-Bus, platform/media_controls/mpris_controls.h), built by app/ and handed to the engine.
// Tests: RecordingTransportControls (below). Nothing here knows tracks, queues or the engine; the
// player's rules sit above this door.
#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace melvo::audio {

enum class MediaButton { play, pause, next, previous, stop, fast_forward, rewind };

enum class PlaybackStatus { stopped, playing, paused };

struct DisplayInfo {
  std::string title;
  std::string artist;
  // Nothing keeps the picture shown before.
  std::optional<std::string> art_url;
  std::optional<std::chrono::milliseconds> length;
};

// Called on a platform thread; must only post (a channel send) and return.
using ButtonHandler = std::function<void(MediaButton)>;

// What the desktop reads and sets on demand rather than being told. All three are called on the
// controls' own thread: `position` and `volume` only read (no waits), `set_volume` only posts.
struct PlayerLink {
  std::function<std::chrono::microseconds()> position;
  std::function<double()> volume;
  std::function<void(double)> set_volume;
};

class TransportControls {
 public:
  virtual ~TransportControls() = default;

  // Binding, in this order; each returns the platform's own error text.
  // Reaches the desktop's controls (for MPRIS: the session bus).
  virtual std::expected<void, std::string> connect() = 0;
  // Publishes the controls so the desktop shows them.
  virtual std::expected<void, std::string> enable() = 0;
  // Offers one button to the desktop.
  virtual std::expected<void, std::string> enable_button(MediaButton button) = 0;
  // Presses arrive here from now on; replaces an earlier handler.
  virtual std::expected<void, std::string> set_button_handler(ButtonHandler handler) = 0;

  // Shows a track. Works before the binding too: what is set then is published by enable().
  virtual std::expected<void, std::string> update_display(const DisplayInfo& info) = 0;
  // Never fails towards the caller; a failure to publish is dropped.
  virtual void set_playback_status(PlaybackStatus status) = 0;
  // The volume changed (0.0 to 1.0); a failure to publish is dropped.
  virtual void show_volume(double volume) = 0;
  // The position and volume the desktop asks for, and its volume changes; replaces an earlier
  // link. Before one is set the desktop reads position 0 and volume 1.0 and cannot set it.
  virtual void set_player_link(PlayerLink link) = 0;
};

// Test double: remembers what it was told, can fail one binding step, and presses buttons.
class RecordingTransportControls final : public TransportControls {
 public:
  enum class Step { connect, enable, enable_button, set_button_handler, update_display };

  void fail(Step step, std::string message) {
    std::lock_guard lock(mutex_);
    failing_ = step;
    failure_ = std::move(message);
  }

  std::expected<void, std::string> connect() override { return step(Step::connect); }
  std::expected<void, std::string> enable() override { return step(Step::enable); }
  std::expected<void, std::string> enable_button(MediaButton button) override {
    auto ok = step(Step::enable_button);
    if (ok) {
      std::lock_guard lock(mutex_);
      buttons_.push_back(button);
    }
    return ok;
  }
  std::expected<void, std::string> set_button_handler(ButtonHandler handler) override {
    auto ok = step(Step::set_button_handler);
    if (ok) {
      std::lock_guard lock(mutex_);
      handler_ = std::move(handler);
    }
    return ok;
  }
  std::expected<void, std::string> update_display(const DisplayInfo& info) override {
    auto ok = step(Step::update_display);
    if (ok) {
      std::lock_guard lock(mutex_);
      if (!info.art_url && !displays_.empty()) {
        auto kept = info;
        kept.art_url = displays_.back().art_url;
        displays_.push_back(kept);
      } else {
        displays_.push_back(info);
      }
    }
    return ok;
  }
  void set_playback_status(PlaybackStatus status) override {
    std::lock_guard lock(mutex_);
    statuses_.push_back(status);
  }
  void show_volume(double volume) override {
    std::lock_guard lock(mutex_);
    volumes_.push_back(volume);
  }
  void set_player_link(PlayerLink link) override {
    std::lock_guard lock(mutex_);
    link_ = std::move(link);
  }
  // The link as the desktop would use it.
  PlayerLink link() const {
    std::lock_guard lock(mutex_);
    return link_;
  }
  std::vector<double> volumes() const {
    std::lock_guard lock(mutex_);
    return volumes_;
  }

  // Presses a button as the desktop would; false when no handler is bound.
  bool press(MediaButton button) {
    ButtonHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (!handler) return false;
    handler(button);
    return true;
  }

  std::vector<DisplayInfo> displays() const {
    std::lock_guard lock(mutex_);
    return displays_;
  }
  std::vector<PlaybackStatus> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  std::vector<MediaButton> enabled_buttons() const {
    std::lock_guard lock(mutex_);
    return buttons_;
  }

 private:
  std::expected<void, std::string> step(Step s) {
    std::lock_guard lock(mutex_);
    if (failing_ == s) return std::unexpected(failure_);
    return {};
  }

  mutable std::mutex mutex_;  // guards everything below
  std::optional<Step> failing_;
  std::string failure_;
  ButtonHandler handler_;
  std::vector<DisplayInfo> displays_;
  std::vector<PlaybackStatus> statuses_;
  std::vector<double> volumes_;
  PlayerLink link_;
  std::vector<MediaButton> buttons_;
};

}  // namespace melvo::audio
