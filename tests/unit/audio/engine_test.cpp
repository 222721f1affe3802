/*
 * Runs the engine's loading, events, seeking, volume and fades against a simulated backend and a
 * clock that the tests move. A test scripts the next source, loads it in virtual time and then
 * compares state reads, elapsed time, the volume log and the event channel. Where something must
 * happen in the middle of a load or fade, that call runs on a second thread; the test waits until
 * it sleeps on the clock, acts, and moves the clock on. Poll counts and times can therefore be
 * exact.
 */
#include "audio/engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "audio/simulated_backend.h"
#include "unit/audio/step_clock.h"

namespace melvo::audio {
namespace {

using namespace std::chrono_literals;
using test::run_in_virtual_time;
using test::StepClock;

constexpr const char* kUrl = "http://127.0.0.1:9/a.mp3";

struct Rig {
  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  SimulatedBackend* backend = nullptr;
  std::shared_ptr<RecordingTransportControls> controls =
      std::make_shared<RecordingTransportControls>();
  std::shared_ptr<EngineEventChannel> events = std::make_shared<EngineEventChannel>();
  // Owns the backend that the raw pointer above refers to; clock, controls and events are shared,
  // so the rig can read them while the engine runs.
  std::shared_ptr<AudioEngine> engine;

  Rig() {
    auto b = std::make_unique<SimulatedBackend>(clock);
    backend = b.get();
    engine =
        *AudioEngine::create(std::move(b), std::make_shared<FixedDeviceCatalog>(), controls, clock);
    // Bound before a test loads anything, so an event from the first source already has somewhere
    // to go.
    engine->bind_player_events(events);
  }

  std::expected<void, std::string> load(SimulatedSource script, bool autoplay = true,
                                        const runtime::CancellationToken* token = nullptr) {
    // The script has to be queued before load() opens the source. A null token means that the load
    // cannot be cancelled.
    backend->script_next(std::move(script));
    return run_in_virtual_time(*clock, [&] { return engine->load(kUrl, token, autoplay); });
  }
};

// A source that stays in buffering is accepted after enough polls instead of running into the
// timeout. The 24th poll ends the load without another wait, which gives 23 x 45 = 1035 ms.
TEST(EngineLoad, StreamThatKeepsBufferingIsReadyAtThe24thPoll) {
  Rig rig;
  SimulatedSource s;
  s.buffer_forever = true;
  auto result = rig.load(s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(rig.backend->state_reads(), 24);
  EXPECT_EQ(rig.clock->elapsed(), 23 * 45ms);  // a wait after each of the first 23 polls
  EXPECT_FALSE(rig.engine->is_loading());
}

TEST(EngineLoad, OpeningThenPlayingNeedsNoBufferingCount) {
  Rig rig;
  SimulatedSource s;
  s.opening_polls = 5;
  s.buffering_polls = 3;
  ASSERT_TRUE(rig.load(s));
  // Five opening polls, three buffering and the one that finds it playing make 9 reads, with 8
  // waits between them, 360 ms.
  EXPECT_EQ(rig.backend->state_reads(), 9);
  EXPECT_EQ(rig.clock->elapsed(), 8 * 45ms);
  auto status = rig.engine->status();
  EXPECT_TRUE(status.is_playing);
  EXPECT_FALSE(status.is_loading);
}

TEST(EngineLoad, TimesOutAfterAHundredPolls) {
  Rig rig;
  SimulatedSource s;
  s.open_forever = true;
  auto result = rig.load(s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "音频流连接打开超时");
  EXPECT_EQ(rig.backend->state_reads(), 100);
  // Here the last poll is followed by a wait as well, unlike a load that succeeds: 100 x 45 = 4500
  // ms before the timeout is reported.
  EXPECT_EQ(rig.clock->elapsed(), 100 * 45ms);
  EXPECT_FALSE(rig.engine->is_loading());
}

TEST(EngineLoad, FailureDuringLoadEndsItWithItsOwnText) {
  Rig rig;
  SimulatedSource s;
  s.open_forever = true;
  s.fail_on_read = 3;
  s.fail_message = "Not Found";
  auto result = rig.load(s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Not Found");
  // The failure comes with the third read. The wait after that read still runs, which makes 3 x 45
  // = 135 ms.
  EXPECT_EQ(rig.clock->elapsed(), 3 * 45ms);  // taken at the poll after the failure
  EXPECT_FALSE(rig.engine->is_loading());
  // load() has already returned the failure, so an event as well would report it twice.
  EXPECT_EQ(rig.events->size(), 0u);  // the loader's, not the event loop's

  // A failure without readable text.
  s.fail_message = std::nullopt;
  // Without a message the load falls back to a general text, so the error is not left blank.
  auto unreadable = rig.load(s);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "音频流加载或解码失败");
}

// The failure comes with read 100, and no later poll can pick it up. The engine has to look once
// more after its loop, or the timeout would hide the real cause.
TEST(EngineLoad, FailureAfterTheLastPollIsReportedInsteadOfTheTimeout) {
  Rig rig;
  SimulatedSource s;
  s.open_forever = true;
  s.fail_on_read = 100;
  s.fail_message = "decoder gave up";
  auto result = rig.load(s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "decoder gave up");
}

TEST(EngineLoad, CancellationDuringTheWaitEndsAtOnce) {
  Rig rig;
  SimulatedSource s;
  s.open_forever = true;
  rig.backend->script_next(s);
  runtime::CancellationToken token;
  auto done = std::async(std::launch::async, [&] { return rig.engine->load(kUrl, &token, true); });
  // Returns once the first sleep has begun; the 5 s are a limit in real time, so a broken engine
  // fails the test instead of hanging it.
  ASSERT_TRUE(rig.clock->wait_for_sleep(0, 5s));
  rig.clock->advance_to_next();
  ASSERT_TRUE(rig.clock->wait_for_sleep(1, 5s));  // in its second wait
  // The clock is not moved after this, so the load can end only if cancelling breaks off the
  // sleep. The elapsed time stays at the one finished wait, 45 ms.
  token.cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "切歌加载已被取消");
  EXPECT_FALSE(rig.engine->is_loading());
  EXPECT_EQ(rig.clock->elapsed(), 45ms);

  // Cancelled before it starts polling.
  runtime::CancellationToken early;
  early.cancel();
  // Called on the test's own thread with nobody moving the clock: a load that slept before looking
  // at the token would not return.
  auto at_once = rig.engine->load(kUrl, &early, true);
  ASSERT_FALSE(at_once);
  EXPECT_EQ(at_once.error(), "切歌加载已被取消");
}

// The loading flag belongs to the newest load. If an older one cleared it on the way out, the
// engine would look idle while the newer stream is still opening.
TEST(EngineLoad, AnOlderLoadEndingLeavesTheNewerLoadsFlagAlone) {
  Rig rig;
  SimulatedSource s;
  s.open_forever = true;
  rig.backend->script_next(s);
  rig.backend->script_next(s);
  runtime::CancellationToken first_token, second_token;
  auto first =
      std::async(std::launch::async, [&] { return rig.engine->load(kUrl, &first_token, true); });
  // The first load must be asleep before the second begins, or it would not be certain which of
  // them is the older.
  ASSERT_TRUE(rig.clock->wait_for_sleep(0, 5s));
  auto second =
      std::async(std::launch::async, [&] { return rig.engine->load(kUrl, &second_token, true); });
  ASSERT_TRUE(rig.clock->wait_for_sleep(1, 5s));
  first_token.cancel();  // superseded: it gives up while the newer load still waits
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(first.get());
  EXPECT_TRUE(rig.engine->is_loading());
  second_token.cancel();
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(rig.engine->is_loading());
}

TEST(EngineLoad, WithoutAutoplayItOpensPausedAndIsNeverStarted) {
  Rig rig;
  SimulatedSource s;
  s.buffering_polls = 2;
  // Opening and readiness do not depend on playing: the source goes through its two buffering
  // polls and the load succeeds while paused.
  ASSERT_TRUE(rig.load(s, /*autoplay=*/false));
  EXPECT_EQ(rig.backend->play_calls(), 0);  // a paused player makes no sound, not even briefly
  EXPECT_FALSE(rig.backend->playing());
  EXPECT_FALSE(rig.engine->status().is_playing);
}

// Each step puts its own prefix before the cause, so the error tells how far the load came. The
// flag must be cleared on these early returns too, or the engine would seem to be loading for
// good.
TEST(EngineLoad, StepFailuresCarryTheirStepAndClearTheLoadingFlag) {
  Rig rig;
  auto bad_uri = rig.engine->load("not a url", nullptr, true);
  ASSERT_FALSE(bad_uri);
  EXPECT_EQ(bad_uri.error(), "创建音频流 Uri 失败: URI 含有空白或控制字符");
  EXPECT_FALSE(rig.engine->is_loading());

  auto relative = rig.engine->load("/a.mp3", nullptr, true);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "创建音频流 Uri 失败: URI 缺少协议名");

  auto scheme = rig.engine->load("ftp://host/a.mp3", nullptr, true);
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error(), "创建 MediaSource 失败: 不支持的协议");

  rig.backend->fail(SimulatedBackend::Op::set_source, "no memory");
  auto source = rig.engine->load(kUrl, nullptr, true);
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error(), "设置音频源失败: no memory");
  EXPECT_FALSE(rig.engine->is_loading());
  // Left failing, this step would end the next load before it reached play.
  rig.backend->recover(SimulatedBackend::Op::set_source);

  rig.backend->fail(SimulatedBackend::Op::play, "device busy");
  auto play = rig.engine->load(kUrl, nullptr, true);
  ASSERT_FALSE(play);
  EXPECT_EQ(play.error(), "播放失败: device busy");
  EXPECT_FALSE(rig.engine->is_loading());
}

TEST(EngineEvents, EndAndFailureOfThePlayingSourceReachTheChannel) {
  Rig rig;
  SimulatedSource s;
  s.duration = 10s;
  ASSERT_TRUE(rig.load(s));
  // With no load running, a failure goes to the channel. The end sent after it is delivered as
  // well, in the same order.
  rig.backend->emit_failed(std::string(""));
  rig.backend->emit_ended();
  ASSERT_EQ(rig.events->size(), 2u);
  EXPECT_EQ(*rig.events->try_receive(), EngineEvent::failed(""));  // empty text stays empty
  EXPECT_EQ(*rig.events->try_receive(), EngineEvent::ended());
}

TEST(EngineEvents, LateMessagesOfAnOlderSourceAreDropped) {
  Rig rig;
  ASSERT_TRUE(rig.load({}));
  // Kept from before the second load, so the messages below can be sent in the name of the
  // replaced source.
  auto old = rig.backend->generation();
  ASSERT_TRUE(rig.load({}));
  rig.backend->emit_ended(old);
  rig.backend->emit_failed(std::string("old stream broke"), old);
  EXPECT_EQ(rig.events->size(), 0u);
  // Sent for the current source: the channel still works, and the zero above comes from dropping
  // old messages.
  rig.backend->emit_ended();
  EXPECT_EQ(rig.events->size(), 1u);
}

// The poll finds the stream ready and the failure follows before load() has returned. As load()
// reports success, the failure must go to the channel, or nobody would hear of it.
TEST(EngineEvents, FailureRightAfterTheReadyPollIsNotLost) {
  Rig rig;
  SimulatedSource s;
  s.opening_polls = 1;
  s.fail_when_ready = true;
  s.fail_message = "connection reset";
  ASSERT_TRUE(rig.load(s));  // the poll saw it ready first
  EXPECT_FALSE(rig.engine->is_loading());
  auto event = rig.events->try_receive();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, EngineEvent::failed("connection reset"));
}

TEST(EngineSeek, AtOrPastTheEndEndsTheSourceOnce) {
  // Once exactly at the end of the 180 s source and once a minute past it; both must behave alike
  // and stop at 180000 ms.
  for (std::uint64_t at : {180000u, 240000u}) {
    SCOPED_TRACE(at);
    Rig rig;
    ASSERT_TRUE(rig.load({}));  // 180 s long
    // Read before the seek, to check that the event names the source that ended.
    const auto source = rig.engine->generation();
    ASSERT_TRUE(rig.engine->seek(at));
    ASSERT_EQ(rig.events->size(), 1u);
    auto end = *rig.events->try_receive();
    EXPECT_EQ(end, EngineEvent::ended());
    EXPECT_EQ(end.generation, source);
    auto status = rig.engine->status();
    EXPECT_EQ(status.position_ms, 180000u);  // it stands at its end, not at 0
    EXPECT_FALSE(status.is_playing);
    ASSERT_TRUE(rig.engine->seek(at));  // ended already: nothing more to report
    // The backend's own end message for the same source must not add a second event, which could
    // make a listener move on twice.
    rig.backend->emit_ended();
    EXPECT_EQ(rig.events->size(), 0u);
    ASSERT_TRUE(rig.engine->play());  // played again, it starts over
    EXPECT_EQ(rig.engine->status().position_ms, 0u);
    EXPECT_TRUE(rig.engine->status().is_playing);
  }
}

TEST(EngineLoad, APauseDuringTheLoadWinsAndTheDesktopSeesIt) {
  Rig rig;
  SimulatedSource s;
  s.opening_polls = 4;
  rig.backend->script_next(s);
  auto loaded =
      std::async(std::launch::async, [&] { return rig.engine->load(kUrl, nullptr, true); });
  ASSERT_TRUE(rig.clock->wait_for_sleep(0, 5s));
  // Comes while the source is still opening, after a load that asked for autoplay. The later wish
  // counts, so becoming ready must not start playback.
  ASSERT_TRUE(rig.engine->pause());
  std::uint64_t seen = 0;
  // Moves the clock from one sleep to the next until the load is done. seen holds the sleeps
  // already dealt with, and the 5 ms real wait keeps the loop checking whether the load has
  // returned.
  while (loaded.wait_for(0ms) != std::future_status::ready)
    if (rig.clock->wait_for_sleep(seen, 5ms)) seen = rig.clock->advance_to_next();
  ASSERT_TRUE(loaded.get());
  EXPECT_FALSE(rig.backend->playing());
  EXPECT_FALSE(rig.engine->wants_playing());
  EXPECT_EQ(rig.controls->statuses().back(), PlaybackStatus::paused);
  ASSERT_TRUE(rig.engine->play());
  EXPECT_EQ(rig.controls->statuses().back(), PlaybackStatus::playing);
  rig.backend->emit_failed(std::string("broken"));
  // After a failure the desktop controls must not go on showing a playing track.
  EXPECT_EQ(rig.controls->statuses().back(), PlaybackStatus::paused);  // it no longer plays
}

TEST(EngineEvents, ScriptedEndArrivesOnceWhenPlaybackReachesIt) {
  Rig rig;
  SimulatedSource s;
  s.duration = 3s;
  ASSERT_TRUE(rig.load(s));
  // Sleeps 5 s past the start of a 3 s source; the position stops at 3000 ms, and two updates
  // still give a single event.
  run_in_virtual_time(*rig.clock,
                      [&] { runtime::sleep_for(*rig.clock, 5s, runtime::CancellationToken()); });
  EXPECT_EQ(rig.engine->status().position_ms, 3000u);
  rig.backend->update();
  rig.backend->update();
  EXPECT_EQ(rig.events->size(), 1u);
  EXPECT_FALSE(rig.engine->status().is_playing);
  // Play after the end starts again from 0.
  ASSERT_TRUE(rig.engine->play());
  EXPECT_EQ(rig.engine->status().position_ms, 0u);
}

// Two levels are kept apart: the cell with the user's volume, read by volume(), and what the
// player is set to. Values outside 0 to 1 are clamped, but NaN and the infinities are refused and
// change neither.
TEST(EngineVolume, ClampsRefusesNonFiniteAndKeepsTheCellOnFailure) {
  Rig rig;
  ASSERT_TRUE(rig.engine->set_volume(1.7));
  EXPECT_EQ(rig.engine->volume(), 1.0);
  EXPECT_EQ(rig.backend->player_volume(), 1.0);
  ASSERT_TRUE(rig.engine->set_volume(-0.2));
  EXPECT_EQ(rig.engine->volume(), 0.0);
  EXPECT_EQ(rig.backend->player_volume(), 0.0);
  ASSERT_TRUE(rig.engine->set_volume(0.4));

  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    auto r = rig.engine->set_volume(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("设置音量失败: ")) << r.error();
    // A reason must follow the prefix; its wording is left open.
    EXPECT_GT(r.error().size(), std::string("设置音量失败: ").size());
    EXPECT_EQ(rig.engine->volume(), 0.4);
    EXPECT_EQ(rig.backend->player_volume(), 0.4);
  }

  // The output alone, as a track start mutes it: the user's volume stays.
  ASSERT_TRUE(rig.engine->set_output_volume(0.0));
  EXPECT_EQ(rig.backend->player_volume(), 0.0);
  EXPECT_EQ(rig.engine->volume(), 0.4);
  EXPECT_FALSE(rig.engine->set_output_volume(std::nan("")));
  // Held there, a new volume only changes the cell until the output is let go.
  ASSERT_TRUE(rig.engine->set_volume(0.6));
  EXPECT_EQ(rig.backend->player_volume(), 0.0);
  // Letting go brings the player to the volume chosen meanwhile, 0.6, without another
  // set_volume().
  rig.engine->release_output();
  EXPECT_EQ(rig.backend->player_volume(), 0.6);
  ASSERT_TRUE(rig.engine->set_volume(0.4));

  rig.backend->fail(SimulatedBackend::Op::set_volume, "mixer gone");
  auto failed = rig.engine->set_volume(0.9);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "设置音量失败: mixer gone");
  // The cell must not take 0.9 when the player refused it, or the engine would report a volume
  // that is not in effect.
  EXPECT_EQ(rig.engine->volume(), 0.4);
}

// The spacing is a tenth of the duration but at least 10 ms: 2000 gives 200 ms, while 50 would
// give 5 ms and 0 none, so both are raised to 10 ms.
TEST(EngineFade, TenStepsEvenlySpacedEndingAtTheTarget) {
  const struct {
    std::uint64_t duration_ms;
    std::chrono::milliseconds spacing;
  } cases[] = {{2000, 200ms}, {50, 10ms}, {0, 10ms}};
  for (const auto& c : cases) {
    Rig rig;
    ASSERT_TRUE(rig.engine->set_volume(1.0));
    auto start = rig.clock->now();
    // The log already holds entries from the setup, so the steps are counted from here.
    auto before = rig.backend->volume_log().size();
    run_in_virtual_time(*rig.clock, [&] { rig.engine->fade(0.8, 0.0, c.duration_ms); });
    auto log = rig.backend->volume_log();
    ASSERT_EQ(log.size() - before, 10u) << c.duration_ms;
    for (int i = 0; i < 10; ++i) {
      const auto& step = log[before + static_cast<std::size_t>(i)];
      EXPECT_EQ(step.at - start, i * c.spacing) << c.duration_ms << " step " << i;
      // The first step comes at once and is already one tenth down, 0.8 - 0.08 = 0.72; the tenth
      // lands on 0.
      EXPECT_NEAR(step.volume, 0.8 - 0.08 * (i + 1), 1e-9);
    }
    EXPECT_EQ(rig.backend->player_volume(), 0.0);
    EXPECT_EQ(rig.clock->now() - start, 10 * c.spacing);  // the wait follows the last step too
    EXPECT_EQ(rig.engine->volume(), 1.0);                 // the user's volume is untouched
    EXPECT_FALSE(rig.engine->is_fading());
  }
}

TEST(EngineFade, AnOverlappingFadeDoesNothing) {
  Rig rig;
  auto first = std::async(std::launch::async, [&] { rig.engine->fade(1.0, 0.0, 2000); });
  ASSERT_TRUE(rig.clock->wait_for_sleep(0, 5s));
  ASSERT_TRUE(rig.engine->is_fading());
  auto log_before = rig.backend->volume_log().size();
  // Runs on the test's thread while the first fade sleeps. Had it joined in, it would add a volume
  // entry and a second sleep, and the two ramps would pull the level in opposite directions.
  rig.engine->fade(0.0, 1.0, 50);  // returns at once
  EXPECT_EQ(rig.backend->volume_log().size(), log_before);
  EXPECT_EQ(rig.clock->sleeps_begun(), 1u);
  std::uint64_t seen = 0;
  while (first.wait_for(0ms) != std::future_status::ready) {
    if (rig.clock->wait_for_sleep(seen, 5ms)) seen = rig.clock->advance_to_next();
  }
  EXPECT_EQ(rig.backend->player_volume(), 0.0);
  EXPECT_FALSE(rig.engine->is_fading());
}

TEST(EngineFade, AFadeInEndsAtTheVolumeSetDuringItAndLetsGo) {
  Rig rig;
  // Holds the output at 0 while the user's volume stays at 1.0, the level this fade first heads
  // for.
  ASSERT_TRUE(rig.engine->set_output_volume(0.0));
  const auto before = rig.backend->volume_log().size();
  runtime::CancellationToken token;
  auto fading = std::async(std::launch::async, [&] { rig.engine->fade_in(190, token); });
  bool turned_down = false;
  for (std::uint64_t seen = 0; fading.wait_for(0ms) != std::future_status::ready;) {
    // Once a new sleep has begun, the step before it is in the log, so the count below is steady
    // while it is compared.
    if (!rig.clock->wait_for_sleep(seen, 5ms)) continue;
    // Five steps in, the user turns it down: the rest of the ramp heads for the new level.
    if (!turned_down && rig.backend->volume_log().size() == before + 5) {
      turned_down = true;
      // Five tenths of the way to 1.0 the player stands at 0.5. The remaining steps lead down to
      // 0.2, which is why no logged level may lie above 0.5.
      ASSERT_TRUE(rig.engine->set_volume(0.2));
      EXPECT_NEAR(rig.backend->player_volume(), 0.5, 1e-9);  // held: only the cell changed
    }
    seen = rig.clock->advance_to_next();
  }
  ASSERT_TRUE(turned_down);
  EXPECT_NEAR(rig.backend->player_volume(), 0.2, 1e-9);
  auto log = rig.backend->volume_log();
  for (std::size_t i = before; i < log.size(); ++i) EXPECT_LE(log[i].volume, 0.5 + 1e-9);
  // Let go: a new volume reaches the player at once.
  ASSERT_TRUE(rig.engine->set_volume(0.7));
  EXPECT_EQ(rig.backend->player_volume(), 0.7);
}

TEST(EngineFade, AFadeStopsWhenItsStartIsSupersededAndLeavesTheLevelToTheNewOne) {
  Rig rig;
  runtime::CancellationToken old_start;
  auto fading = std::async(std::launch::async, [&] { rig.engine->fade_out(160, old_start); });
  ASSERT_TRUE(rig.clock->wait_for_sleep(0, 5s));
  // Cancelled before the mute, in the order a newer start does it. A fade that took one more step
  // afterwards would make the output audible again and leave a fourth entry in the log.
  old_start.cancel();  // a newer start took over and mutes at once
  ASSERT_TRUE(rig.engine->set_output_volume(0.0));
  ASSERT_EQ(fading.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(rig.backend->player_volume(), 0.0);
  EXPECT_EQ(rig.backend->volume_log().size(), 3u);  // 1.0 at creation, one step, the mute
}

TEST(EngineStatus, BeforeAnySourceAndAfterSeek) {
  Rig rig;
  auto s = rig.engine->status();
  EXPECT_EQ(s.position_ms, 0u);
  EXPECT_EQ(s.duration_ms, 0u);
  EXPECT_EQ(s.volume, 1.0);
  EXPECT_FALSE(s.is_playing);
  EXPECT_FALSE(s.is_loading);
  // Play and pause without a source do nothing.
  EXPECT_TRUE(rig.engine->play());
  EXPECT_TRUE(rig.engine->pause());

  ASSERT_TRUE(rig.load({}));
  ASSERT_TRUE(rig.engine->seek(61000));
  ASSERT_EQ(rig.backend->seeks().size(), 1u);
  EXPECT_EQ(rig.backend->seeks()[0], 61000ms);
  EXPECT_EQ(rig.engine->status().position_ms, 61000u);

  // From here on the steps are made to fail, to check that seek and pause also put their own
  // prefix before the cause.
  rig.backend->fail(SimulatedBackend::Op::seek, "not seekable");
  auto seek = rig.engine->seek(1);
  ASSERT_FALSE(seek);
  EXPECT_EQ(seek.error(), "Seek 失败: not seekable");
  rig.backend->fail(SimulatedBackend::Op::pause, "x");
  EXPECT_EQ(rig.engine->pause().error(), "暂停失败: x");
}

}  // namespace
}  // namespace melvo::audio
