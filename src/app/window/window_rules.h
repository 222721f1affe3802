#pragma once
// The main window's rules, apart from any toolkit: where it is saved and put back, when its web
// view sleeps, what a close does and when the process may end. The GTK host gives them a
// `MainWindow` over its real window; the tests give them a fake one. Main thread only, except
// where a function says otherwise.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace melvo::app::window {

// The window's place as stored under `window_bounds`: the outer frame's top-left corner and the
// client area's size, all in physical pixels.
struct SavedWindowBounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_maximized = false;
  bool operator==(const SavedWindowBounds&) const = default;
};

// Stored again, flagged maximised, when a maximised window is saved and nothing readable is stored.
inline constexpr SavedWindowBounds kDefaultBounds{160, 100, 1020, 690, false};
// Smaller bounds are neither stored nor applied.
inline constexpr std::uint32_t kMinSavedWidth = 600;
inline constexpr std::uint32_t kMinSavedHeight = 400;
// The size of a window put back in the middle of the main screen, in physical pixels.
inline constexpr std::uint32_t kCentredWidth = 1020;
inline constexpr std::uint32_t kCentredHeight = 690;
// An exit request with this code (the shell's restart) always passes.
inline constexpr int kRestartExitCode = 2147483647;

// Reads an object with the five keys (any order, other keys ignored, none twice) or an array of
// the five values in field order.
std::expected<SavedWindowBounds, std::string> read_saved_window_bounds(std::string_view text);
// One compact object, keys in field order.
std::string write_saved_window_bounds(const SavedWindowBounds& bounds);

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};
struct Monitor {
  Rect geometry;
  Rect work_area;  // the screen less panels and docks
};

// One live main window with its web view, as the rules see it. Coordinates are physical pixels.
// A question answers nothing when it cannot be asked; an action that fails is ignored.
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual std::optional<bool> is_minimized() = 0;
  virtual std::optional<bool> is_maximized() = 0;
  virtual std::optional<Point> outer_position() = 0;
  virtual std::optional<Size> inner_size() = 0;
  // Every monitor attached now.
  virtual std::vector<Monitor> monitors() = 0;
  virtual void set_inner_size(Size size) = 0;
  virtual void set_outer_position(Point position) = 0;
  // Centres the window on the main screen.
  virtual void center() = 0;
  virtual void maximize() = 0;
  // The window's dark variant and the backdrop behind the page.
  virtual void set_dark(bool dark) = 0;
  // Minimise sleep: a hidden web view makes the page hidden, and WebKit throttles it.
  virtual void hide_web_view() = 0;
  virtual void show_web_view() = 0;
  // Shows the window, unminimises it and gives it the focus.
  virtual void present() = 0;
  // Whether the window is shown (not hidden); nothing when that cannot be asked.
  virtual std::optional<bool> is_visible() = 0;
  // Hides the window, keeping it and its page.
  virtual void hide() = 0;
  virtual void minimize() = 0;
  // Ends the window with its web view and the web view's processes.
  virtual void destroy() = 0;
};

// The settings as the window rules see them: a failed read counts as absent.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  virtual std::optional<std::string> get(std::string_view key) = 0;
  virtual std::expected<void, std::string> set(std::string_view key, std::string_view value) = 0;
};

// Only exactly "dark" makes the window dark.
bool is_dark_theme(const std::optional<std::string>& theme);
bool stored_theme_is_dark(SettingsStore& settings);

enum class CloseBehavior { tray, exit };
// Only exactly "exit" quits.
CloseBehavior stored_close_behavior(SettingsStore& settings);

void save_window_bounds(MainWindow& window, SettingsStore& settings);
void restore_window_bounds(MainWindow& window, SettingsStore& settings);
void apply_window_backdrop(MainWindow& window, bool dark);

// What the lifecycle needs from the rest of the host.
struct LifecycleHooks {
  // Saves the player's snapshot and waits for it; failures are the player's. Empty until the
  // player coordinator is built: then nothing is saved.
  std::function<void()> save_snapshot;
  // Asks the shell to end its loop with `code`. Any thread.
  std::function<void(int code)> request_exit;
  // Runs `task` on the worker pool.
  std::function<void(std::function<void()> task)> spawn;
  // Builds a fresh hidden main window; nothing when it cannot be built. Main thread.
  std::function<MainWindow*()> build_window;
  // Whether a tray shows our icon now; empty counts as yes. Without a tray a window destroyed by
  // a tray sleep could not be brought back by any visible means, so it is minimised instead.
  std::function<bool()> tray_present;
};

// The window's life: the two sleep levels, the close request, the quit path and the exit test.
// `suspended` and `quitting` are the process-wide flags; tests hand in their own.
class WindowLifecycle {
 public:
  WindowLifecycle(SettingsStore& settings, std::atomic<bool>& suspended,
                  std::atomic<bool>& quitting, LifecycleHooks hooks);

  // A resize or state change of the window: sleeps the web view when the window has just been
  // minimised, wakes it when it has just come back.
  void on_resized(MainWindow& window);
  // The window manager asks to close the window. The shell never closes it itself.
  void on_close_requested(MainWindow& window);
  // The window is gone (tray sleep or quit); a rebuilt window starts awake.
  void on_destroyed();
  // The shell wants to end the loop; `code` is empty when its last window went.
  bool allow_exit(std::optional<int> code) const;

  // Brings the window back: wakes and presents it, or rebuilds it after a tray sleep. `window`
  // is the live window or null.
  void show_main_window(MainWindow* window);

  // The same as the page's close button: saves the bounds, then quits or sleeps in the tray by the
  // stored behaviour. `window` may be null (nothing to close). Main thread; the quit itself goes
  // on on the worker pool.
  void close_main_window(MainWindow* window);

  // The show/hide hot-key: a window that is shown and not minimised is hidden after its bounds
  // are saved; in every other case (none, hidden, minimised) it is shown. Main thread.
  void toggle_main_window(MainWindow* window);

  // Every quit path ends here: the bounds (when a window is given), the snapshot, the flag, the
  // exit request. Only the first call quits; later ones return at once. Any thread, but the
  // window is touched only when called on the main thread with a window.
  void quit(MainWindow* window);
  // Ready once the quit under way has saved the snapshot (just before the flag and the exit);
  // not valid before a quit began. Main thread.
  std::shared_future<void> quit_saved() const;

 private:
  void quit_after_bounds();
  void sleep_in_tray(MainWindow& window);

  SettingsStore& settings_;
  std::atomic<bool>& suspended_;
  std::atomic<bool>& quitting_;
  LifecycleHooks hooks_;
  // Set by the first quit path; a second close while the first still saves is dropped.
  std::atomic<bool> quit_started_{false};
  std::shared_future<void> quit_saved_;
};

}  // namespace melvo::app::window
