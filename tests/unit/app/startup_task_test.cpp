// The setup step and the start-up task over a whole player on virtual time: the snapshot restore
// and its cases, the stored session and device, the wiring of toasts, events and media keys, and
// the setup step's order.
#include "app/startup_task.h"

#include <gtest/gtest.h>

#include "app/setup.h"
#include "platform/dialogs/dialogs.h"
#include "platform/shell/shell.h"
#include "storage/snapshot.h"
#include "unit/player/player_rig.h"

namespace melvo::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using player::PlayMode;
using player::PlayQueue;
using test::drive_until;
using test::LogMark;
using test::PlayerRig;

// Records the events sent to the page and ignores the requests to show the window or exit.
class FakeShell final : public platform::Shell {
 public:
  // Runs the function at once on the calling thread, so there is no loop to pump.
  void post(std::function<void()> fn) override { fn(); }
  void emit(std::string_view event, const json& payload) override {
    // Guards the list, which emitted() reads under the same mutex, so an event may arrive from
    // another thread.
    std::lock_guard lock(mutex_);
    emitted_.emplace_back(std::string(event), payload);
  }
  void show_main_window() override {}
  void exit(int) override {}
  platform::Dialogs& dialogs() override { return dialogs_; }

  // Returns a copy made under the lock, so the caller can compare it while further events come in.
  std::vector<std::pair<std::string, json>> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }

 private:
  platform::NullDialogs dialogs_;
  // Mutable so that the const emitted() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json>> emitted_;
};

struct StartupRig : PlayerRig {
  FakeShell shell;

  // The start-up task without its autosave, whose 6 s waits would otherwise be what virtual time
  // runs to while a start waits for the network.
  PlayerTasks start_up() {
    PlayerTasks tasks = run_startup_task(shell, "dfid", state());
    tasks.stop_autosave();
    return tasks;
  }

  // Shares the rig's player, client and database, so whatever start-up changes can be seen through
  // the rig.
  AppState state() const { return AppState{dir.path(), player, client, db}; }

  // Three tracks saved as the queue, in lower case.
  std::string saved_queue() {
    std::string text = "[";
    for (int i = 0; i < 3; ++i) {
      // Adds a route for each hash, so that the restored tracks can really be played.
      routes.add({"hash" + std::to_string(i)});
      // A comma goes before each entry but the first, which keeps the text a valid JSON array.
      if (i) text += ",";
      player::write_track_json(test::make_track("hash" + std::to_string(i), "曲目" + std::to_string(i)), text);
    }
    return text + "]";
  }

  // A failed ASSERT leaves only this helper, not the test that called it; the failure is still
  // recorded.
  void save(storage::SnapshotRow row) { ASSERT_TRUE(storage::save_snapshot_row(*db, row)); }
};

TEST(StartupTask, RestoresTheSnapshotPausedAndPlayResumesThere) {
  StartupRig rig;
  storage::SnapshotRow row;
  row.current_track_hash = "HASH1";  // the queue holds it in lower case
  row.position_ms = 42000;
  row.volume = 0.4;
  row.mode = "loop";
  row.queue_json = rig.saved_queue();
  rig.save(row);
  LogMark log;
  PlayerTasks tasks = rig.start_up();

  EXPECT_TRUE(log.has("[INFO] 已从 SQLite 恢复播放断点状态 (进度: 42000ms, 模式: loop)"));
  auto snapshot = rig.player->build_player_snapshot();
  EXPECT_FALSE(snapshot.is_playing);
  // The saved position shows at once, though nothing is loaded yet, as source_loaded confirms
  // below.
  EXPECT_EQ(snapshot.position_ms, 42000u);
  EXPECT_DOUBLE_EQ(snapshot.volume, 0.4);
  EXPECT_EQ(snapshot.mode, PlayMode::loop);
  EXPECT_EQ(snapshot.queue_count, 3u);
  // HASH1 is found as hash1 at index 1, so the search for the current track ignores letter case.
  EXPECT_EQ(snapshot.current_index, 1u);
  EXPECT_EQ(snapshot.duration_ms, 180000u);
  EXPECT_FALSE(rig.player->source_loaded.load());
  ASSERT_FALSE(rig.controls->displays().empty());
  // The system's media display already names the restored track before anything has played.
  EXPECT_EQ(rig.controls->displays().back().title, "曲目1");
  EXPECT_EQ(rig.controls->enabled_buttons().size(), 4u);

  // Resuming loads the current track, seeks to the restored position and then clears the pending
  // start, so the next track does not begin at 42000 ms too.
  auto resumed = test::run_in_virtual_time(*rig.clock, [&] { return rig.player->resume_playback(); });
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(rig.backend->url(), rig.url("hash1"));
  ASSERT_FALSE(rig.backend->seeks().empty());
  EXPECT_EQ(rig.backend->seeks().front(), 42000ms);
  EXPECT_EQ(rig.player->pending_start_ms.load(), 0u);
  EXPECT_TRUE(rig.backend->playing());
  EXPECT_DOUBLE_EQ(rig.engine->volume(), 0.4);

  // The toasts reach the page, and the media keys and the end of a track reach the loop.
  rig.player->emit_player_toast("提示");
  // The list holds this one event only, so the restore itself sent nothing to the page.
  EXPECT_EQ(rig.shell.emitted(), (std::vector<std::pair<std::string, json>>{{"player-toast", "提示"}}));
  // From index 1 the next button leads to hash2, the last track of the queue.
  ASSERT_TRUE(rig.controls->press(audio::MediaButton::next));
  ASSERT_TRUE(drive_until(*rig.clock, [&] {
    // The URL alone is not enough: the start must also be over before the test goes on to end this
    // track.
    return rig.backend->url() == rig.url("hash2") && !rig.player->start_running();
  }));
  rig.play_to_end();
  ASSERT_TRUE(drive_until(*rig.clock, [&] {
    return rig.backend->url() == rig.url("hash0") && !rig.player->start_running();
  }));  // loop mode wraps

  tasks.stop();
  // The zero wait only asks whether the tasks have stopped, so drive_until can keep moving virtual
  // time while they finish.
  EXPECT_TRUE(drive_until(*rig.clock, [&] { return tasks.wait_stopped(0ms); }));
}

// Each part of the row is judged by itself: a bad value gets a fallback while the other parts are
// still restored. Position -5 becomes 0, volume 1.7 becomes 1.0 and mode "Shuffle" becomes
// sequence. An unknown hash selects the first track, and an unreadable queue counts as empty.
TEST(StartupTask, RestoreCases) {
  const struct {
    const char* what;
    // Raw SQL is used so that a row can hold odd values as they are. The values after the leading
    // 1 are hash, position, volume, mode and queue, then a last one left NULL.
    const char* sql;  // the row, or nothing
    std::uint64_t position;
    double volume;
    PlayMode mode;
    std::size_t queued;
    std::optional<std::size_t> current;
  } cases[] = {
      {"negative position, loud volume",
       "INSERT INTO playback_snapshot VALUES (1, NULL, -5, 1.7, 'single', %Q, NULL)", 0, 1.0,
       PlayMode::single, 3, 0},
      {"mode in other letter case", "INSERT INTO playback_snapshot VALUES (1, 'hash2', 7, 0.5, 'Shuffle', %Q, NULL)",
       7, 0.5, PlayMode::sequence, 3, 2},
      {"hash not queued", "INSERT INTO playback_snapshot VALUES (1, 'nope', 7, 0.5, 'shuffle', %Q, NULL)", 7,
       0.5, PlayMode::shuffle, 3, 0},
      {"empty queue", "INSERT INTO playback_snapshot VALUES (1, NULL, 9, 0.5, 'loop', '[]', NULL)", 9, 0.5,
       PlayMode::loop, 0, std::nullopt},
      {"queue not JSON", "INSERT INTO playback_snapshot VALUES (1, NULL, 9, 0.5, 'loop', '[{', NULL)", 9, 0.5,
       PlayMode::loop, 0, std::nullopt},
      {"a queued entry that is no track",
       "INSERT INTO playback_snapshot VALUES (1, NULL, 9, 0.5, 'loop', '[{\"hash\":1}]', NULL)", 9, 0.5,
       PlayMode::loop, 0, std::nullopt},
      {"no row", nullptr, 0, 1.0, PlayMode::sequence, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartupRig rig;
    std::string queue = rig.saved_queue();
    if (c.sql) {
      // %Q puts the queue in single quotes and doubles those inside it. Rows without %Q ignore the
      // extra argument.
      char* sql = sqlite3_mprintf(c.sql, queue.c_str());
      auto done = rig.db->with_connection(
          [&](sqlite3* conn) { return sqlite3_exec(conn, sql, nullptr, nullptr, nullptr) == SQLITE_OK; });
      // SQLite allocated the string, so SQLite's own function frees it. This comes before the
      // ASSERT, which could leave the test early.
      sqlite3_free(sql);
      // Two things can fail: getting the connection, and the SQL statement run on it.
      ASSERT_TRUE(done && *done);
    }
    LogMark log;
    // True whenever a row exists, even if its queue could not be read; false only for the case
    // with no row.
    EXPECT_EQ(restore_playback_snapshot(*rig.player, *rig.db), c.sql != nullptr);
    auto s = rig.player->build_player_snapshot();
    EXPECT_EQ(s.position_ms, c.position);
    EXPECT_EQ(rig.player->position_ms.load(), c.position);
    EXPECT_DOUBLE_EQ(rig.engine->volume(), c.volume);
    EXPECT_EQ(s.mode, c.mode);
    EXPECT_EQ(s.queue_count, c.queued);
    EXPECT_EQ(s.current_index, c.current);
    EXPECT_EQ(log.has("已从 SQLite 恢复播放断点状态"), c.sql != nullptr);
  }
}

TEST(StartupTask, ASnapshotIsNotRestoredOverPlaybackStartedMeanwhile) {
  StartupRig rig;
  storage::SnapshotRow row;
  // The saved values differ from the live ones, 42000 ms, volume 0.2 and three tracks against a
  // live queue of two, so even a partial restore would show.
  row.position_ms = 42000;
  row.volume = 0.2;
  row.queue_json = rig.saved_queue();
  rig.save(row);
  rig.queue(2, PlayMode::loop, 1);
  // Playback is started before the restore is called; this is what must make it refuse.
  rig.start_current();
  // False although a row exists. The checks below show that queue, index, mode, position and
  // volume all stay as playback left them.
  EXPECT_FALSE(restore_playback_snapshot(*rig.player, *rig.db));
  auto s = rig.player->build_player_snapshot();
  EXPECT_EQ(s.queue_count, 2u);
  EXPECT_EQ(s.current_index, 1u);
  EXPECT_EQ(s.mode, PlayMode::loop);
  EXPECT_EQ(rig.player->pending_start_ms.load(), 0u);
  EXPECT_DOUBLE_EQ(rig.engine->volume(), 1.0);
}

TEST(StartupTask, StoredSessionAndDevice) {
  // Token and t1 are stored in each case, so the user id alone decides: "0" and an empty id both
  // mean that no session is restored.
  const struct {
    const char* user_id;
    bool restored;
  } cases[] = {{"4242", true}, {"0", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user_id);
    StartupRig rig;
    ASSERT_TRUE(storage::kv_set_protected(*rig.db, "user_token", "tok"));
    ASSERT_TRUE(storage::kv_set_protected(*rig.db, "user_t1", "t1-value"));
    ASSERT_TRUE(storage::kv_set(*rig.db, "user_id", c.user_id));
    rig.devices->add({"dev-1", "扬声器"});
    ASSERT_TRUE(storage::kv_set(*rig.db, "audio_device_id", "dev-1"));
    PlayerTasks tasks = rig.start_up();
    auto credentials = rig.client->read_credentials();
    EXPECT_EQ(credentials.token, c.restored ? "tok" : "");
    // Without a restored session the client keeps its signed-out user id "0".
    EXPECT_EQ(credentials.userid, c.restored ? c.user_id : "0");
    EXPECT_EQ(credentials.t1, c.restored ? "t1-value" : "");
    // The stored device is chosen in all three cases, with or without a session.
    ASSERT_TRUE(rig.backend->output_device());
    EXPECT_EQ(rig.backend->output_device()->id(), "dev-1");
    // A stored session is refreshed, then the profile is asked and the day's VIP claimed, in this
    // order; the fake knows none of them, so the stored session stays and no day is recorded.
    std::vector<std::string> sent;
    // Role and path are joined without a separator, as the path begins with its own slash.
    for (const auto& r : rig.fake.requests()) sent.push_back(r.role + r.path);
    const std::vector<std::string> session_requests = {
        "login/v5/login_by_token", "gateway/v3/get_my_info",
        "gateway/youth/v1/recharge/receive_vip_listen_song"};
    // Without a session no request may go out at all.
    EXPECT_EQ(sent, c.restored ? session_requests : std::vector<std::string>{});
    EXPECT_FALSE(storage::kv_get(*rig.db, "last_auto_vip_day"));
    tasks.stop();
    EXPECT_TRUE(drive_until(*rig.clock, [&] { return tasks.wait_stopped(0ms); }));
  }
}

TEST(StartupTask, AnEmptyDeviceIdAndAFailedMediaControlsBindingChangeNothing) {
  StartupRig rig;
  ASSERT_TRUE(storage::kv_set(*rig.db, "audio_device_id", ""));
  // Only the connect step fails, which leaves the media keys unbound.
  rig.controls->fail(audio::RecordingTransportControls::Step::connect, "没有会话总线");
  LogMark log;
  PlayerTasks tasks = rig.start_up();
  EXPECT_FALSE(rig.backend->output_device());
  EXPECT_EQ(log.text(), "");  // neither a device line nor a binding line
  // No handler was connected, so a press reaches nobody and returns false.
  EXPECT_FALSE(rig.controls->press(audio::MediaButton::play));
  // The rest of the start-up stands: the end of a track still advances.
  rig.queue(2, PlayMode::sequence);
  // These tracks come from the rig's own queue, whose hashes are in upper case, hence HASH1 below.
  rig.start_current();
  rig.play_to_end();
  EXPECT_TRUE(drive_until(*rig.clock, [&] {
    return rig.backend->url() == rig.url("HASH1") && !rig.player->start_running();
  }));
  tasks.stop();
  EXPECT_TRUE(drive_until(*rig.clock, [&] { return tasks.wait_stopped(0ms); }));
}

TEST(Setup, RunsItsStepsInOrderAndSpawnsTheStartupTask) {
  StartupRig rig;
  // Read during setup and passed to place_window as true.
  ASSERT_TRUE(storage::kv_set(*rig.db, "theme", "dark"));
  std::vector<std::string> calls;
  std::function<void()> spawned;
  SetupHooks hooks;
  hooks.build_tray = [&]() -> std::expected<void, std::string> {
    calls.push_back("tray");
    return {};
  };
  hooks.watch_tray_host = [&] { calls.push_back("watch"); };
  hooks.register_hotkeys = [&] { calls.push_back("hotkeys"); };
  hooks.place_window = [&](bool dark) { calls.push_back(dark ? "window dark" : "window light"); };
  // Keeps the task instead of running it, so the list shows only the steps of setup itself.
  hooks.spawn = [&](std::function<void()> task) {
    calls.push_back("spawn");
    spawned = std::move(task);
  };
  AppState state = rig.state();
  ASSERT_TRUE(setup_app(rig.shell, state, "dfid", hooks));
  // The tray comes first, as its failure ends the setup, and the start-up task is spawned last,
  // after the window is placed.
  EXPECT_EQ(calls, (std::vector<std::string>{"tray", "watch", "hotkeys", "window dark", "spawn"}));
  // The handle is shared by the whole process and the first one stays, so a test that completes a
  // setup before this one would break the check.
  EXPECT_EQ(app_handle(), &rig.shell);

  // A later setup (none happens in the program) keeps the first handle and watcher.
  FakeShell other;
  calls.clear();
  // The capital letter makes this a light theme, by the same exact match as in the tray menu.
  ASSERT_TRUE(storage::kv_set(*rig.db, "theme", "Dark"));
  ASSERT_TRUE(setup_app(other, state, "dfid", hooks));
  // There is no second "watch", while the other steps run again.
  EXPECT_EQ(calls, (std::vector<std::string>{"tray", "hotkeys", "window light", "spawn"}));
  EXPECT_EQ(app_handle(), &rig.shell);

  // The hook was given a real task to run, not an empty function.
  EXPECT_TRUE(spawned);
}

TEST(Setup, ATrayThatCannotBeBuiltStopsEverythingAfterIt) {
  StartupRig rig;
  // One flag for all the later steps: whichever of them ran would set it.
  bool later = false;
  SetupHooks hooks;
  hooks.build_tray = []() -> std::expected<void, std::string> { return std::unexpected("托盘创建失败"); };
  hooks.register_hotkeys = [&] { later = true; };
  hooks.place_window = [&](bool) { later = true; };
  hooks.spawn = [&](std::function<void()>) { later = true; };
  AppState state = rig.state();
  auto result = setup_app(rig.shell, state, "", hooks);
  ASSERT_FALSE(result);
  // The tray's own message comes back unchanged, with nothing put in front of it.
  EXPECT_EQ(result.error(), "托盘创建失败");
  EXPECT_FALSE(later);
}

}  // namespace
}  // namespace melvo::app
