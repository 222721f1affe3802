#pragma once
// The desktop program's shell: the GLib main loop on the main thread, and the one main window in a
// process of its own (melvo-window), started when the window is built and ended when it is
// destroyed, so that everything the toolkit and the web engine load leaves with it. The host
// itself never loads them: the page's calls reach it over the window's private socket
// (window_link/), their answers and the host's events go back the same way, and the window sends
// its state after every change, so the host's window rules can ask about it at once (RemoteWindow).
// The popup tray menu is drawn by the window process while there is one, and by a short-lived
// melvo-tray-menu otherwise.
//
// The window's rules (when to sleep, save, rebuild or quit) are not here: the host gets the raw
// events and decides. post() is the door in from other threads; everything else is main thread.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/shell.h"
#include "platform/shell/window_link/line_channel.h"
#include "platform/shell/window_link/wire.h"
#include "platform/tray_menu/tray_menu.h"

typedef struct _GMainLoop GMainLoop;

namespace melvo::platform::desktop {

class DesktopShell;
class HostTestHooks;
class RemoteDialogs;
class HelperTrayMenu;

// The host's view of the window in its process. Questions are answered from the state the window
// sent last, with the host's own operations already counted in (an operation the window has not
// applied yet is assumed to have done what it asks). Operations go out at once and never wait.
class RemoteWindow {
 public:
  // Until destroy() is asked for or the process ends.
  bool alive() const { return alive_; }

  // Asks the window's process how the window stands now and waits for the answer, at most
  // `bound`: the mirror may lag the screen by the window's last change (a move the window manager
  // made a moment ago). For what is stored, such as the bounds at a quit. Main thread.
  void refresh(std::chrono::milliseconds bound);

  std::optional<std::pair<int, int>> outer_position() const;
  std::optional<std::pair<int, int>> inner_size() const;
  std::vector<window_link::MonitorAreas> monitors() const;
  bool is_minimized() const { return alive_ && state_.minimized; }
  bool is_visible() const { return alive_ && state_.visible; }
  bool is_maximized() const { return alive_ && state_.maximized; }

  void set_inner_size(int width, int height);
  void set_outer_position(int x, int y);
  void center();
  void maximize();
  void minimize();
  void set_dark(bool dark);
  void hide_web_view();
  void show_web_view();
  // Shows the window once its page has drawn its first view (or a few seconds have passed).
  void present();
  void hide();
  // Ends the window and its process; the shell's `destroyed` handler follows once it has ended.
  void destroy();

 private:
  friend class DesktopShell;
  friend class HostTestHooks;
  friend class RemoteDialogs;
  friend class HelperTrayMenu;
  explicit RemoteWindow(DesktopShell& shell) : shell_(shell) {}
  void act(const std::string& op, nlohmann::json args = nlohmann::json::object());
  void on_message(const nlohmann::json& message);

  DesktopShell& shell_;
  std::uint64_t id_ = 0;  // one per window process, for answers that come late
  pid_t pid_ = 0;
  std::unique_ptr<window_link::LineChannel> channel_;
  bool alive_ = true;
  window_link::WindowState state_;
  std::uint64_t sent_ = 0;  // the last operation sent
  std::uint64_t done_ = 0;  // the last operation the window's state counts in
  unsigned kill_timer_ = 0;
};

// The main window's raw events, for the host's window rules. Main thread.
struct WindowHandlers {
  std::function<void()> state_changed;    // moved, resized, minimised, maximised, restored
  std::function<void()> close_requested;  // the window manager's close button or key
  // The window and its process are gone; `asked` is false when the process ended on its own.
  std::function<void(bool asked)> destroyed;
};

struct ShellOptions {
  window_link::WindowSpec window;
  // TEST ONLY: a control protocol on standard input and output (MELVO_TEST_HOOKS=1 in builds made
  // with the MELVO_TEST_HOOKS option): ping, window, eval, resize, move, minimize, restore, close,
  // quit, screenshot; events window-created, page-loaded, navigation-refused, window-destroyed,
  // leftovers-released (heap_kib, program_kib, libraries_kib: what the host handed back with no
  // window). The window's own operations are carried out in its process.
  bool test_hooks = false;
};

class DesktopShell final : public Shell {
 public:
  static std::expected<std::unique_ptr<DesktopShell>, std::string> create(ShellOptions options);
  ~DesktopShell() override;

  void set_invoke_handler(InvokeHandler handler) { invoke_ = std::move(handler); }
  void set_window_handlers(WindowHandlers handlers) { window_handlers_ = std::move(handlers); }
  // Asked before the loop ends: with the code given to exit(), or with none when the last window
  // went. False refuses the request and the loop runs on.
  void set_exit_request_handler(std::function<bool(std::optional<int>)> handler) {
    exit_request_ = std::move(handler);
  }
  void set_show_window_handler(std::function<void()> handler) { on_show_ = std::move(handler); }
  // The host's quit path, for the test hooks' "quit" (the same path as the tray's quit item).
  void set_quit_handler(std::function<void()> handler) { on_quit_ = std::move(handler); }

  // The live main window, or null after it was closed to the tray. Main thread.
  RemoteWindow* main_window() { return window_ && window_->alive() ? window_.get() : nullptr; }
  // Starts the window's process, which builds the window hidden and loads the page, and waits
  // (bounded) until the window stands; null when it cannot be built. Main thread.
  RemoteWindow* create_main_window();

  // Work the tray does now and then (a track's start, its calls to the service) leaves heap and
  // code behind: while the program is in the tray, that is handed back a moment later instead of
  // at the next minute. Any thread; it only posts to the main loop.
  void release_leftovers_soon();

  // The popup tray menu, drawn by a process of ours.
  tray_menu::TrayMenu& tray_menu();

  // Runs the loop on the calling (main) thread until an exit request passes; the exit code. The
  // window's process is ended before it returns.
  int run();

  void post(std::function<void()> fn) override;
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void show_main_window() override;
  void exit(int code) override;
  Dialogs& dialogs() override;

 private:
  explicit DesktopShell(ShellOptions options);
  friend class RemoteWindow;
  friend class HostTestHooks;

  void on_window_message(RemoteWindow& window, const nlohmann::json& message);
  void on_invoke(RemoteWindow& window, const nlohmann::json& message);
  void on_window_ended(std::uint64_t id, int status);
  void request_exit(std::optional<int> code);
  void release_leftovers_in(unsigned seconds);
  void hook_event(const nlohmann::json& event);

  ShellOptions options_;
  InvokeHandler invoke_;
  WindowHandlers window_handlers_;
  std::function<bool(std::optional<int>)> exit_request_;
  std::function<void()> on_show_;
  std::function<void()> on_quit_;
  std::unique_ptr<RemoteDialogs> dialogs_;
  std::unique_ptr<HelperTrayMenu> menu_;
  std::unique_ptr<HostTestHooks> hooks_;

  // Main thread only.
  GMainLoop* loop_ = nullptr;
  std::unique_ptr<RemoteWindow> window_;
  // Windows asked to go whose processes have not ended yet.
  std::vector<std::unique_ptr<RemoteWindow>> leaving_;
  std::uint64_t next_window_ = 1;
  bool running_ = false;
  bool quit_before_run_ = false;
  unsigned leftovers_timer_ = 0;  // GLib source id
  int exit_code_ = 0;
};

}  // namespace melvo::platform::desktop
