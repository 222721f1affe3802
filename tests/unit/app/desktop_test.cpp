// The desktop rules with the tray, popup and hot-key doubles and a whole player on virtual time:
// the tray menu's items, the popup request, the quit path, and the hot-key configuration.
#include "app/desktop/desktop.h"

#include <gtest/gtest.h>

#include "app/window/window_rules.h"
#include "platform/hotkeys/fake_hotkeys.h"
#include "platform/tray/recording_tray.h"
#include "platform/tray_menu/recording_tray_menu.h"
#include "storage/settings.h"
#include "unit/player/player_rig.h"

namespace melvo::app::desktop {
namespace {

using platform::hotkeys::FakeHotKeys;
using platform::tray::RecordingTray;
using platform::tray_menu::RecordingTrayMenu;
using test::LogMark;
using test::PlayerRig;

// The rules with every double; spawned tasks run in the player's virtual time, at once.
struct DesktopRig {
  // The player, its database and its virtual clock all live in this rig, and the constructor hands
  // the first two to Desktop.
  PlayerRig rig;
  RecordingTray tray;
  RecordingTrayMenu menu;
  FakeHotKeys keys;
  // Each hook only adds to its counter, so a test can show both that an action happened and, by
  // comparing counts, that nothing happened.
  int shows = 0, toggles = 0, quits = 0, spawned = 0;
  // Declared last and so destroyed first, while the tray, menu and keys it was given still exist.
  std::unique_ptr<Desktop> desktop;

  // The hooks capture this, so a rig has to stay at the address where it was built.
  DesktopRig() {
    DesktopHooks hooks;
    hooks.show_main_window = [this] { ++shows; };
    hooks.toggle_window = [this] { ++toggles; };
    hooks.request_quit = [this] { ++quits; };
    // The task finishes inside this call, so its effect on the player can be checked on the next
    // line of a test. The returned 0 is only a value for the helper to pass back; nothing reads
    // it.
    hooks.spawn = [this](std::function<void()> task) {
      ++spawned;
      test::run_in_virtual_time(*rig.clock, [&] {
        task();
        return 0;
      });
    };
    desktop = std::make_unique<Desktop>(rig.player, rig.db, &tray, keys, &menu, hooks);
  }
  // Takes a new snapshot at each call, so a value read before an action is not updated by it.
  player::PlayerSnapshot snapshot() { return rig.player->build_player_snapshot(); }
};

TEST(TrayTest, BuildsOneIconAndTurnsClicksIntoActions) {
  DesktopRig d;
  LogMark log;
  ASSERT_TRUE(d.desktop->build_tray_icon());
  EXPECT_TRUE(log.has("[INFO] 系统托盘初始化就绪"));
  EXPECT_EQ(d.tray.icon.id, "melvo-main-tray");
  EXPECT_EQ(d.tray.icon.tooltip, "澄籁 Melvo - 超低内存音乐播放器");
  EXPECT_EQ(d.tray.icon.picture.width, 32);
  // 32 by 32 pixels at four bytes each, 4096 bytes in all.
  EXPECT_EQ(d.tray.icon.picture.argb.size(), 32u * 32u * 4u);
  d.tray.left_click();
  EXPECT_EQ(d.shows, 1);

  // The host comes back (a panel restart): one WARN line, the icon built again.
  d.desktop->watch_tray_host();
  LogMark restart;
  d.tray.host_appears();
  // One build came from build_tray_icon and the second from the returning host, so the rebuild
  // happens exactly once per appearance.
  EXPECT_EQ(d.tray.builds, 2);
  EXPECT_TRUE(restart.has(
      "[WARN] 检测到资源管理器 explorer.exe 重启 (WM_TASKBARCREATED)，正在自动重建系统托盘..."));

  // The switch is set only now, after two good builds, so the failure below belongs to this one
  // call. The error text is a fixed prefix followed by a reason.
  d.tray.fail_build = true;
  auto failed = d.desktop->build_tray_icon();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "构建系统托盘图标失败: 会话总线不可用");
}

TEST(TrayTest, ThePopupRequestFollowsThePlayerAndTheTheme) {
  // Only the exact lower-case value gives a dark popup. No value, "system" and "Dark" all fall
  // back to light.
  const struct {
    std::optional<std::string> theme;
    bool dark;
  } themes[] = {
      {std::nullopt, false}, {"light", false}, {"system", false}, {"Dark", false}, {"dark", true}};
  DesktopRig d;
  ASSERT_TRUE(d.desktop->build_tray_icon());
  // The unset row has to come first: the loop only ever writes the key, so once a theme is stored
  // no later row can see it missing.
  for (const auto& t : themes) {
    if (t.theme) {
      ASSERT_TRUE(storage::kv_set(*d.rig.db, "theme", *t.theme));
    }
    // The same Desktop serves all the rows, so each right click must read the stored theme again.
    // A value kept from the first click would fail the last row.
    d.tray.right_click(600, 400);
    // Stops the test before back() is called on an empty list.
    ASSERT_FALSE(d.menu.opened.empty());
    const auto& opened = d.menu.opened.back();
    EXPECT_EQ(opened.request.dark, t.dark) << t.theme.value_or("(unset)");
    EXPECT_EQ(opened.anchor.x, 600);
    EXPECT_EQ(opened.anchor.y, 400);
    // Nothing is current: no title, no artist.
    EXPECT_FALSE(opened.request.title);
    EXPECT_FALSE(opened.request.artist);
    EXPECT_EQ(opened.request.mode, "sequence");
    EXPECT_FALSE(opened.request.is_playing);
  }

  // No start index is given, so the first track of the two plays, and its title ends in 0. The
  // mode differs from the "sequence" seen above, which shows that the request follows the player.
  d.rig.queue(2, player::PlayMode::loop);
  d.rig.start_current();
  d.tray.right_click(0, 0);
  const auto& playing = d.menu.opened.back().request;
  EXPECT_EQ(playing.title, "曲目0");
  EXPECT_EQ(playing.artist, "歌手");
  EXPECT_EQ(playing.mode, "loop");
  EXPECT_TRUE(playing.is_playing);

  // The chosen item comes back to the dispatcher.
  d.menu.choose("show");
  // The menu choice is the only source of this count; none of the right clicks before it showed
  // the window.
  EXPECT_EQ(d.shows, 1);
}

TEST(TrayTest, MenuItemsActOnThePlayerAndUnknownIdsDoNothing) {
  DesktopRig d;
  // Starting at index 1 of three leaves a neighbour on both sides, so next and prev can be checked
  // without reaching an end of the queue: 1 to 2, then back to 1.
  d.rig.queue(3, player::PlayMode::sequence, 1);
  d.rig.start_current();
  ASSERT_TRUE(d.snapshot().is_playing);

  // One id serves both directions: the first choice pauses the playing track and the second
  // resumes it.
  d.desktop->dispatch_tray_menu_choice("play_pause");
  EXPECT_FALSE(d.snapshot().is_playing);
  d.desktop->dispatch_tray_menu_choice("play_pause");
  EXPECT_TRUE(d.snapshot().is_playing);
  d.desktop->dispatch_tray_menu_choice("next");
  EXPECT_EQ(d.rig.current_index(), 2u);
  d.desktop->dispatch_tray_menu_choice("prev");
  EXPECT_EQ(d.rig.current_index(), 1u);
  // mode_sequence stands last on purpose for the checks further down: they expect the unknown ids
  // to leave the mode at sequence.
  const struct {
    const char* id;
    player::PlayMode mode;
  } modes[] = {{"mode_loop", player::PlayMode::loop},
               {"mode_single", player::PlayMode::single},
               {"mode_shuffle", player::PlayMode::shuffle},
               {"mode_sequence", player::PlayMode::sequence}};
  for (const auto& m : modes) {
    d.desktop->dispatch_tray_menu_choice(m.id);
    EXPECT_EQ(d.snapshot().mode, m.mode) << m.id;
  }

  // The valid choices above may already have spawned tasks, so the count is compared with this
  // value and not with zero.
  int spawned = d.spawned;
  // Near misses as well as nonsense: an empty id, the bare prefix, a prefix with an unknown mode,
  // a capital letter and a trailing space. Ids are matched exactly, with no trimming or case
  // folding.
  for (const char* id : {"", "bogus", "mode_", "mode_bogus", "Show", "quit "})
    d.desktop->dispatch_tray_menu_choice(id);
  // An unchanged count means that an unknown id is dropped before any task is started, not merely
  // that the task had no effect.
  EXPECT_EQ(d.spawned, spawned);
  EXPECT_EQ(d.shows, 0);
  EXPECT_EQ(d.quits, 0);
  EXPECT_EQ(d.snapshot().mode, player::PlayMode::sequence);
  EXPECT_EQ(d.rig.current_index(), 1u);

  d.desktop->dispatch_tray_menu_choice("show");
  d.desktop->dispatch_tray_menu_choice("quit");
  EXPECT_EQ(d.shows, 1);
  EXPECT_EQ(d.quits, 1);
}

TEST(TrayTest, QuitWithTheWindowInTheTraySavesTheSnapshotAndExitsWithZero) {
  // The quit item through the real window rules, with no window (closed to the tray).
  struct Settings final : window::SettingsStore {
    // Counts the calls to set, so the end of the test can show that quitting stored no setting.
    int writes = 0;
    // Answers as a store with nothing in it.
    std::optional<std::string> get(std::string_view) override { return std::nullopt; }
    std::expected<void, std::string> set(std::string_view, std::string_view) override {
      ++writes;
      return {};
    }
  } settings;
  // The lifecycle works on these same two flags, which must outlive it; they are declared before
  // it and so destroyed after it.
  std::atomic<bool> suspended{false}, quitting{false};
  std::vector<std::string> steps;
  window::LifecycleHooks hooks;
  hooks.save_snapshot = [&] { steps.push_back("snapshot"); };
  // The flag is read at the moment of the exit request. The "quitting, " prefix therefore appears
  // only if the lifecycle raised the flag before it asked to exit.
  hooks.request_exit = [&](int code) {
    steps.push_back(std::string(quitting ? "quitting, " : "") + "exit " + std::to_string(code));
  };
  window::WindowLifecycle lifecycle(settings, suspended, quitting, hooks);

  PlayerRig rig;
  FakeHotKeys keys;
  DesktopHooks desktop_hooks;
  // The null pointer stands for the missing window, and the lifecycle has to complete the quit
  // without one.
  desktop_hooks.request_quit = [&] { lifecycle.quit(nullptr); };
  // Neither a tray nor a menu is passed and only request_quit is set, so the quit item has to work
  // without the other hooks.
  Desktop desktop(rig.player, rig.db, nullptr, keys, nullptr, desktop_hooks);
  desktop.dispatch_tray_menu_choice("quit");
  // One list records both hooks, so this checks their order as well: the snapshot is saved before
  // the exit is requested, and the exit code is 0.
  EXPECT_EQ(steps, (std::vector<std::string>{"snapshot", "quitting, exit 0"}));
  EXPECT_EQ(settings.writes, 0);  // no window, no bounds
}

// ---- hot-keys -----------------------------------------------------------------------------------

TEST(ShortcutConfigTest, AStoredRecordIsTakenWholeOrNotAtAll) {
  // The values follow the field order play_pause, next, prev, vol_up, vol_down, toggle_window. The
  // array form of a stored record uses the same order, so moving a field would change what stored
  // arrays mean.
  ShortcutConfig custom{"Ctrl+P", "Ctrl+N", "Ctrl+B", "Ctrl+U", "Ctrl+D", "Ctrl+W"};
  // An empty expected config stands for the built-in defaults. A row expects either all six custom
  // keys or all six defaults.
  const struct {
    const char* stored;  // null: no key
    ShortcutConfig expected;
  } cases[] = {
      {nullptr, {}},
      {R"({"play_pause":"Ctrl+P","next":"Ctrl+N","prev":"Ctrl+B","vol_up":"Ctrl+U","vol_down":"Ctrl+D","toggle_window":"Ctrl+W"})",
       custom},
      {R"( ["Ctrl+P","Ctrl+N","Ctrl+B","Ctrl+U","Ctrl+D","Ctrl+W"] )", custom},
      {R"({"toggle_window":"Ctrl+W","x":1,"vol_down":"Ctrl+D","vol_up":"Ctrl+U","prev":"Ctrl+B","next":"Ctrl+N","play_pause":"Ctrl+P"})",
       custom},  // any order, other keys skipped
      // Five of six: all defaults, never a mix.
      {R"({"play_pause":"Ctrl+P","next":"Ctrl+N","prev":"Ctrl+B","vol_up":"Ctrl+U","vol_down":"Ctrl+D"})",
       {}},
      {R"(["Ctrl+P","Ctrl+N","Ctrl+B","Ctrl+U","Ctrl+D"])", {}},
      {R"(["Ctrl+P","Ctrl+N","Ctrl+B","Ctrl+U","Ctrl+D","Ctrl+W","Ctrl+X"])", {}},
      {R"({"play_pause":"Ctrl+P","play_pause":"Ctrl+Q","next":"Ctrl+N","prev":"Ctrl+B","vol_up":"Ctrl+U","vol_down":"Ctrl+D","toggle_window":"Ctrl+W"})",
       {}},  // a key twice
      {R"({"play_pause":1,"next":"Ctrl+N","prev":"Ctrl+B","vol_up":"Ctrl+U","vol_down":"Ctrl+D","toggle_window":"Ctrl+W"})",
       {}},
      {R"(["Ctrl+P","Ctrl+N","Ctrl+B","Ctrl+U","Ctrl+D","Ctrl+W"] x)", {}},  // text after the value
      {"not json", {}},
      {"\"Ctrl+P\"", {}},
  };
  // Each case gets its own player and database, so the row without a stored key really finds none
  // and no record carries over to the next row.
  for (const auto& c : cases) {
    PlayerRig rig;
    if (c.stored) {
      ASSERT_TRUE(storage::kv_set(*rig.db, "global_shortcuts", c.stored));
    }
    EXPECT_EQ(load_shortcut_config(*rig.db), c.expected) << (c.stored ? c.stored : "(none)");
  }
  // Compares the whole text, which fixes the key order, the absence of spaces and the six default
  // accelerators. A change to a default shows up here.
  EXPECT_EQ(
      write_shortcut_config({}),
      R"({"play_pause":"Ctrl+Alt+Space","next":"Ctrl+Alt+Right","prev":"Ctrl+Alt+Left","vol_up":"Ctrl+Alt+Up","vol_down":"Ctrl+Alt+Down","toggle_window":"Ctrl+Alt+M"})");
}

// Registers six actions and collects the accelerators that failed. A blank one is left out without
// a report, an unparsable one is reported with a note, and a refused one is reported and also
// logged as a WARN.
TEST(HotKeysTest, RegistrationReportsWhatFailedInActionOrder) {
  const struct {
    const char* name;
    // Each row names only the fields it changes; the others keep their defaults, so the remaining
    // actions still register.
    ShortcutConfig config;
    // Accelerators the fake refuses because another program is to hold them.
    std::vector<std::string> taken;
    // The expected list uses the text of the config with outer blanks removed but its letter case
    // kept: " Ctrl+Foo " becomes "Ctrl+Foo", while "ctrl+alt+p" stays in lower case.
    std::vector<std::string> conflicts;
    int warnings;
    // Six minus the actions that got no key. With play_pause and next on the same combination, the
    // first gets it and the second is refused, which leaves five.
    std::size_t grabbed;
  } cases[] = {
      {"defaults", {}, {}, {}, 0, 6},
      {"blank toggle_window is skipped", {.toggle_window = "   "}, {}, {}, 0, 5},
      {"an accelerator that does not parse is marked and not logged",
       {.next = " Ctrl+Foo "},
       {},
       {"Ctrl+Foo (格式无效)"},
       0,
       5},
      {"the same key twice: listed once, one WARN",
       {.play_pause = "Ctrl+Alt+P", .next = "ctrl+alt+p"},
       {},
       {"ctrl+alt+p"},
       1,
       5},
      {"taken by another program",
       {.vol_up = " Ctrl+Alt+Up"},
       {"Ctrl+Alt+Up"},
       {"Ctrl+Alt+Up"},
       1,
       5},
  };
  for (const auto& c : cases) {
    DesktopRig d;
    // Has to be set before the registration, which is when the fake refuses a key.
    d.keys.taken = c.taken;
    LogMark log;
    auto failed = d.desktop->register_global_shortcuts(c.config);
    EXPECT_EQ(failed, c.conflicts) << c.name;
    EXPECT_EQ(d.keys.grabbed().size(), c.grabbed) << c.name;
    std::string text = log.text();
    int warns = 0;
    // Counts the matches in the log text. Stepping one byte past each match keeps find from
    // returning it again, and npos ends the loop before the step is taken.
    for (std::size_t at = 0; (at = text.find("[WARN] 全局热键 ", at)) != std::string::npos; ++at)
      ++warns;
    EXPECT_EQ(warns, c.warnings) << c.name << "\n" << text;
    // The summary counts every reported failure, including an unparsable accelerator that has no
    // WARN line. That row expects a count of 1 here and 0 warnings above.
    EXPECT_TRUE(
        log.has("[INFO] 全局快捷键注册完成 (冲突数: " + std::to_string(c.conflicts.size()) + ")"))
        << c.name;
  }

  // The WARN line names the text and the facility's reason.
  DesktopRig d;
  LogMark log;
  // Both actions ask for the same text, so the second one meets a key this program already holds.
  // The reason in the log says so, unlike the case of a key held by another program.
  d.desktop->register_global_shortcuts({.play_pause = "Ctrl+Alt+P", .next = "Ctrl+Alt+P"});
  EXPECT_TRUE(log.has("[WARN] 全局热键 Ctrl+Alt+P 注册冲突或失败: 该组合键已由本程序注册"));
}

TEST(HotKeysTest, UpdateStoresFirstAndRegistersInPlaceOfTheOldKeys) {
  DesktopRig d;
  // Registers the defaults first, so that the update has old keys to give up.
  d.desktop->register_global_shortcuts({});
  // Marked as taken only after the default next key was registered, so it is the update's own
  // attempt that fails.
  d.keys.taken = {"Ctrl+Alt+Right"};
  ShortcutConfig config{.next = "Ctrl+Alt+Right", .toggle_window = "Ctrl+Alt+H"};
  // The outer result tells whether the update itself worked. Conflicts are not an error: they come
  // back as the list inside a successful result.
  auto failed = d.desktop->update_shortcuts(config);
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, std::vector<std::string>{"Ctrl+Alt+Right"});
  // Kept although it conflicts, so the next start tries it again.
  EXPECT_EQ(load_shortcut_config(*d.rig.db), config);
  // False means that nothing is registered on that key any more: the old toggle key was released
  // by the update.
  EXPECT_FALSE(d.keys.press_key("Ctrl+Alt+M"));
  EXPECT_TRUE(d.keys.press_key("Ctrl+Alt+H"));
  // The one toggle comes from the new key; the press of the old key reached no action.
  EXPECT_EQ(d.toggles, 1);
}

TEST(HotKeysTest, PressesActReleasesDoNothing) {
  DesktopRig d;
  d.rig.queue(3, player::PlayMode::sequence);
  d.rig.start_current();
  d.desktop->register_global_shortcuts({});

  // Taken after the registration and the start of playback, so only the releases can change it.
  int spawned = d.spawned;
  // A release returns true because the key is registered, yet it must not act. Otherwise one
  // stroke would act twice, and play or pause would cancel itself.
  for (const char* key : {"Ctrl+Alt+Space", "Ctrl+Alt+Right", "Ctrl+Alt+Up", "Ctrl+Alt+M"})
    EXPECT_TRUE(d.keys.release_key(key));
  EXPECT_EQ(d.spawned, spawned);
  EXPECT_EQ(d.toggles, 0);
  EXPECT_TRUE(d.snapshot().is_playing);

  d.keys.press_key("Ctrl+Alt+Space");
  EXPECT_FALSE(d.snapshot().is_playing);
  d.keys.press_key("Ctrl+Alt+Space");
  EXPECT_TRUE(d.snapshot().is_playing);
  // Playback began at index 0, so next leads to 1 and previous back to 0.
  d.keys.press_key("Ctrl+Alt+Right");
  EXPECT_EQ(d.rig.current_index(), 1u);
  d.keys.press_key("Ctrl+Alt+Left");
  EXPECT_EQ(d.rig.current_index(), 0u);
  d.keys.press_key("Ctrl+Alt+M");
  EXPECT_EQ(d.toggles, 1);

  // The volume stops at its ends.
  ASSERT_TRUE(d.rig.player->set_player_volume(1.0));
  // Already at the upper end: the step up is cut back to 1.0.
  d.keys.press_key("Ctrl+Alt+Up");
  EXPECT_DOUBLE_EQ(d.snapshot().volume, 1.0);
  ASSERT_TRUE(d.rig.player->set_player_volume(0.5));
  d.keys.press_key("Ctrl+Alt+Up");
  // One press adds 0.05. The comparison allows a tiny error because this sum is not exact in
  // binary floating point.
  EXPECT_NEAR(d.snapshot().volume, 0.55, 1e-9);
  ASSERT_TRUE(d.rig.player->set_player_volume(0.02));
  // 0.02 less one step of 0.05 would be -0.03, which is cut off at 0.0.
  d.keys.press_key("Ctrl+Alt+Down");
  EXPECT_DOUBLE_EQ(d.snapshot().volume, 0.0);
}

}  // namespace
}  // namespace melvo::app::desktop
