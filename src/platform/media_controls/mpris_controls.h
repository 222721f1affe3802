#pragma once
// MPRIS transport controls, the desktop's side of the engine's TransportControls port: the object
// /org/mpris/MediaPlayer2 under the name org.mpris.MediaPlayer2.melvo on the session bus, so media
// keys and desktop overlays reach us. Built by app/ and handed to the engine.
//
// Threads: D-Bus calls are served on a thread of our own that iterates a GMainContext of its own
// (never the GTK main loop). A button press only calls the handler, which posts and returns;
// the desktop's reads of Position and Volume and its writes of Volume go through the player
// link, which reads or posts. update_display, set_playback_status and show_volume may be called
// from any thread.
#include <memory>

#include "audio/transport_controls.h"

namespace melvo::platform {

inline constexpr const char* kMprisBusName = "org.mpris.MediaPlayer2.melvo";
inline constexpr const char* kMprisObjectPath = "/org/mpris/MediaPlayer2";

class MprisControls final : public audio::TransportControls {
 public:
  MprisControls();
  ~MprisControls() override;  // releases the name and stops the D-Bus thread
  MprisControls(const MprisControls&) = delete;
  MprisControls& operator=(const MprisControls&) = delete;

  std::expected<void, std::string> connect() override;
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> enable_button(audio::MediaButton button) override;
  std::expected<void, std::string> set_button_handler(audio::ButtonHandler handler) override;
  std::expected<void, std::string> update_display(const audio::DisplayInfo& info) override;
  void set_playback_status(audio::PlaybackStatus status) override;
  void show_volume(double volume) override;
  void set_player_link(audio::PlayerLink link) override;

  // The name owned on the bus once enabled: kMprisBusName, or it with ".instance<pid>" when
  // another player already holds it. Empty before.
  std::string bus_name() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace melvo::platform
