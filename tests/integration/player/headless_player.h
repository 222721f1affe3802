#pragma once
// melvo-headless as a listener meets it: the program with real GStreamer, its data folder of its
// own, the fake service of this test process on loopback (track start, play recording), and a
// sink that is either fakesink in real time or a LevelRecorder that keeps what was heard. Calls go
// in one line at a time as the page sends them; answers, toasts and stray lines are kept.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_service.h"
#include "support/fake_service_player.h"
#include "support/fake_service_recording.h"
#include "support/level_recorder.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace melvo::test {

inline nlohmann::json player_track_json(const std::string& hash, const std::string& name,
                                        int seconds) {
  return nlohmann::json{{"hash", hash},         {"name", name},         {"singer", "测试歌手"},
                        {"album_id", "7"},      {"album_audio_id", 77}, {"duration", seconds},
                        {"cover_url", nullptr}, {"fileid", nullptr}};
}

struct HeadlessPlayer {
  FakeService fake;
  FakePlayerRoutes routes{fake};
  FakeRecordingRoutes recording{fake};
  TempDir appdata;
  TempDir home;
  std::unique_ptr<LevelRecorder> heard;  // made by listen()
  std::unique_ptr<Process> process;
  int next_id = 1;
  std::vector<nlohmann::json> others;           // events and stray lines met while waiting
  std::map<int, nlohmann::json> early_answers;  // answers that came while waiting for another

  // Records what is played from the next start() on.
  LevelRecorder& listen() {
    heard = std::make_unique<LevelRecorder>();
    return *heard;
  }

  void start() {
    process = std::make_unique<Process>(
        built_program("src/app/melvo-headless"), std::vector<std::string>{},
        std::map<std::string, std::optional<std::string>>{
            {"APPDATA", appdata.path().string()},
            {"HOME", home.path().string()},
            {"XDG_RUNTIME_DIR", home.path().string()},
            {"XDG_CACHE_HOME", (home.path() / "cache").string()},
            {"MELVO_AUDIO_SINK", heard ? heard->sink() : std::string("fakesink sync=true")},
            {"MELVO_SERVICE_OVERRIDE", fake.base_url()}});
  }

  // Sends a call without waiting for it; its id.
  int send(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    int id = next_id++;
    process->write(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
    return id;
  }

  // The whole answer line of call `id`.
  nlohmann::json answer(int id, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (auto it = early_answers.find(id); it != early_answers.end()) {
      auto found = it->second;
      early_answers.erase(it);
      return found;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto line = left.count() > 0 ? process->read_line(left) : std::nullopt;
      if (!line) throw std::runtime_error("no answer to call " + std::to_string(id));
      auto msg = nlohmann::json::parse(*line, nullptr, false);
      if (msg.is_object() && msg.contains("id") && msg["id"].is_number_integer()) {
        int got = msg["id"].get<int>();
        if (got == id) return msg;
        early_answers[got] = msg;
        continue;
      }
      others.push_back(msg);
    }
  }

  // A call that must succeed; its value.
  nlohmann::json call(const std::string& cmd,
                      const nlohmann::json& args = nlohmann::json::object()) {
    auto reply = answer(send(cmd, args));
    EXPECT_EQ(reply["ok"], true) << cmd << ": " << reply.dump();
    return reply["value"];
  }

  // Polls get_snapshot as the page does until `done` holds; the last snapshot.
  template <class F>
  std::optional<nlohmann::json> poll(
      F done, std::chrono::seconds limit,
      std::chrono::milliseconds every = std::chrono::milliseconds(200)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      nlohmann::json snapshot = call("get_snapshot");
      if (done(snapshot)) return snapshot;
      std::this_thread::sleep_for(every);
    }
    return std::nullopt;
  }

  std::string log() const { return read_file(appdata.path() / "Melvo/logs/melvo.log"); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

  // Toasts shown since the start, in order.
  std::vector<std::string> toasts() const {
    std::vector<std::string> out;
    for (const auto& m : others)
      if (m.is_object() && m.value("event", "") == "player-toast" && m["payload"].is_string())
        out.push_back(m["payload"].get<std::string>());
    return out;
  }

  std::size_t requests_for(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : fake.requests()) n += r.role + r.path == path;
    return n;
  }

  // Ends the program as closing its input does; its exit code.
  std::optional<int> stop(std::chrono::seconds limit = std::chrono::seconds(15)) {
    process->close_stdin();
    return process->wait(limit);
  }

  void signal(int sig) { ::kill(process->pid(), sig); }
};

}  // namespace melvo::test
