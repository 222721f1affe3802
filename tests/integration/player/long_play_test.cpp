// Long play, through melvo-headless with real GStreamer against the fake service: the position is
// there from the first sound.
#include <gtest/gtest.h>
#include <signal.h>

#include "integration/player/headless_player.h"

namespace melvo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::HeadlessPlayer;
using test::player_track_json;

std::uint64_t position(const json& s) {
  return s["position_ms"].get<std::uint64_t>();
}

TEST(LongPlay, ThePositionIsThereFromTheFirstSound) {
  HeadlessPlayer host;
  host.routes.add({.hash = "RESUMED", .seconds = 60});
  host.start();
  host.call("set_queue", {{"tracks", json::array({player_track_json("RESUMED", "续播", 60)})}});
  host.call("pause");
  host.call("seek", {{"positionMs", 20000}});
  ASSERT_TRUE(host.poll([](const json& s) { return position(s) == 20000; }, 10s));
  ASSERT_EQ(host.stop(), 0);

  // Restored paused at 20 s; `play` starts it there. While it starts, the page polls: once it
  // reads as playing, the position is where the sound is, never 0.
  host.start();
  ASSERT_TRUE(host.poll([](const json& s) { return position(s) == 20000; }, 10s));
  int started = host.send("play");
  bool heard_playing = false;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    json s = host.call("get_snapshot");
    if (s["is_playing"] == true) {
      heard_playing = true;
      EXPECT_GE(position(s), 19900u) << s.dump();
      if (position(s) > 21000) break;
    }
  }
  EXPECT_TRUE(heard_playing);
  EXPECT_EQ(host.answer(started)["ok"], true);
  EXPECT_EQ(host.stop(), 0);
}

}  // namespace
}  // namespace melvo
