#pragma once
// The player's side of the desktop's media controls: what a track looks like there, whether it
// plays, and how button presses become MediaKeyCommands on the event loop's channel. The end and
// failure of a stream are bound on the engine (AudioEngine::bind_player_events).
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/events.h"
#include "audio/transport_controls.h"

namespace melvo::audio {

// The picture URL the controls are given: every "{size}" becomes "240"; only a result that begins
// with "http" (exact case) is used.
std::optional<std::string> display_cover_url(const std::optional<std::string>& cover_url);

// Shows a track. Without a usable cover the previous picture stays. "刷新 SMTC 浮层失败: " + the
// platform's text when the controls cannot be refreshed.
std::expected<void, std::string> update_smtc_display(
    TransportControls& controls, std::string_view title, std::string_view singer,
    const std::optional<std::string>& cover_url,
    std::optional<std::chrono::seconds> length = std::nullopt);

// Playing or paused; every failure is ignored.
void set_smtc_playback_status(TransportControls& controls, bool playing);

// Play, pause, next and previous; nothing for every other button.
std::optional<MediaKeyCommand> media_key_for(MediaButton button);

// Connects and enables the controls and their four buttons, shows Stopped and sends each press of
// them into `keys`. A failing step ends the binding with its text (the later steps are skipped);
// success is logged.
std::expected<void, std::string> bind_media_controls(TransportControls& controls,
                                                     std::shared_ptr<MediaKeyChannel> keys);

}  // namespace melvo::audio
