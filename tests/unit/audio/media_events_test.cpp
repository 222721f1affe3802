/*
 * Checks the path from a system media button to the key channel, and the display updates going the
 * other way. A RecordingTransportControls stands at the system end: it keeps what it was told and
 * fails at a step the test picks. A press goes in at the controls and comes out of the
 * MediaKeyChannel as a number, while statuses and displays are read back from the recording. The
 * first test also reads the process log, which the included header starts before the tests run.
 */
#include "audio/media_events.h"

#include <gtest/gtest.h>

#include "unit/audio/log_capture.h"

namespace melvo::audio {
namespace {

TEST(MediaControlsBinding, ButtonsBecomeMediaKeyCommands) {
  RecordingTransportControls controls;
  auto keys = std::make_shared<MediaKeyChannel>();
  ASSERT_TRUE(bind_media_controls(controls, keys));
  EXPECT_EQ(controls.enabled_buttons(),
            (std::vector<MediaButton>{MediaButton::play, MediaButton::pause, MediaButton::next,
                                      MediaButton::previous}));
  EXPECT_EQ(controls.statuses(), std::vector<PlaybackStatus>{PlaybackStatus::stopped});
  EXPECT_NE(test::logged_text().find("[INFO] 原生 Windows SMTC 系统媒体传输控件双向绑定就绪"),
            std::string::npos);

  for (auto b : {MediaButton::play, MediaButton::pause, MediaButton::next, MediaButton::previous,
                 MediaButton::stop, MediaButton::fast_forward, MediaButton::rewind})
    controls.press(b);
  // try_receive gives nothing once the channel is empty, so the loop ends there; seven presses
  // went in and four numbers are expected back, in press order.
  std::vector<int> got;
  while (auto k = keys->try_receive()) got.push_back(static_cast<int>(*k));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));  // stop, fast forward and rewind send nothing

  keys->close();  // the loop is gone: a press is dropped quietly
  EXPECT_TRUE(controls.press(MediaButton::play));
}

TEST(MediaControlsBinding, AFailingStepEndsTheBindingWithItsText) {
  const struct {
    RecordingTransportControls::Step step;
    const char* text;
  } cases[] = {
      {RecordingTransportControls::Step::connect, "获取原生 SMTC 失败: no bus"},
      {RecordingTransportControls::Step::enable, "启用 SMTC 失败: no bus"},
      {RecordingTransportControls::Step::enable_button, "开启 Play 失败: no bus"},
      {RecordingTransportControls::Step::set_button_handler,
       "绑定 SMTC ButtonPressed 失败: no bus"},
  };
  for (const auto& c : cases) {
    RecordingTransportControls controls;
    // The failure is armed before the bind, so the binding meets it on its way through the steps;
    // the expected text is that step's own prefix followed by the reason given here.
    controls.fail(c.step, "no bus");
    auto keys = std::make_shared<MediaKeyChannel>();
    auto bound = bind_media_controls(controls, keys);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), c.text);
    // A press on a bound control gives true even when the channel is closed, as in the test above;
    // false here shows that no binding was left behind.
    EXPECT_FALSE(controls.press(MediaButton::play));  // media keys stay without effect
    EXPECT_EQ(keys->size(), 0u);
  }
}

TEST(MediaControlsDisplay, CoverUrlRules) {
  EXPECT_EQ(display_cover_url("http://img/{size}/a_{size}.jpg"), "http://img/240/a_240.jpg");
  EXPECT_EQ(display_cover_url("https://img/a.jpg"), "https://img/a.jpg");
  EXPECT_EQ(display_cover_url("/img/a.jpg"), std::nullopt);
  // The scheme is compared case by case as written, so an upper-case one is refused like a
  // relative path.
  EXPECT_EQ(display_cover_url("HTTP://img/a.jpg"), std::nullopt);
  EXPECT_EQ(display_cover_url(std::nullopt), std::nullopt);

  RecordingTransportControls controls;
  ASSERT_TRUE(update_smtc_display(controls, "歌", "手", std::string("http://c/{size}.jpg"),
                                  std::chrono::seconds(215)));
  // A relative path gives no cover URL, and an update without one leaves the earlier art in place.
  ASSERT_TRUE(update_smtc_display(controls, "Next", "Singer", std::string("/relative.jpg")));
  auto shown = controls.displays();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "歌");
  EXPECT_EQ(shown[0].length, std::chrono::milliseconds(215000));
  EXPECT_EQ(shown[1].title, "Next");
  EXPECT_EQ(shown[1].art_url, "http://c/240.jpg");  // the previous picture stays

  controls.fail(RecordingTransportControls::Step::update_display, "bus closed");
  auto failed = update_smtc_display(controls, "a", "b", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "刷新 SMTC 浮层失败: bus closed");

  set_smtc_playback_status(controls, true);
  set_smtc_playback_status(controls, false);
  // There was no bind in this test, so the list has no leading stopped entry. The armed display
  // failure does not touch the status calls.
  EXPECT_EQ(controls.statuses(),
            (std::vector<PlaybackStatus>{PlaybackStatus::playing, PlaybackStatus::paused}));
}

}  // namespace
}  // namespace melvo::audio
