// The engine over real GStreamer: generated audio served by a loopback HTTP server, played into
// fakesink (in real time) or decoded into a WAV file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "audio/engine.h"
#include "audio/gstreamer/gst_backend.h"
#include "audio/native_engine.h"
#include "support/audio_fixtures.h"
#include "support/audio_server.h"
#include "support/temp_dir.h"

namespace melvo::audio {
namespace {

using namespace std::chrono_literals;

// Plays generated tones from a loopback HTTP server through the real GStreamer backend and checks
// what the engine reports: status, load and seek errors, and the events it posts. Each Player owns
// one engine with its event channel, and its destruction tears the pipeline down, which some tests
// rely on to finish a file or count threads. Status changes arrive from other threads, so the
// tests poll with a limit and do not expect them at once. The last tests cover the native
// factory's sink variable and the listing of output devices, including a listing handed to an
// outside program.
constexpr const char* kFakeSink = "fakesink sync=true";

// Returns the first event to arrive, or nothing once the time is up. Where a test expects silence,
// the call lasts the whole timeout, so the timeout is also the length of the silence proved.
std::optional<EngineEvent> next_event(EngineEventChannel& events,
                                      std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto e = events.try_receive()) return e;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// Polls `check` every 20 ms until it holds or `timeout` passes.
template <class F>
bool eventually(F check, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return check();
}

// Bundles an engine with the channel its events go to. Setup errors are thrown because ASSERT
// cannot be used in a constructor; the test framework reports the exception as a failure.
struct Player {
  std::shared_ptr<EngineEventChannel> events = std::make_shared<EngineEventChannel>();
  std::shared_ptr<AudioEngine> engine;

  explicit Player(std::string sink = kFakeSink) {
    gst::GstBackendOptions options;
    options.sink_description = std::move(sink);
    auto backend = gst::create_gst_backend(options);
    if (!backend) throw std::runtime_error(backend.error());
    // Only the GStreamer backend and the clock are real here. The device catalog and transport
    // controls are test doubles, so no sound card or desktop session is needed.
    auto created =
        AudioEngine::create(std::move(*backend), std::make_shared<FixedDeviceCatalog>(),
                            std::make_shared<RecordingTransportControls>(), runtime::real_clock());
    if (!created) throw std::runtime_error(created.error());
    engine = *created;
    // Bound before anything is loaded, so no event can be missed.
    engine->bind_player_events(events);
  }
};

class GstEngine : public ::testing::Test {
 protected:
  // Lives in the fixture, so it outlasts the players that a test creates in its body.
  test::AudioServer server;
};

TEST_F(GstEngine, WavAndMp3PlayToTheEndOnce) {
  server.add("/tone.wav", test::make_wav_tone(440, 1.5), "audio/wav");
  std::vector<std::string> paths = {"/tone.wav"};
  // Gives an error where no MP3 can be made. That case is then announced as skipped while the WAV
  // case still runs.
  auto mp3 = test::make_mp3_tone(440, 1.5, 320);
  if (mp3) {
    server.add("/tone.mp3", *mp3, "audio/mpeg");
    paths.push_back("/tone.mp3");
  } else {
    std::cout << "[ SKIPPED  ] the MP3 case: " << mp3.error() << "\n";
  }
  for (const auto& path : paths) {
    Player p;
    auto loaded = p.engine->load(server.url(path), nullptr, true);
    ASSERT_TRUE(loaded) << path << ": " << loaded.error();
    // Loading is over by the time load returns, so this is checked at once and not polled.
    EXPECT_FALSE(p.engine->is_loading());
    ASSERT_TRUE(eventually([&] { return p.engine->status().is_playing; })) << path;
    EXPECT_TRUE(eventually([&] { return p.engine->status().duration_ms > 0; })) << path;
    // A tenth of the length is allowed either way, since MP3 coding pads the sound to whole
    // frames.
    EXPECT_NEAR(static_cast<double>(p.engine->status().duration_ms), 1500.0, 150.0) << path;
    // MP3 goes to mpg123's decoder: libav's would map libavcodec and what it links.
    EXPECT_EQ(test::read_file("/proc/self/maps").find("libavcodec"), std::string::npos) << path;

    auto end = next_event(*p.events, 15s);
    ASSERT_TRUE(end) << path << ": no end";
    EXPECT_EQ(*end, EngineEvent::ended()) << path << ": " << end->message;
    // Another 700 ms of silence shows that the end is reported once and brings no late error with
    // it.
    EXPECT_FALSE(next_event(*p.events, 700ms)) << path << ": a second event";
    auto s = p.engine->status();
    EXPECT_FALSE(s.is_playing) << path;
    EXPECT_FALSE(s.is_loading) << path;

    // Play after the end starts from the beginning and ends once more.
    ASSERT_TRUE(p.engine->play());
    ASSERT_TRUE(eventually([&] { return p.engine->status().is_playing; })) << path;
    // The tone lasts 1500 ms, so a position below 1000 means playback went back to the start and
    // did not resume at the end.
    EXPECT_LT(p.engine->status().position_ms, 1000u) << path;
    auto again = next_event(*p.events, 15s);
    ASSERT_TRUE(again) << path;
    EXPECT_EQ(again->kind, EngineEvent::Kind::ended) << path;
  }
}

TEST_F(GstEngine, MissingStreamFailsWithThePlatformText) {
  Player p;
  auto loaded = p.engine->load(server.url("/missing.mp3"), nullptr, true);
  ASSERT_FALSE(loaded);
  // The caller has to learn the server's reason and not get the text used for a timeout.
  EXPECT_NE(loaded.error(), "音频流连接打开超时");
  EXPECT_NE(loaded.error().find("Not Found"), std::string::npos) << loaded.error();
  EXPECT_FALSE(p.engine->is_loading());
  EXPECT_EQ(p.events->size(), 0u);  // the failure went to the loader
  auto s = p.engine->status();
  EXPECT_FALSE(s.is_playing);
  EXPECT_FALSE(s.is_loading);

  // A body that is not audio fails too, with GStreamer's own text.
  server.add("/page.mp3", std::string(4096, '<'), "text/html");
  auto page = p.engine->load(server.url("/page.mp3"), nullptr, true);
  ASSERT_FALSE(page);
  EXPECT_NE(page.error(), "音频流连接打开超时");
}

TEST_F(GstEngine, SeekLandsNearTheTarget) {
  server.add("/long.wav", test::make_wav_tone(440, 12), "audio/wav");
  Player p;
  ASSERT_TRUE(p.engine->load(server.url("/long.wav"), nullptr, true));
  ASSERT_TRUE(p.engine->seek(8000));
  ASSERT_TRUE(eventually([&] { return p.engine->status().position_ms >= 7800; }))
      << p.engine->status().position_ms;
  // The upper bound lies well before the end at 12 s, so a seek that ran to the end would not
  // pass.
  EXPECT_LT(p.engine->status().position_ms, 10000u);
  // The position reads the target at once; the request for it follows.
  EXPECT_TRUE(eventually([&] { return server.range_requests("/long.wav") >= 1; }));
  EXPECT_TRUE(eventually([&] { return p.engine->status().is_playing; }));

  // Paused, a seek moves the position and playback stays paused.
  ASSERT_TRUE(p.engine->pause());
  ASSERT_TRUE(p.engine->seek(2000));
  ASSERT_TRUE(eventually([&] {
    // Read once, so that both bounds are tested on the same sample.
    auto pos = p.engine->status().position_ms;
    return pos >= 1800 && pos < 2600;
  })) << p.engine->status().position_ms;
  EXPECT_FALSE(p.engine->status().is_playing);
}

TEST_F(GstEngine, ServerWithoutRangeMakesSeekRecoverableNotFatal) {
  // Two servers without ranges: the first gives no hint and the engine learns it only by trying,
  // the second says so in its answers. The first seek on /plain.wav may therefore look accepted,
  // while on /none.wav it is refused at once.
  test::AudioServer::Options plain;
  plain.ranges = false;  // answers every request with 200 and the whole body, says nothing
  server.add("/plain.wav", test::make_wav_tone(440, 6), "audio/wav", plain);
  test::AudioServer::Options refusing;
  refusing.ranges = false;
  refusing.advertise_no_ranges = true;
  server.add("/none.wav", test::make_wav_tone(440, 6), "audio/wav", refusing);

  Player p;
  ASSERT_TRUE(p.engine->load(server.url("/plain.wav"), nullptr, true));
  (void)p.engine->seek(3000);  // the server will not honour it
  EXPECT_FALSE(next_event(*p.events, 1500ms)) << "the refused seek must not fail the stream";
  EXPECT_TRUE(eventually([&] { return p.engine->status().is_playing; }));
  // The first attempt showed that the server ignores ranges, so this one fails with a clear error
  // and playback goes on.
  auto second = p.engine->seek(3000);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Seek 失败: 服务器不支持 HTTP Range，无法定位");
  EXPECT_TRUE(p.engine->status().is_playing);

  ASSERT_TRUE(p.engine->load(server.url("/none.wav"), nullptr, true));
  auto refused = p.engine->seek(3000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Seek 失败: 服务器不支持 HTTP Range，无法定位");
  EXPECT_TRUE(eventually([&] { return p.engine->status().is_playing; }));
  EXPECT_FALSE(next_event(*p.events, 300ms));
}

TEST_F(GstEngine, FailureOfThePreviousSourceIsIgnoredAfterANewLoad) {
  test::AudioServer::Options slow;
  // The cancel comes at 100 ms and the 404 at about 600 ms, so the failure falls due after the
  // load was given up. The 1500 ms of silence below reaches past that moment.
  slow.delay = 600ms;
  slow.status = 404;
  server.add("/slow-404.mp3", "", "audio/mpeg", slow);
  server.add("/good.wav", test::make_wav_tone(440, 4), "audio/wav");
  Player p;
  // Open a stream that will fail late, give up on it, and load another.
  runtime::CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  auto first = p.engine->load(server.url("/slow-404.mp3"), &token, true);
  // Joined before the first ASSERT: leaving the test with a joinable thread would end the whole
  // process.
  canceller.join();
  ASSERT_FALSE(first);
  // A cancelled load has its own text, so the caller can tell it from a timeout or a server error.
  EXPECT_EQ(first.error(), "切歌加载已被取消");
  ASSERT_TRUE(p.engine->load(server.url("/good.wav"), nullptr, true));
  // The first source's 404 falls due about now: whether its pipeline is already gone or its
  // message comes late, nothing may reach the event loop.
  EXPECT_FALSE(next_event(*p.events, 1500ms));
  EXPECT_TRUE(p.engine->status().is_playing);
}

TEST_F(GstEngine, DecodedToneIs440Hz) {
  test::TempDir dir;
  auto out = dir / "out.wav";
  server.add("/a440.wav", test::make_wav_tone(440, 2.0), "audio/wav");
  {
    // Replaces the sink with an encoder and a file. The quotes keep the path in one piece when the
    // description is parsed.
    Player p("wavenc ! filesink location=\"" + out.string() + "\"");
    ASSERT_TRUE(p.engine->load(server.url("/a440.wav"), nullptr, true));
    auto end = next_event(*p.events, 20s);
    ASSERT_TRUE(end);
    ASSERT_EQ(end->kind, EngineEvent::Kind::ended) << end->message;
  }  // the engine's end closes the file
  auto wav = test::read_wav(test::read_file(out));
  ASSERT_TRUE(wav) << wav.error();
  EXPECT_NEAR(wav->seconds(), 2.0, 0.1);
  // Checks that the sample rate survives the whole way. Samples made at 44100 Hz but labelled
  // 48000 would read as about 479 Hz, far outside the 2 Hz allowed.
  EXPECT_NEAR(test::zero_crossing_frequency(*wav), 440.0, 2.0);
}

TEST_F(GstEngine, SwitchingTheDeviceWhilePlayingKeepsPosition) {
  server.add("/long.wav", test::make_wav_tone(440, 8), "audio/wav");
  Player p;
  ASSERT_TRUE(p.engine->load(server.url("/long.wav"), nullptr, true));
  ASSERT_TRUE(p.engine->seek(3000));
  ASSERT_TRUE(eventually([&] { return p.engine->status().position_ms >= 3000; }));
  // Taken just before the switch. Afterwards the position must lie between this value and 1500 ms
  // more, which rules out both a restart from zero and a jump ahead.
  auto before = p.engine->status().position_ms;
  ASSERT_TRUE(p.engine->set_output_device(gst::make_described_device("other", kFakeSink)));
  ASSERT_TRUE(eventually([&] {
    auto s = p.engine->status();
    return s.is_playing && s.position_ms >= before;
  })) << p.engine->status().position_ms;
  EXPECT_LT(p.engine->status().position_ms, before + 1500);
  // The first event in the channel is the end of the track, so the switch itself posted neither an
  // error nor an early end.
  auto end = next_event(*p.events, 15s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, EngineEvent::Kind::ended);

  // An element name GStreamer does not know must come back as an error from the call.
  auto broken = p.engine->set_output_device(gst::make_described_device("bad", "nosuchsink"));
  EXPECT_FALSE(broken);
}

// Linux lists one entry per thread in this folder, so the entries are the threads of this process,
// GStreamer's included.
int thread_count() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) (void)e, ++n;
  return n;
}

TEST_F(GstEngine, TeardownLeavesNothingRunning) {
  // A body far larger than the socket buffers, so the stream is still being read at the end.
  server.add("/long.wav", test::make_wav_tone(440, 120), "audio/wav");
  {  // warm up GStreamer's process-wide threads first
    // Threads that GStreamer keeps for the whole process start here and survive this player, so
    // they are already part of the count taken next.
    Player p;
    ASSERT_TRUE(p.engine->load(server.url("/long.wav"), nullptr, true));
  }
  int before = thread_count();
  {
    Player p;
    ASSERT_TRUE(p.engine->load(server.url("/long.wav"), nullptr, true));
    ASSERT_TRUE(eventually([&] { return p.engine->status().position_ms > 200; }))
        << "position " << p.engine->status().position_ms << ", playing "
        << p.engine->status().is_playing << ", loading " << p.engine->status().is_loading;
    // Shows that playback does add threads; without this the comparison after teardown would prove
    // nothing.
    EXPECT_GT(thread_count(), before);
  }
  // Threads may need a moment to end, so the count is polled. Fewer than before is fine too, as a
  // warm-up thread may have ended meanwhile.
  EXPECT_TRUE(eventually([&] { return thread_count() <= before; }, 5s))
      << thread_count() << " threads, " << before << " before";
  // The server's side has to see the connection close as well, although most of the body was never
  // read.
  EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; }, 5s));
}

TEST(GstFactory, NativeEngineHonoursTheSinkVariable) {
  ::setenv("MELVO_AUDIO_SINK", "nosuchsink", 1);
  auto bad = create_native_engine(std::make_shared<RecordingTransportControls>());
  ASSERT_FALSE(bad);
  // Only the prefix is fixed; what follows describes the cause.
  EXPECT_TRUE(bad.error().starts_with("创建原生 MediaPlayer 失败: MELVO_AUDIO_SINK 无效: "))
      << bad.error();
  ::setenv("MELVO_AUDIO_SINK", kFakeSink, 1);
  auto good = create_native_engine(std::make_shared<RecordingTransportControls>());
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ((*good)->volume(), 1.0);
  ::unsetenv("MELVO_AUDIO_SINK");
}

TEST(GstDevices, ListingWorksWithOrWithoutASoundServer) {
  auto catalog = gst::create_gst_device_catalog();
  auto devices = catalog->list();
  // A machine without sound devices gives an empty list, which passes; only an error fails the
  // test.
  ASSERT_TRUE(devices) << devices.error();
  for (const auto& d : *devices) EXPECT_FALSE(d.id.empty());
  auto missing = catalog->find("melvo-test-no-such-device");
  // The lookup has two levels: it succeeded, and it found nothing. An unknown id is not an error.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  std::cout << "audio output devices found: " << devices->size() << "\n";
}

// A lister program's report becomes the list and the default; whatever goes wrong with it is an
// error of the listing, never a crash or an empty list that looks fine.
TEST(GstDevices, AListerProgramListsInPlaceOfTheProgram) {
  test::TempDir dir;
  // Writes a shell script that stands in for the lister program and returns its path. The owner
  // needs execute permission on it, or the catalog could not run it.
  auto lister = [&](const std::string& name, const std::string& body) {
    auto path = dir / name;
    test::write_file(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  };
  auto listed = gst::create_gst_device_catalog(lister(
      "two",
      R"(echo '{"devices":[{"id":"a","name":"Speakers"},{"id":"b","name":null}],"default":"b"}')"));
  auto devices = listed->list();
  ASSERT_TRUE(devices) << devices.error();
  // Must hold before the two entries are indexed.
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].id, "a");
  EXPECT_EQ((*devices)[0].name, "Speakers");
  EXPECT_EQ((*devices)[1].id, "b");
  // A null name is allowed and stays absent, whereas a device without an id spoils the whole
  // report, as the "no-id" case shows.
  EXPECT_EQ((*devices)[1].name, std::nullopt);
  EXPECT_EQ(listed->default_id(), "b");
  EXPECT_EQ(listed->default_id(), "b");  // asked again on its own: the lister runs again

  // An error the lister reports itself is passed on in its own words. Output that is not JSON or
  // lacks an id counts as unreadable, and a non-zero exit as a failed program. The name also
  // serves as the script's file name, so each case has its own script.
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"fails", R"(echo '{"error":"探测失败"}')", "探测失败"},
      {"garbage", "echo not json", "设备查询程序的回答无法识别"},
      {"no-id", R"(echo '{"devices":[{"name":"x"}],"default":null}')",
       "设备查询程序的回答无法识别"},
      {"exits", "exit 3", "设备查询程序失败"},
  };
  for (const auto& c : cases) {
    auto catalog = gst::create_gst_device_catalog(lister(c.name, c.body));
    auto result = catalog->list();
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().starts_with(c.error)) << c.name << ": " << result.error();
    // default_id has no way to report an error, so a failed listing shows up there as no default.
    EXPECT_EQ(catalog->default_id(), std::nullopt) << c.name;
  }
  // A program that cannot be started gets a different message from one that ran and failed.
  auto missing = gst::create_gst_device_catalog((dir / "no-such-program").string())->list();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("无法运行设备查询程序")) << missing.error();
}

}  // namespace
}  // namespace melvo::audio
