// The real program on a desktop of its own (a private session bus and an Xvfb screen): its tray
// icon as a panel sees it through the fake tray watcher and gdbus, a panel restart, the program
// without any tray, and the global hot-keys pressed through the X server with xdotool.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>

#include "e2e/window/program.h"
#include "support/fake_service.h"
#include "support/fake_service_player.h"
#include "support/fake_service_recording.h"

namespace melvo {
namespace {

using namespace e2e;

// A shell command's standard output.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::string item_property(const std::string& item, const std::string& property) {
  return run("gdbus call --session --dest " + item +
             " --object-path /StatusNotifierItem --method org.freedesktop.DBus.Properties.Get "
             "org.kde.StatusNotifierItem " +
             property + " 2>&1");
}

std::string activate(const std::string& item) {
  return run("gdbus call --session --dest " + item +
             " --object-path /StatusNotifierItem --method org.kde.StatusNotifierItem.Activate 0 0 "
             "2>&1");
}

// Windows of ours that are mapped, as a user's tools find them.
int visible_windows() {
  std::string ids = run("xdotool search --onlyvisible --name '^澄籁 Melvo$' 2>/dev/null");
  return static_cast<int>(std::count(ids.begin(), ids.end(), '\n'));
}

int count_lines(const std::string& text, const std::string& line) {
  int n = 0;
  for (std::size_t at = 0; (at = text.find(line, at)) != std::string::npos; at += line.size()) ++n;
  return n;
}

json track(const std::string& hash, const std::string& name) {
  return json{{"hash", hash},         {"name", name},         {"singer", "测试歌手"},
              {"album_id", "7"},      {"album_audio_id", 77}, {"duration", 30},
              {"cover_url", nullptr}, {"fileid", nullptr}};
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under run_desktop.sh)";
    routes_.add({"HASHA"});
    routes_.add({"HASHB"});
  }

  // The user's environment, playing from the fake service into a silent sink.
  std::map<std::string, std::optional<std::string>> env() const {
    auto e = user_.env();
    e["MELVO_SERVICE_OVERRIDE"] = fake_.base_url();
    e["MELVO_AUDIO_SINK"] = "fakesink sync=true";
    return e;
  }

  // Two tracks queued and saved by the headless program; the window program restores them paused.
  void seed_queue() {
    auto e = env();
    e.erase("MELVO_TEST_HOOKS");
    test::Process host(test::built_program("src/app/melvo-headless"), {}, e);
    auto answer = test::call_host(
        host, 1, "set_queue",
        {{"tracks", {track("HASHA", "第一首"), track("HASHB", "第二首")}}, {"startIndex", 0}});
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    ASSERT_EQ(test::call_host(host, 2, "pause", json::object())["ok"], true);
    host.close_stdin();
    ASSERT_EQ(host.wait(20s), 0);
  }

  json snapshot(Program& program) {
    return program.eval("return await window.__MELVO_HOST__.invoke('get_snapshot')");
  }

  std::string log() const { return test::read_file(user_.appdata.path() / "Melvo/logs/melvo.log"); }

  test::FakeService fake_;
  test::FakePlayerRoutes routes_{fake_};
  test::FakeRecordingRoutes recording_{fake_};
  User user_;
};

TEST_F(DesktopTest, TheTrayIconBringsTheWindowBackAndSurvivesPanelRestarts) {
  seed_queue();
  auto watcher = std::make_unique<Watcher>();
  ASSERT_TRUE(watcher->ready());
  Program program(env());
  ASSERT_TRUE(program.wait_event("page-loaded"));
  std::string item = "org.kde.StatusNotifierItem-" + std::to_string(program.process().pid()) + "-1";
  ASSERT_EQ(watcher->items(1), std::vector<std::string>{item});

  // What the panel reads.
  EXPECT_NE(item_property(item, "Id").find("'melvo-main-tray'"), std::string::npos);
  EXPECT_NE(item_property(item, "ToolTip").find("'澄籁 Melvo - 超低内存音乐播放器'"),
            std::string::npos);
  EXPECT_NE(item_property(item, "IconPixmap").find("[(32, 32, [byte 0x00"), std::string::npos);
  EXPECT_NE(item_property(item, "ItemIsMenu").find("<false>"), std::string::npos);
  EXPECT_NE(log().find("[INFO] 系统托盘初始化就绪"), std::string::npos);
  EXPECT_NE(log().find("[INFO] 全局快捷键注册完成 (冲突数: 0)"), std::string::npos);

  // The hot-keys, pressed as a user would: next, then show/hide twice.
  ASSERT_TRUE(eventually([&] { return snapshot(program)["queue_count"] == 2; }, 20s));
  run("xdotool key ctrl+alt+Right");
  EXPECT_TRUE(eventually([&] { return snapshot(program)["current_index"] == 1; }, 20s));
  ASSERT_EQ(visible_windows(), 1);
  run("xdotool key ctrl+alt+m");
  EXPECT_TRUE(eventually([] { return visible_windows() == 0; }));
  EXPECT_EQ(program.call("window")["value"]["exists"], true);  // hidden, not gone
  // Out of sight for a while, its web process gives memory back, as when minimised.
  EXPECT_TRUE(program.take_event("web-memory-released", 20s));
  run("xdotool key ctrl+alt+m");
  EXPECT_TRUE(eventually([] { return visible_windows() == 1; }));

  // Closed to the tray, brought back by a left click on the icon.
  program.call("close");
  ASSERT_TRUE(program.wait_event("window-destroyed"));
  EXPECT_EQ(visible_windows(), 0);
  EXPECT_EQ(activate(item), "()\n");
  ASSERT_TRUE(program.wait_event("page-loaded"));
  EXPECT_TRUE(eventually([] { return visible_windows() == 1; }));

  // Two panel restarts: each new watcher gets the one item, and each restart is logged once.
  for (int round = 0; round < 2; ++round) {
    watcher->stop();
    watcher = std::make_unique<Watcher>();
    ASSERT_TRUE(watcher->ready());
    EXPECT_EQ(watcher->items(1), std::vector<std::string>{item}) << round;
    EXPECT_EQ(watcher->items(2, 500ms).size(), 1u) << round;
  }
  EXPECT_EQ(count_lines(log(), "[WARN] 检测到资源管理器 explorer.exe 重启 (WM_TASKBARCREATED)"), 2);

  program.call("quit");
  EXPECT_EQ(program.process().wait(30s), 0);
}

TEST_F(DesktopTest, WithoutATrayTheWindowIsMinimisedUntilATrayAppears) {
  // Minimising needs a window manager.
  test::Process wm("/usr/bin/openbox", {"--sm-disable"});
  seed_queue();
  Program program(env());
  ASSERT_TRUE(program.wait_event("page-loaded"));
  EXPECT_EQ(program.eval("return await window.__MELVO_HOST__.invoke('play')"), nullptr);
  EXPECT_TRUE(eventually([&] { return snapshot(program)["is_playing"] == true; }, 30s));

  // No tray: closing with "tray" minimises, logs no tray sleep, and keeps playing.
  program.call("close");
  EXPECT_TRUE(eventually([&] { return program.call("window")["value"]["minimized"] == true; }));
  EXPECT_EQ(program.call("window")["value"]["exists"], true);
  EXPECT_EQ(log().find("触发第 2 级托盘休眠"), std::string::npos);
  EXPECT_FALSE(program.process().wait(500ms).has_value());

  // A tray appears: the item registers, and the next close is the tray sleep.
  Watcher watcher;
  ASSERT_TRUE(watcher.ready());
  EXPECT_EQ(watcher.items(1).size(), 1u);
  EXPECT_EQ(count_lines(log(), "[WARN] 检测到资源管理器 explorer.exe 重启"), 1);
  program.call("restore");
  std::this_thread::sleep_for(500ms);  // the watcher's answer about its tray host
  program.call("close");
  ASSERT_TRUE(program.wait_event("window-destroyed"));
  EXPECT_NE(log().find("[INFO] 触发第 2 级托盘休眠"), std::string::npos);
  EXPECT_FALSE(program.process().wait(500ms).has_value());
  program.call("quit");
  EXPECT_EQ(program.process().wait(30s), 0);
}

// ---- the popup tray menu ------------------------------------------------------------------------

constexpr const char* kMenuTitle = "澄籁 Melvo 托盘菜单";

std::string context_menu(const std::string& item, int x, int y) {
  return run("gdbus call --session --dest " + item +
             " --object-path /StatusNotifierItem --method org.kde.StatusNotifierItem.ContextMenu " +
             std::to_string(x) + " " + std::to_string(y) + " 2>&1");
}

std::string mpris(const std::string& property) {
  return run(
      "gdbus call --session --dest org.mpris.MediaPlayer2.melvo --object-path "
      "/org/mpris/MediaPlayer2 --method org.freedesktop.DBus.Properties.Get "
      "org.mpris.MediaPlayer2.Player " +
      property + " 2>&1");
}

// Clicks at a point of the screen, as the user's mouse would.
void click_at(int x, int y) {
  run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

// The menu's rows at 96 DPI: 6 inset, 60 header, 9 per separator, 36 per item.
constexpr int kShowRow = 6 + 60 + 9 + 18;
constexpr int kPlayRow = 6 + 60 + 9 + 36 + 9 + 18;
constexpr int kNextRow = kPlayRow + 2 * 36;
constexpr int kQuitRow = 6 + 60 + 9 + 36 + 9 + 3 * 36 + 9 + 4 * 36 + 9 + 18;

class MenuTest : public DesktopTest {
 protected:
  std::vector<XWindowInfo> menus() { return x_.windows_titled(kMenuTitle); }
  std::optional<XWindowInfo> open_menu(const std::string& item, int x, int y) {
    EXPECT_EQ(context_menu(item, x, y), "()\n");
    std::vector<XWindowInfo> found;
    if (!eventually([&] { return (found = menus()).size() == 1; })) return std::nullopt;
    return found.front();
  }
  XDisplay x_;
};

TEST_F(MenuTest, ARightClickOpensOneMenuWhoseItemsActOnThePlayer) {
  seed_queue();
  Watcher watcher;
  ASSERT_TRUE(watcher.ready());
  Program program(env());
  ASSERT_TRUE(program.wait_event("page-loaded"));
  std::string item = "org.kde.StatusNotifierItem-" + std::to_string(program.process().pid()) + "-1";
  ASSERT_EQ(watcher.items(1), std::vector<std::string>{item});
  ASSERT_TRUE(eventually([&] { return snapshot(program)["queue_count"] == 2; }, 20s));

  // Above and left of the anchor, one menu only however often the icon is clicked.
  auto menu = open_menu(item, 600, 800);
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->x, 600 - 264);
  EXPECT_EQ(menu->y, 800 - 432);
  EXPECT_EQ(menu->width, 264);
  EXPECT_EQ(menu->height, 432);
  std::string geometry = run("xwininfo -name '" + std::string(kMenuTitle) + "'");
  EXPECT_NE(geometry.find("Absolute upper-left X:  336"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("Width: 264"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("Height: 432"), std::string::npos) << geometry;
  std::this_thread::sleep_for(300ms);              // painted
  EXPECT_EQ(x_.pixel(menu->id, 3, 3), 0xF9F9F9u);  // the light theme's background
  x_.save_png(menu->id, artifacts_dir() / "tray_menu_window.png");
  EXPECT_EQ(context_menu(item, 600, 800), "()\n");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(menus().size(), 1u);

  // "播放": the player plays, and the desktop's media controls say so.
  click_at(menu->x + 100, menu->y + kPlayRow);
  EXPECT_TRUE(eventually([&] { return menus().empty(); }));
  EXPECT_TRUE(eventually(
      [] { return mpris("PlaybackStatus").find("'Playing'") != std::string::npos; }, 30s))
      << mpris("PlaybackStatus");

  // "下一首": the second track.
  menu = open_menu(item, 600, 800);
  ASSERT_TRUE(menu);
  click_at(menu->x + 100, menu->y + kNextRow);
  EXPECT_TRUE(eventually([] { return mpris("Metadata").find("第二首") != std::string::npos; }, 30s))
      << mpris("Metadata");

  // Near the top of the screen it opens below the anchor; at (600, 400) there is no room above.
  menu = open_menu(item, 600, 400);
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->x, 336);
  EXPECT_EQ(menu->y, 400);
  // A click outside closes it, and so does Escape; neither chooses anything.
  click_at(100, 100);
  EXPECT_TRUE(eventually([&] { return menus().empty(); }));
  menu = open_menu(item, 600, 800);
  ASSERT_TRUE(menu);
  run("xdotool key Escape");
  EXPECT_TRUE(eventually([&] { return menus().empty(); }));
  EXPECT_EQ(snapshot(program)["current_index"], 1);

  // "退出澄籁": the process ends with 0, the snapshot saved.
  menu = open_menu(item, 600, 800);
  ASSERT_TRUE(menu);
  click_at(menu->x + 100, menu->y + kQuitRow);
  EXPECT_EQ(program.process().wait(30s), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((user_.appdata.path() / "Melvo" / "melvo.db").c_str(), &db,
                            SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT current_track_hash FROM playback_snapshot WHERE id = 1",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "HASHB");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// With the window closed to the tray, the menu is drawn by a short-lived process of its own (the
// window's process drew it before), which ends with the menu.
TEST_F(MenuTest, WithNoWindowTheMenuComesAndGoesWithAProcessOfItsOwn) {
  seed_queue();
  Watcher watcher;
  ASSERT_TRUE(watcher.ready());
  Program program(env());
  ASSERT_TRUE(program.wait_event("page-loaded"));
  std::string item = "org.kde.StatusNotifierItem-" + std::to_string(program.process().pid()) + "-1";
  ASSERT_EQ(watcher.items(1), std::vector<std::string>{item});
  ASSERT_TRUE(eventually([&] { return snapshot(program)["queue_count"] == 2; }, 20s));
  std::this_thread::sleep_for(500ms);  // the watcher's answer about its tray host
  program.call("close");
  ASSERT_TRUE(program.wait_event("window-destroyed"));
  EXPECT_TRUE(eventually([&] { return program.helpers().empty(); }));
  // What the window left is handed back at once; then every minute and after each track's start.
  ASSERT_TRUE(program.wait_event("leftovers-released", 10s));

  // Escape: nothing chosen, and the menu's process ends.
  auto menu = open_menu(item, 600, 800);
  ASSERT_TRUE(menu);
  EXPECT_EQ(program.helpers(), std::vector<std::string>{"melvo-tray-menu"});
  EXPECT_EQ(menu->x, 600 - 264);
  EXPECT_EQ(menu->y, 800 - 432);
  run("xdotool key Escape");
  EXPECT_TRUE(eventually([&] { return menus().empty(); }));
  EXPECT_TRUE(eventually([&] { return program.helpers().empty(); }));

  // "下一首" acts on the player with no window.
  menu = open_menu(item, 600, 800);
  ASSERT_TRUE(menu);
  click_at(menu->x + 100, menu->y + kNextRow);
  EXPECT_TRUE(eventually([] { return mpris("Metadata").find("第二首") != std::string::npos; }, 30s))
      << mpris("Metadata");
  EXPECT_TRUE(eventually([&] { return program.helpers().empty(); }));
  // What the track's start gathered is handed back within seconds, not at the next minute.
  EXPECT_TRUE(program.wait_event("leftovers-released", 15s));

  // "显示澄籁主界面" builds the window again.
  menu = open_menu(item, 600, 800);
  ASSERT_TRUE(menu);
  click_at(menu->x + 100, menu->y + kShowRow);
  ASSERT_TRUE(program.wait_event("page-loaded"));
  EXPECT_TRUE(eventually([] { return visible_windows() == 1; }));
  EXPECT_EQ(program.helpers(), std::vector<std::string>{"melvo-window"});
  program.call("quit");
  EXPECT_EQ(program.process().wait(30s), 0);
}

}  // namespace
}  // namespace melvo
