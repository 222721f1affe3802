// The player end to end: melvo-headless with real GStreamer (into fakesink, in real time) against
// the fake service of this test process on loopback. The page's door: commands in, answers and
// toasts out, the database file and the log on disk.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/audio_fixtures.h"
#include "support/fake_service.h"
#include "support/fake_service_player.h"
#include "support/fake_service_recording.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace melvo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json track_json(const std::string& hash, const std::string& name, int seconds) {
  return json{{"hash", hash},       {"name", name},       {"singer", "测试歌手"}, {"album_id", "7"},
              {"album_audio_id", 77}, {"duration", seconds}, {"cover_url", nullptr}, {"fileid", nullptr}};
}

struct Host {
  test::FakeService fake;
  test::FakePlayerRoutes routes{fake};
  test::FakeRecordingRoutes recording{fake};
  test::TempDir appdata;
  test::TempDir home;
  std::unique_ptr<test::Process> process;
  int next_id = 1;
  std::vector<json> others;  // events and stray lines met while waiting for answers

  void start() {
    process = std::make_unique<test::Process>(
        test::built_program("src/app/melvo-headless"), std::vector<std::string>{},
        std::map<std::string, std::optional<std::string>>{
            {"APPDATA", appdata.path().string()},
            {"HOME", home.path().string()},
            {"XDG_RUNTIME_DIR", home.path().string()},
            {"XDG_CACHE_HOME", (home.path() / "cache").string()},
            {"MELVO_AUDIO_SINK", "fakesink sync=true"},
            {"MELVO_SERVICE_OVERRIDE", fake.base_url()}});
  }

  json call(const std::string& cmd, const json& args = json::object()) {
    auto answer = test::call_host(*process, next_id++, cmd, args, &others);
    EXPECT_EQ(answer["ok"], true) << cmd << ": " << answer.dump();
    return answer["value"];
  }

  // Polls get_snapshot as the page does until `done` holds; the last snapshot.
  template <class F>
  std::optional<json> poll(F done, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      json snapshot = call("get_snapshot");
      if (done(snapshot)) return snapshot;
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }

  std::string log() const { return test::read_file(appdata.path() / "Melvo/logs/melvo.log"); }

  std::size_t requests_for(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : fake.requests()) n += r.role + r.path == path;
    return n;
  }

  void stop() {
    process->close_stdin();
    EXPECT_EQ(process->wait(15s), 0);
  }
};

TEST(HeadlessPlayer, ASequencePlaysThroughByItselfAndIsRecorded) {
  Host host;
  json tracks = json::array();
  for (int i = 0; i < 3; ++i) {
    std::string hash = "E2EHASH" + std::to_string(i);
    host.routes.add({.hash = hash, .seconds = 2, .frequency = 440.0 + 110 * i});
    tracks.push_back(track_json(hash, "短曲" + std::to_string(i), 2));
  }
  host.start();
  host.call("set_mode", {{"mode", "sequence"}});
  host.call("set_queue", {{"tracks", tracks}, {"startIndex", 0}});

  // The end of the queue is logged after the pause.
  auto last = host.poll(
      [&](const json&) { return host.log().find("顺序播放队列已到达末尾") != std::string::npos; }, 40s);
  ASSERT_TRUE(last) << host.log();
  json snapshot = host.call("get_snapshot");
  EXPECT_EQ(snapshot["current_index"], 2);
  EXPECT_EQ(snapshot["is_playing"], false);
  EXPECT_GE(snapshot["position_ms"].get<int>(), 1500);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(host.routes.audio_requests("E2EHASH" + std::to_string(i)), 1u) << i;

  // The recordings run beside playback; the last one lands soon after its start.
  json history;
  for (int i = 0; i < 50; ++i) {
    history = host.call("get_history", {{"limit", 10}});
    if (history.size() == 3) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(history.size(), 3u) << history.dump();
  EXPECT_EQ(history[0]["hash"], "E2EHASH2");
  EXPECT_EQ(history[1]["hash"], "E2EHASH1");
  EXPECT_EQ(history[2]["hash"], "E2EHASH0");
  EXPECT_EQ(host.recording.lookups().size(), 3u);  // none of them had a cover
  host.stop();
}

TEST(HeadlessPlayer, AStreamCutMidBodyGoesOnFromTheBackupUrl) {
  Host host;
  // 30 s of CD-quality sound; the first URL breaks 17 s in, every time it is asked for.
  const std::string hash = "E2ECUT";
  const std::string audio = test::make_wav_tone(330, 30, 44100, 2);
  const std::size_t cut = 3'000'000;
  auto serve = [audio](const test::FakeRequest&) { return test::FakeReply::text(audio, "audio/wav"); };
  host.fake.route("GET", "audio", "/cut/" + hash + ".wav", serve, {test::FakeSign::none});
  host.fake.route("GET", "audio", "/" + hash + ".wav", serve, {test::FakeSign::none});
  for (int i = 0; i < 30; ++i) host.fake.push_fault({.path = "/audio/cut/" + hash + ".wav", .cut_after = cut});
  auto lookup = [base = host.fake.base_url(), hash](const test::FakeRequest& req) {
    if (req.param("hash") != hash)
      return test::FakeReply::json({{"status", 2}, {"error_code", 20018}, {"data", json::object()}});
    json data{{"url", json::array({base + "/audio/cut/" + hash + ".wav"})},
              {"backupUrl", json::array({base + "/audio/" + hash + ".wav"})}};
    return test::FakeReply::json({{"status", 1}, {"error_code", 0}, {"data", data}});
  };
  host.fake.route("GET", "gateway", "/tracker/v5/url", lookup, {test::FakeSign::by_role, true});
  host.fake.route("GET", "gateway", "/v5/url", lookup, {test::FakeSign::by_role, true});

  host.start();
  host.call("set_queue", {{"tracks", json::array({track_json(hash, "断流曲", 30)})}, {"startIndex", 0}});
  ASSERT_TRUE(host.poll([](const json& s) { return s["is_playing"] == true; }, 20s));
  EXPECT_EQ(host.requests_for("audio/" + hash + ".wav"), 0u);

  // The break reaches the player once its buffer runs dry; it goes on from the backup.
  ASSERT_TRUE(host.poll([&](const json&) { return host.requests_for("audio/" + hash + ".wav") > 0; }, 40s))
      << host.log();
  auto playing = host.poll(
      [](const json& s) { return s["is_playing"] == true && s["position_ms"].get<int>() > 3000; }, 20s);
  ASSERT_TRUE(playing) << host.log();
  const std::string log = host.log();
  EXPECT_NE(log.find("检测到媒体流中断"), std::string::npos) << log;
  EXPECT_NE(log.find("已无缝切换至备用 backup_url 恢复播放"), std::string::npos) << log;
  EXPECT_EQ((*playing)["current_index"], 0);
  host.stop();
}

}  // namespace
}  // namespace melvo
