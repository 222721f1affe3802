/*
 * Passes a track's title, artist, cover and length, and its playing or paused state, to the
 * desktop's media controls, and turns their button presses into player commands.
 * bind_media_controls sets the controls up and leaves a handler behind that translates each press
 * with media_key_for and sends it into the shared channel. The display functions can be called
 * separately and keep no state here. Errors that the controls return come back with a prefix
 * naming the failed step.
 */
#include "audio/media_events.h"

#include "log/log.h"

namespace melvo::audio {

std::optional<std::string> display_cover_url(const std::optional<std::string>& cover_url) {
  if (!cover_url) return std::nullopt;
  std::string url = *cover_url;
  constexpr std::string_view kSize = "{size}";
  // The search resumes 3 characters on, the length of "240", so inserted text is not scanned
  // again. In "c{size}.jpg" the match at 1 gives "c240.jpg" and the next search starts at 4.
  for (auto at = url.find(kSize); at != std::string::npos; at = url.find(kSize, at + 3))
    url.replace(at, kSize.size(), "240");
  if (!url.starts_with("http")) return std::nullopt;
  return url;
}

std::expected<void, std::string> update_smtc_display(TransportControls& controls,
                                                     std::string_view title,
                                                     std::string_view singer,
                                                     const std::optional<std::string>& cover_url,
                                                     std::optional<std::chrono::seconds> length) {
  DisplayInfo info;
  info.title = std::string(title);
  info.artist = std::string(singer);
  info.art_url = display_cover_url(cover_url);
  if (length) info.length = std::chrono::duration_cast<std::chrono::milliseconds>(*length);
  if (auto ok = controls.update_display(info); !ok)
    return std::unexpected("刷新 SMTC 浮层失败: " + ok.error());
  return {};
}

void set_smtc_playback_status(TransportControls& controls, bool playing) {
  controls.set_playback_status(playing ? PlaybackStatus::playing : PlaybackStatus::paused);
}

std::optional<MediaKeyCommand> media_key_for(MediaButton button) {
  switch (button) {
    case MediaButton::play:
      return MediaKeyCommand::play;
    case MediaButton::pause:
      return MediaKeyCommand::pause;
    case MediaButton::next:
      return MediaKeyCommand::next;
    case MediaButton::previous:
      return MediaKeyCommand::previous;
    default:
      return std::nullopt;
  }
}

std::expected<void, std::string> bind_media_controls(TransportControls& controls,
                                                     std::shared_ptr<MediaKeyChannel> keys) {
  if (auto ok = controls.connect(); !ok)
    return std::unexpected("获取原生 SMTC 失败: " + ok.error());
  if (auto ok = controls.enable(); !ok) return std::unexpected("启用 SMTC 失败: " + ok.error());
  const struct {
    MediaButton button;
    const char* failure;
  } buttons[] = {
      {MediaButton::play, "开启 Play 失败: "},
      {MediaButton::pause, "开启 Pause 失败: "},
      {MediaButton::next, "开启 Next 失败: "},
      {MediaButton::previous, "开启 Previous 失败: "},
  };
  for (const auto& b : buttons)
    if (auto ok = controls.enable_button(b.button); !ok)
      return std::unexpected(b.failure + ok.error());
  controls.set_playback_status(PlaybackStatus::stopped);
  // The handler captures the shared_ptr by value, so the channel lives as long as any copy of the
  // handler, even after this function has returned. Buttons without a command, such as stop, are
  // dropped.
  auto handler = [keys](MediaButton button) {
    if (auto command = media_key_for(button)) keys->send(*command);  // a closed channel drops it
  };
  if (auto ok = controls.set_button_handler(handler); !ok)
    return std::unexpected("绑定 SMTC ButtonPressed 失败: " + ok.error());
  log::info("原生 Windows SMTC 系统媒体传输控件双向绑定就绪");
  return {};
}

}  // namespace melvo::audio
