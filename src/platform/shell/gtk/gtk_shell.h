#pragma once
// The GTK shell: the GTK main loop on the main thread, the one main window with its web view
// (web_window.h), the IPC bridge between the page and the host's invoke handler, host events to
// the page, and the exit requests that the host may refuse. Everything GTK and WebKit happens on
// the main loop; post() is the door in from other threads.
//
// The window's rules (when to sleep, save, rebuild or quit) are not here: the host gets the raw
// events and decides.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dialogs/gtk_dialogs.h"
#include "platform/shell/gtk/web_window.h"
#include "platform/shell/shell.h"

namespace melvo::platform::gtk {

class TestHooks;

struct ShellOptions {
  WebWindowConfig window;
  // TEST ONLY: a control protocol on standard input and output (test_hooks.h) that runs page
  // script, reports the window and takes screenshots. The host turns it on only when the
  // environment says MELVO_TEST_HOOKS=1; it is off in every normal run, and a build made without
  // the MELVO_TEST_HOOKS option (scripts/run) ignores it.
  bool test_hooks = false;
};

// The main window's raw events, for the host's window rules. Main thread.
struct WindowHandlers {
  std::function<void()> state_changed;    // moved, resized, minimised, maximised, restored
  std::function<void()> close_requested;  // the window manager's close button or key
  std::function<void()> destroyed;        // the window and its web view are gone
};

class GtkShell final : public Shell {
 public:
  // Opens the display; an error when there is none.
  static std::expected<std::unique_ptr<GtkShell>, std::string> create(ShellOptions options);
  ~GtkShell() override;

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
  WebWindow* main_window() { return window_ && window_->alive() ? window_.get() : nullptr; }
  // Builds the main window hidden, loading the page; null when it cannot be built. Main thread.
  WebWindow* create_main_window();

  // Runs the loop on the calling (main) thread until an exit request passes; the exit code.
  int run();

  void post(std::function<void()> fn) override;
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void show_main_window() override;
  void exit(int code) override;
  Dialogs& dialogs() override { return *dialogs_; }

 private:
  explicit GtkShell(ShellOptions options);
  void on_page_message(const std::weak_ptr<WebWindow>& window, const nlohmann::json& message,
                       std::uint64_t call);
  void on_window_destroyed();
  void request_exit(std::optional<int> code);
  // In `seconds`, if no window is open then, hands back what the last one left behind, and
  // again every minute after.
  void release_leftovers_in(unsigned seconds);
  void follow_desktop_color_scheme();

  friend class TestHooks;

  ShellOptions options_;
  InvokeHandler invoke_;
  WindowHandlers window_handlers_;
  std::function<bool(std::optional<int>)> exit_request_;
  std::function<void()> on_show_;
  std::function<void()> on_quit_;
  std::unique_ptr<GtkDialogs> dialogs_;
  std::unique_ptr<TestHooks> hooks_;

  // Main thread only.
  std::shared_ptr<WebWindow> window_;
  bool running_ = false;
  bool quit_before_run_ = false;
  unsigned leftovers_timer_ = 0;  // GLib source id
  int exit_code_ = 0;
};

}  // namespace melvo::platform::gtk
