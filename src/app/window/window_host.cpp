#include "app/window/window_host.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>

#include "app/command.h"
#include "app/desktop/desktop.h"
#include "app/quit_path.h"
#include "app/setup.h"
#include "app/window/settings_access.h"
#include "app/window/window_control.h"
#include "app/window/window_rules.h"
#include "kugou/client.h"
#include "log/log.h"
#include "platform/hotkeys/x11_hotkeys.h"
#include "platform/shell/desktop/desktop_shell.h"
#include "platform/tray/sni_tray.h"
#include "player/coordinator.h"
#include "runtime/pool.h"

namespace melvo::app {

namespace {

using platform::desktop::DesktopShell;
using platform::desktop::RemoteWindow;

// The window rules' view of the window in its process.
class WindowPort final : public window::MainWindow {
 public:
  explicit WindowPort(RemoteWindow& w) : w_(w) {}

  std::optional<bool> is_minimized() override {
    if (!w_.alive()) return std::nullopt;
    return w_.is_minimized();
  }
  std::optional<bool> is_maximized() override {
    if (!w_.alive()) return std::nullopt;
    return w_.is_maximized();
  }
  // Asked only when the bounds are saved: from the window as it stands, not the last report.
  std::optional<window::Point> outer_position() override {
    w_.refresh(std::chrono::milliseconds(500));
    auto p = w_.outer_position();
    if (!p) return std::nullopt;
    return window::Point{p->first, p->second};
  }
  std::optional<window::Size> inner_size() override {
    auto s = w_.inner_size();
    if (!s || s->first < 0 || s->second < 0) return std::nullopt;
    return window::Size{static_cast<std::uint32_t>(s->first),
                        static_cast<std::uint32_t>(s->second)};
  }
  std::vector<window::Monitor> monitors() override {
    std::vector<window::Monitor> out;
    for (const auto& m : w_.monitors())
      out.push_back({{m.geometry.x, m.geometry.y, m.geometry.width, m.geometry.height},
                     {m.work_area.x, m.work_area.y, m.work_area.width, m.work_area.height}});
    return out;
  }
  void set_inner_size(window::Size size) override {
    w_.set_inner_size(static_cast<int>(std::min<std::uint32_t>(size.width, 1u << 20)),
                      static_cast<int>(std::min<std::uint32_t>(size.height, 1u << 20)));
  }
  void set_outer_position(window::Point p) override { w_.set_outer_position(p.x, p.y); }
  void center() override { w_.center(); }
  void maximize() override { w_.maximize(); }
  void set_dark(bool dark) override { w_.set_dark(dark); }
  void hide_web_view() override { w_.hide_web_view(); }
  void show_web_view() override { w_.show_web_view(); }
  void present() override { w_.present(); }
  void destroy() override { w_.destroy(); }
  std::optional<bool> is_visible() override {
    if (!w_.alive()) return std::nullopt;
    return w_.is_visible();
  }
  void hide() override { w_.hide(); }
  void minimize() override { w_.minimize(); }

 private:
  RemoteWindow& w_;
};

// The backdrop where no compositor runs: the page's own app background, light and dark.
constexpr platform::window_link::Rgb kLightBackdrop{244 / 255.0, 246 / 255.0, 249 / 255.0};
constexpr platform::window_link::Rgb kDarkBackdrop{30 / 255.0, 32 / 255.0, 36 / 255.0};

platform::desktop::ShellOptions shell_options(const CompiledContext& context) {
  platform::desktop::ShellOptions options;
  auto& w = options.window;
  w.title = context.window.title;
  w.width = static_cast<int>(context.window.width);
  w.height = static_cast<int>(context.window.height);
  w.min_width = static_cast<int>(context.window.min_width);
  w.min_height = static_cast<int>(context.window.min_height);
  w.decorations = context.window.decorations;
  w.transparent = context.window.transparent;
  w.resizable = context.window.resizable;
  w.origin = context.origin;
  w.content_security_policy = context.content_security_policy;
  w.light_backdrop = kLightBackdrop;
  w.dark_backdrop = kDarkBackdrop;
#ifdef NDEBUG
  w.developer_tools = false;
#else
  w.developer_tools = true;
#endif
  const char* hooks = std::getenv("MELVO_TEST_HOOKS");
  options.test_hooks = hooks && std::string_view(hooks) == "1";
  return options;
}

// The commands' door to the window: each call runs on the main loop and is waited for.
class HostControl final : public window::WindowControl {
 public:
  HostControl(DesktopShell& shell, window::WindowLifecycle& lifecycle)
      : shell_(shell), lifecycle_(lifecycle) {}

  void apply_backdrop(bool dark) override {
    run_on_main([this, dark] {
      if (RemoteWindow* w = shell_.main_window()) {
        WindowPort port(*w);
        window::apply_window_backdrop(port, dark);
      }
    });
  }

  // With the behaviour "exit", the page's call is answered only once the quit has saved the
  // snapshot: whoever waits for it knows the state is on disk.
  void close_main_window() override {
    auto saved = std::make_shared<std::shared_future<void>>();
    run_on_main([this, saved] {
      RemoteWindow* w = shell_.main_window();
      if (w) {
        WindowPort port(*w);
        lifecycle_.close_main_window(&port);
      } else {
        lifecycle_.close_main_window(nullptr);
      }
      *saved = lifecycle_.quit_saved();
    });
    // Bounded like the quit's own wait for the player, with room for the save itself.
    if (saved->valid()) (void)saved->wait_for(kQuitWait + std::chrono::seconds(5));
  }

  void request_quit() override {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    shell_.post([this] {
      RemoteWindow* w = shell_.main_window();
      if (!w) return lifecycle_.quit(nullptr);
      WindowPort port(*w);
      lifecycle_.quit(&port);
    });
  }

  // A second start, from the guard's thread: show the window on the main loop.
  void show_from_other_thread() {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    shell_.post([this] { shell_.show_main_window(); });
  }

  // After the loop has ended nothing posted would ever run: calls return at once.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  void run_on_main(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    {
      std::lock_guard lock(mutex_);
      if (!open_) return;
      shell_.post([fn = std::move(fn), done] {
        fn();
        done->set_value();
      });
    }
    // Bounded: a loop that is shutting down must not keep a worker forever.
    (void)finished.wait_for(std::chrono::seconds(10));
  }

  DesktopShell& shell_;
  window::WindowLifecycle& lifecycle_;
  std::mutex mutex_;  // guards open_ and the post that depends on it
  bool open_ = true;
};

}  // namespace

int run_window_host(AppState& state, SingleInstance* guard, const CompiledContext& context,
                    const std::string& dfid) {
  auto created = DesktopShell::create(shell_options(context));
  if (!created) fatal_stop("构建澄籁 Melvo 宿主失败", created.error());
  DesktopShell& shell = **created;

  window::DatabaseSettings settings(state.db);
  // Left allocated on purpose, like the window control below: the tray and the hot-keys live as
  // long as the process.
  auto* tray = new platform::tray::SniTray();
  std::optional<WindowPort> built;
  window::LifecycleHooks hooks;
  hooks.tray_present = [tray] { return tray->present(); };
  // The quit path's player part; the lifecycle saves the bounds before and sets QUITTING after.
  hooks.save_snapshot = [&state] { prepare_quit(state); };
  hooks.request_exit = [&shell](int code) { shell.exit(code); };
  hooks.spawn = [](std::function<void()> task) { runtime::task_pool().spawn(std::move(task)); };
  hooks.build_window = [&shell, &built]() -> window::MainWindow* {
    RemoteWindow* w = shell.create_main_window();
    if (!w) return nullptr;
    built.emplace(*w);
    return &*built;
  };
  window::WindowLifecycle lifecycle(settings, WEBVIEW_SUSPENDED, QUITTING, hooks);

  // Runs `rule` with the live window, or with null when there is none.
  auto with_window = [&shell](auto&& rule) {
    RemoteWindow* w = shell.main_window();
    if (!w) return rule(static_cast<window::MainWindow*>(nullptr));
    WindowPort port(*w);
    return rule(static_cast<window::MainWindow*>(&port));
  };

  shell.set_invoke_handler([&](platform::Invocation& call) {
    return dispatch_command(CommandContext{state, shell}, call);
  });
  shell.set_window_handlers({
      .state_changed =
          [&] {
            with_window([&](window::MainWindow* w) {
              if (w) lifecycle.on_resized(*w);
            });
          },
      .close_requested =
          [&] {
            with_window([&](window::MainWindow* w) {
              if (w) lifecycle.on_close_requested(*w);
            });
          },
      .destroyed =
          [&](bool asked) {
            // The rules never asked for this: the window's process failed. The program stays in
            // the tray, and the tray or a second start builds a new window.
            if (!asked) log::warn("主窗口进程意外结束");
            lifecycle.on_destroyed();
            // The replies kept for the page (lists, covers' addresses, lyrics) serve nobody in
            // the tray; the next window asks the service again.
            if (state.client) state.client->clear_cache();
          },
  });
  shell.set_exit_request_handler(
      [&](std::optional<int> code) { return lifecycle.allow_exit(code); });
  shell.set_show_window_handler(
      [&] { with_window([&](window::MainWindow* w) { lifecycle.show_main_window(w); }); });

  // Left allocated on purpose: a command or the guard's thread may still hold it while the
  // process ends.
  auto* control = new HostControl(shell, lifecycle);

  // Global hot-keys on the X display the window is on; without one the keys are still checked
  // and stored.
  platform::hotkeys::HotKeys* hotkeys = nullptr;
  if (auto x11 = platform::hotkeys::X11HotKeys::create(); x11) {
    hotkeys = x11.value().release();
  } else {
    log::warn("全局热键不可用: " + x11.error());
    hotkeys = new platform::hotkeys::UngrabbedHotKeys();
  }
  desktop::DesktopHooks desktop_hooks;
  desktop_hooks.show_main_window = [&] {
    with_window([&](window::MainWindow* w) { lifecycle.show_main_window(w); });
  };
  desktop_hooks.toggle_window = [&] {
    with_window([&](window::MainWindow* w) { lifecycle.toggle_main_window(w); });
  };
  desktop_hooks.request_quit = [control] { control->request_quit(); };
  desktop_hooks.post = [&shell](std::function<void()> fn) { shell.post(std::move(fn)); };
  desktop_hooks.spawn = [](std::function<void()> task) {
    runtime::task_pool().spawn(std::move(task));
  };
  auto* integration = new desktop::Desktop(state.player, state.db, tray, *hotkeys,
                                           &shell.tray_menu(), desktop_hooks);
  desktop::set_desktop(integration);

  // When the loop is ready: the window "main", then the setup step (tray, tray host watch,
  // hot-keys, the window's saved place and backdrop), then the window is shown.
  shell.post([&, dfid, integration] {
    RemoteWindow* w = shell.create_main_window();
    if (!w) fatal_stop("构建澄籁 Melvo 宿主失败", "the main window cannot be created");
    WindowPort port(*w);
    SetupHooks setup;
    setup.build_tray = [integration] { return integration->build_tray_icon(); };
    setup.watch_tray_host = [integration] { integration->watch_tray_host(); };
    setup.register_hotkeys = [integration, &state] {
      (void)integration->register_global_shortcuts(desktop::load_shortcut_config(*state.db));
    };
    setup.place_window = [&](bool dark) {
      window::restore_window_bounds(port, settings);
      window::apply_window_backdrop(port, dark);
    };
    if (auto ok = setup_app(shell, state, dfid, setup); !ok)
      fatal_stop("构建澄籁 Melvo 宿主失败", ok.error());
    port.present();
  });

  window::set_window_control(control);
  shell.set_quit_handler([control] { control->request_quit(); });
  watch_quit_signals([control] { control->request_quit(); });
  if (guard) guard->listen([control] { control->show_from_other_thread(); });
  state.player->set_start_settled([&shell] { shell.release_leftovers_soon(); });
  int code = shell.run();
  // The shell goes with this function. The quit path waits, bounded, for the recordings running:
  // one that outlives that wait only posts to the ended loop, where nothing runs.
  state.player->set_start_settled({});
  control->close();
  // Nothing posted to the ended loop would run: a late update_shortcuts only checks and stores.
  desktop::set_desktop(nullptr);
  return code;
}

}  // namespace melvo::app
