/*
 * Connects the tray icon, its popup menu and the global hot-keys to the player and the window. A
 * tray click or key press arrives on the main loop; window actions run there through hooks, while
 * player work goes to spawn. The popup crosses both ways: a worker gathers the player's state,
 * post opens the menu, and the choice is posted back to the dispatcher. A new hot-key
 * configuration is stored by the worker, registered on the main loop and its failures handed back
 * through a promise.
 */
#include "app/desktop/desktop.h"

#include <atomic>
#include <chrono>
#include <future>

#include "log/log.h"
#include "platform/icon/app_icon.h"
#include "player/coordinator.h"
#include "storage/settings.h"

namespace melvo::app::desktop {

namespace {

using platform::hotkeys::KeyEvent;

// Not owned. It is atomic because commands read it on worker threads; whoever sets it must reset
// it to null before the Desktop is destroyed.
std::atomic<Desktop*> g_desktop{nullptr};

// Strips spaces and the characters from tab to carriage return at both ends. Text made of blanks
// alone becomes empty, which the registration takes as "no key for this action".
std::string trim(std::string_view s) {
  auto blank = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && blank(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

platform::tray::TrayIcon tray_icon() {
  auto pixels = platform::app_icon_pixels();
  return {std::string(kTrayId),
          std::string(kTrayTitle),
          std::string(kTrayTooltip),
          {pixels.width, pixels.height, {pixels.argb.begin(), pixels.argb.end()}}};
}

}  // namespace

Desktop* desktop() {
  return g_desktop.load();
}
void set_desktop(Desktop* d) {
  g_desktop.store(d);
}

// The player and the database are shared, but the tray, the hot-keys and the menu are borrowed and
// must outlive this object.
Desktop::Desktop(std::shared_ptr<player::PlayerCoordinator> player,
                 std::shared_ptr<storage::Database> db, platform::tray::Tray* tray,
                 platform::hotkeys::HotKeys& hotkeys, platform::tray_menu::TrayMenu* menu,
                 DesktopHooks hooks)
    : player_(std::move(player)),
      db_(std::move(db)),
      tray_(tray),
      hotkeys_(hotkeys),
      menu_(menu),
      hooks_(std::move(hooks)) {}

void Desktop::spawn(std::function<void()> task) {
  if (hooks_.spawn)
    hooks_.spawn(std::move(task));
  else
    task();
}

// Running at once without a hook is what lets update_shortcuts work with no main loop: its promise
// is already fulfilled when the wait begins.
void Desktop::post(std::function<void()> fn) {
  if (hooks_.post)
    hooks_.post(std::move(fn));
  else
    fn();
}

// ---- tray -----------------------------------------------------------------------------------

std::expected<void, std::string> Desktop::build_tray_icon() {
  // A host without a tray is a normal case, so this is success.
  if (!tray_) return {};
  platform::tray::TrayEvents events;
  // The handlers hold a bare this, so the tray must stop sending events before the Desktop is
  // destroyed.
  events.activate = [this](int, int) {
    if (hooks_.show_main_window) hooks_.show_main_window();
  };
  events.context_menu = [this](int x, int y) { open_tray_popup_task({x, y}); };
  if (auto built = tray_->build(tray_icon(), std::move(events)); !built)
    return std::unexpected("构建系统托盘图标失败: " + built.error());
  log::info("系统托盘初始化就绪");
  return {};
}

void Desktop::watch_tray_host() {
  if (!tray_) return;
  tray_->watch_host([this] {
    // The message names the desktop shell the program was first written for; it is kept word
    // for word because the log is read by people who know it.
    log::warn("检测到资源管理器 explorer.exe 重启 (WM_TASKBARCREATED)，正在自动重建系统托盘...");
    post([this] { (void)build_tray_icon(); });
  });
}

bool Desktop::tray_present() const {
  return tray_ && tray_->present();
}

// The player and the database are read on the worker, since the main loop must not wait for them;
// only the finished request goes back to the loop, where the menu is opened.
void Desktop::open_tray_popup_task(platform::tray_menu::Anchor anchor) {
  spawn([this, anchor] {
    if (!player_) return;
    auto snapshot = player_->build_player_snapshot();
    platform::tray_menu::TrayMenuRequest request;
    request.mode = std::string(player::play_mode_text(snapshot.mode));
    // With no current track the title and artist keep their defaults, and the menu still opens.
    if (snapshot.current_track) {
      request.title = snapshot.current_track->name;
      request.artist = snapshot.current_track->singer;
    }
    request.dark = db_ && storage::kv_get(*db_, "theme") == "dark";
    request.is_playing = snapshot.is_playing;
    post([this, request = std::move(request), anchor] {
      if (!menu_) return;
      menu_->open(request, anchor, [this](std::string id) {
        // After the menu is gone, on the main loop.
        post([this, id = std::move(id)] { dispatch_tray_menu_choice(id); });
      });
    });
  });
}

// The window and quit entries are handled before the player is looked at, so they work without
// one.
void Desktop::dispatch_tray_menu_choice(std::string_view id) {
  if (id == "show") {
    if (hooks_.show_main_window) hooks_.show_main_window();
    return;
  }
  if (id == "quit") {
    // The quit path saves the bounds on the main loop, then the snapshot on a worker.
    if (hooks_.request_quit) hooks_.request_quit();
    return;
  }
  // The tasks capture this copy instead of this, which keeps the player alive until they have run.
  auto p = player_;
  if (!p) return;
  if (id == "play_pause") {
    // The playing state is read when the task runs, not when the menu was opened, so the choice
    // acts on what is true by then.
    spawn([p] {
      (void)(p->build_player_snapshot().is_playing ? p->pause_playback() : p->resume_playback());
    });
  } else if (id == "prev") {
    spawn([p] { (void)p->play_previous(); });
  } else if (id == "next") {
    spawn([p] { (void)p->play_next(); });
  } else if (id.starts_with("mode_")) {
    // The prefix "mode_" is 5 characters long, so "mode_abc" looks up "abc"; a text that names no
    // mode is ignored.
    auto mode = player::play_mode_from_text(id.substr(5));
    if (mode) spawn([p, m = *mode] { p->set_play_mode(m); });
  }
  // Any other id: nothing.
}

// ---- hot-keys -------------------------------------------------------------------------------

std::vector<std::string> Desktop::register_global_shortcuts(const ShortcutConfig& config) {
  // The old keys go first, otherwise an unchanged key would collide with its own earlier
  // registration.
  hotkeys_.unregister_all();
  std::vector<std::string> failed;
  // Fields count from 1 and the action table from 0, so field 1 takes kShortcutActions[0] and
  // field 6 takes kShortcutActions[5]. The table and shortcut_field must keep the same order.
  for (int field = 1; field <= 6; ++field) {
    std::string text = trim(shortcut_field(config, field));
    if (text.empty()) continue;
    auto accelerator = platform::hotkeys::parse_accelerator(text);
    if (!accelerator) {
      // Text that cannot be parsed is reported with the kFormatInvalid suffix, while a key that
      // was refused is reported as plain text. Either way the remaining fields are still tried.
      failed.push_back(text + std::string(kFormatInvalid));
      continue;
    }
    std::string_view action = kShortcutActions[field - 1];
    // The handler captures a view and not a copy, so the action texts must live as long as the
    // registration.
    auto registered = hotkeys_.register_hotkey(
        *accelerator, [this, action](KeyEvent event) { on_hotkey(action, event); });
    if (!registered) {
      log::warn("全局热键 " + text + " 注册冲突或失败: " + registered.error());
      failed.push_back(text);
    }
  }
  log::info("全局快捷键注册完成 (冲突数: " + std::to_string(failed.size()) + ")");
  return failed;
}

// Call this from a worker: on the main loop the wait would block the very loop that has to run the
// registration, and end in the timeout.
std::expected<std::vector<std::string>, std::string> Desktop::update_shortcuts(
    const ShortcutConfig& config) {
  std::string text = write_shortcut_config(config);
  if (!db_) return std::unexpected(std::string("写入配置失败: 没有数据库"));
  // Stored before it is registered: a configuration with conflicts is kept and tried again at
  // the next start.
  if (auto stored = storage::kv_set(*db_, "global_shortcuts", text); !stored)
    return std::unexpected(stored.error());
  // Shared with the posted function, so that a registration that runs after the timeout still has
  // a promise to fulfil.
  auto failed = std::make_shared<std::promise<std::vector<std::string>>>();
  auto result = failed->get_future();
  post([this, config, failed] { failed->set_value(register_global_shortcuts(config)); });
  // Bounded: a loop that is shutting down must not keep a worker forever.
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return std::unexpected(std::string("注册全局快捷键超时"));
  return result.get();
}

// Releases are dropped so that one press acts once. Toggling the window stays on the main loop as
// its hook requires; the rest goes to a worker.
void Desktop::on_hotkey(std::string_view action, KeyEvent event) {
  if (event != KeyEvent::pressed) return;
  if (action == "toggle_window") {
    if (hooks_.toggle_window) hooks_.toggle_window();
    return;
  }
  // Copied into a string because the task may run after the caller's view has ended.
  spawn([this, action = std::string(action)] { run_hotkey_action(action); });
}

// Volume steps start from the level read at that moment, so vol_up at 0.50 asks for 0.55 and
// vol_down for 0.45. An unknown action does nothing.
void Desktop::run_hotkey_action(std::string_view action) {
  auto p = player_;
  if (!p) return;
  if (action == "play_pause") {
    (void)(p->build_player_snapshot().is_playing ? p->pause_playback() : p->resume_playback());
  } else if (action == "next") {
    (void)p->play_next();
  } else if (action == "prev") {
    (void)p->play_previous();
  } else if (action == "vol_up") {
    (void)p->set_player_volume(p->build_player_snapshot().volume + 0.05);
  } else if (action == "vol_down") {
    (void)p->set_player_volume(p->build_player_snapshot().volume - 0.05);
  }
}

}  // namespace melvo::app::desktop
