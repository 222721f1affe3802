/*
 * Keeps the main window's place across runs and decides how it sleeps, closes and quits. Bounds
 * pass through the settings as JSON text: saving reads them from the live window, restoring parses
 * them and applies them only when a point near the window's top still falls in a monitor's work
 * area. WindowLifecycle turns window events and the stored close behaviour into a hidden web view,
 * a tray sleep or a quit. Quit paths meet at quit_started_, so one of them wins; then the snapshot
 * is saved, the quitting flag is raised and the exit is asked for, in that order.
 */
#include "app/window/window_rules.h"

#include <array>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "util/json_args.h"

namespace melvo::app::window {

using json = nlohmann::json;

namespace {

constexpr std::string_view kBoundsKey = "window_bounds";
constexpr std::string_view kRecordName = "struct SavedWindowBounds";
// The order is a contract: an index here selects the case in read_field and the element in the
// array form. A change of order must be made in both places.
constexpr std::array<std::string_view, 5> kFields = {"x", "y", "width", "height", "is_maximized"};

// Reads field `index` of the record from `value` into `bounds`.
std::expected<void, std::string> read_field(std::size_t index, const json& value,
                                            SavedWindowBounds& bounds) {
  auto fail = [](const std::string& e) { return std::unexpected(e); };
  switch (index) {
    case 0: {
      auto v = util::read_i32(value);
      if (!v) return fail(v.error());
      bounds.x = *v;
      return {};
    }
    case 1: {
      auto v = util::read_i32(value);
      if (!v) return fail(v.error());
      bounds.y = *v;
      return {};
    }
    case 2: {
      auto v = util::read_u32(value);
      if (!v) return fail(v.error());
      bounds.width = *v;
      return {};
    }
    case 3: {
      auto v = util::read_u32(value);
      if (!v) return fail(v.error());
      bounds.height = *v;
      return {};
    }
    // Index 4, is_maximized. A field added to kFields without its own case would land here and be
    // read as a bool.
    default: {
      auto v = util::read_bool(value);
      if (!v) return fail(v.error());
      bounds.is_maximized = *v;
      return {};
    }
  }
}

// A failed write is dropped, so a close or hide goes on without it.
void store_bounds(SettingsStore& settings, const SavedWindowBounds& bounds) {
  (void)settings.set(kBoundsKey, write_saved_window_bounds(bounds));
}

// Absent and unreadable text give the same answer, so callers treat broken bounds as never stored.
std::optional<SavedWindowBounds> stored_bounds(SettingsStore& settings) {
  auto text = settings.get(kBoundsKey);
  if (!text) return std::nullopt;
  auto bounds = read_saved_window_bounds(*text);
  if (!bounds) return std::nullopt;
  return *bounds;
}

// The right and bottom edges are excluded, so a point on the seam of two monitors belongs to one
// of them: with x 0 and width 1920, 1919 is inside and 1920 belongs to the neighbour that starts
// there. The sums are in 64 bits because x + width can exceed 32.
bool contains(const Rect& r, std::int64_t px, std::int64_t py) {
  return px >= r.x && px < std::int64_t{r.x} + r.width && py >= r.y &&
         py < std::int64_t{r.y} + r.height;
}

// Edges included on all four sides.
bool inside_work_area(const Rect& r, std::int64_t px, std::int64_t py) {
  return px >= r.x && px <= std::int64_t{r.x} + r.width && py >= r.y &&
         py <= std::int64_t{r.y} + r.height;
}

}  // namespace

std::expected<SavedWindowBounds, std::string> read_saved_window_bounds(std::string_view text) {
  bool duplicate = false;
  json value = util::parse_record_text(text, duplicate);
  if (value.is_discarded()) return std::unexpected(std::string("window bounds: not JSON"));
  SavedWindowBounds bounds;
  if (value.is_object()) {
    // Tested before the fields, so a text with a repeated and a missing key reports the repeated
    // one.
    if (duplicate) return std::unexpected(std::string("window bounds: a field is given twice"));
    // Goes by kFields, not by the text's order, so the error names the first bad field in that
    // order. Keys outside kFields are never looked at.
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      auto it = value.find(kFields[i]);
      if (it == value.end())
        return std::unexpected("missing field `" + std::string(kFields[i]) + "`");
      if (auto ok = read_field(i, *it, bounds); !ok) return std::unexpected(ok.error());
    }
    return bounds;
  }
  if (value.is_array()) {
    if (value.size() < kFields.size())
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " +
                             std::string(kRecordName) + " with 5 elements");
    if (value.size() > kFields.size())
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected fewer elements in array");
    for (std::size_t i = 0; i < kFields.size(); ++i)
      if (auto ok = read_field(i, value[i], bounds); !ok) return std::unexpected(ok.error());
    return bounds;
  }
  return std::unexpected(util::invalid_type(value, kRecordName));
}

// Numbers and booleans need no escaping, so joining strings gives valid JSON that
// read_saved_window_bounds accepts, such as
// {"x":160,"y":100,"width":1020,"height":690,"is_maximized":false}.
std::string write_saved_window_bounds(const SavedWindowBounds& b) {
  return "{\"x\":" + std::to_string(b.x) + ",\"y\":" + std::to_string(b.y) +
         ",\"width\":" + std::to_string(b.width) + ",\"height\":" + std::to_string(b.height) +
         ",\"is_maximized\":" + (b.is_maximized ? "true" : "false") + "}";
}

bool is_dark_theme(const std::optional<std::string>& theme) {
  return theme && *theme == "dark";
}

bool stored_theme_is_dark(SettingsStore& settings) {
  return is_dark_theme(settings.get("theme"));
}

CloseBehavior stored_close_behavior(SettingsStore& settings) {
  auto behavior = settings.get("close_behavior");
  return behavior && *behavior == "exit" ? CloseBehavior::exit : CloseBehavior::tray;
}

void save_window_bounds(MainWindow& window, SettingsStore& settings) {
  // A minimised window leaves the stored bounds as they were. A state that cannot be asked counts
  // as not minimised.
  if (window.is_minimized().value_or(false)) return;
  if (window.is_maximized().value_or(false)) {
    // A maximised window's own size is never stored: keep the normal bounds to return to.
    SavedWindowBounds bounds = stored_bounds(settings).value_or(kDefaultBounds);
    bounds.is_maximized = true;
    store_bounds(settings, bounds);
    return;
  }
  auto position = window.outer_position();
  auto size = window.inner_size();
  // Position and size are stored together or not at all, so a record never mixes old and new
  // values.
  if (!position || !size) return;
  if (size->width < kMinSavedWidth || size->height < kMinSavedHeight) return;
  store_bounds(settings, {position->x, position->y, size->width, size->height, false});
}

void restore_window_bounds(MainWindow& window, SettingsStore& settings) {
  auto bounds = stored_bounds(settings);
  if (!bounds) return;
  if (bounds->width < kMinSavedWidth || bounds->height < kMinSavedHeight) return;
  // In 64 bits: a window stored near the edge of the coordinate range must not wrap onto a screen.
  std::int64_t px = std::int64_t{bounds->x} + std::int64_t{bounds->width} / 2;
  // For x 160, y 100 and width 1020 the tested point is (670, 124). Only this point has to be on a
  // screen; the rest of the window may hang over an edge.
  std::int64_t py = std::int64_t{bounds->y} + 24;
  bool on_screen = false;
  // The first monitor whose geometry holds the point decides. A point under its panel is outside
  // the work area and counts as off screen, and no other monitor is tried.
  for (const auto& monitor : window.monitors()) {
    if (!contains(monitor.geometry, px, py)) continue;
    on_screen = inside_work_area(monitor.work_area, px, py);
    break;
  }
  if (on_screen) {
    window.set_inner_size({bounds->width, bounds->height});
    window.set_outer_position({bounds->x, bounds->y});
  } else {
    log::warn("检测到历史窗口坐标超出当前有效显示器工作区，已自动居中回主屏幕");
    window.set_inner_size({kCentredWidth, kCentredHeight});
    window.center();
  }
  // Comes after either branch has set a normal size and place, so those are what the window has to
  // return to when it is unmaximised.
  if (bounds->is_maximized) window.maximize();
}

void apply_window_backdrop(MainWindow& window, bool dark) {
  window.set_dark(dark);
}

WindowLifecycle::WindowLifecycle(SettingsStore& settings, std::atomic<bool>& suspended,
                                 std::atomic<bool>& quitting, LifecycleHooks hooks)
    : settings_(settings), suspended_(suspended), quitting_(quitting), hooks_(std::move(hooks)) {}

void WindowLifecycle::on_resized(MainWindow& window) {
  bool minimized = window.is_minimized().value_or(false);
  // The exchange yields the previous state, so only a change acts: false to true hides the web
  // view, true to true does nothing, true to false shows it. Repeated resize events are harmless.
  bool was_suspended = suspended_.exchange(minimized);
  if (minimized && !was_suspended) {
    log::warn("触发第 1 级任务栏休眠：调用 TrySuspend 挂起 WebView2 渲染页，保留窗口支持 0ms 秒开");
    window.hide_web_view();
  } else if (!minimized && was_suspended) {
    window.show_web_view();
  }
}

void WindowLifecycle::on_close_requested(MainWindow& window) {
  CloseBehavior behavior = stored_close_behavior(settings_);
  // Must come before sleep_in_tray, which may destroy the window and with it the position and
  // size.
  save_window_bounds(window, settings_);
  if (behavior == CloseBehavior::exit) {
    if (quit_started_.exchange(true)) return;
    quit_after_bounds();
    return;
  }
  sleep_in_tray(window);
}

void WindowLifecycle::on_destroyed() {
  // The next window starts with a fresh web view that never slept.
  suspended_.store(false);
}

// A tray sleep destroys the last window and leads here with an empty code; refusing it keeps the
// process alive without a window. Code 0 passes only once quitting_ is set.
bool WindowLifecycle::allow_exit(std::optional<int> code) const {
  return quitting_.load() || (code && *code == kRestartExitCode);
}

void WindowLifecycle::show_main_window(MainWindow* window) {
  bool dark = stored_theme_is_dark(settings_);
  if (window) {
    // Woken before the window is presented, so it does not appear with a hidden page. suspended_
    // is left to on_resized.
    window->show_web_view();
    window->present();
    apply_window_backdrop(*window, dark);
    return;
  }
  log::info("从第 2 级托盘休眠状态重建 WebView2 主窗口...");
  MainWindow* rebuilt = hooks_.build_window ? hooks_.build_window() : nullptr;
  if (!rebuilt) return;
  // The rebuilt window is still hidden: bounds and backdrop go on before present, so it does not
  // jump or change colour in view.
  restore_window_bounds(*rebuilt, settings_);
  apply_window_backdrop(*rebuilt, dark);
  rebuilt->present();
}

void WindowLifecycle::close_main_window(MainWindow* window) {
  CloseBehavior behavior = stored_close_behavior(settings_);
  // Without a window nothing happens, even when the stored behaviour is exit.
  if (!window) return;
  save_window_bounds(*window, settings_);
  if (behavior == CloseBehavior::exit) {
    if (quit_started_.exchange(true)) return;
    quit_after_bounds();
    return;
  }
  sleep_in_tray(*window);
}

void WindowLifecycle::toggle_main_window(MainWindow* window) {
  // An unanswered visibility counts as hidden and leads to showing the window, so the hot-key can
  // still bring it back.
  if (window && window->is_visible().value_or(false) && !window->is_minimized().value_or(false)) {
    save_window_bounds(*window, settings_);
    window->hide();
    return;
  }
  show_main_window(window);
}

void WindowLifecycle::quit(MainWindow* window) {
  // Claimed before the bounds are saved, so a later call writes nothing.
  if (quit_started_.exchange(true)) return;
  if (window) save_window_bounds(*window, settings_);
  quit_after_bounds();
}

void WindowLifecycle::quit_after_bounds() {
  // The snapshot is saved before the flag, so the exit that the flag lets pass never cuts it off.
  // The task copies what it needs: once the exit is asked for, this object may be gone.
  auto saved = std::make_shared<std::promise<void>>();
  // Set before the task starts, so quit_saved is valid as soon as a quit call returns. The promise
  // is shared because std::function needs a copyable task and a promise can only be moved.
  quit_saved_ = saved->get_future().share();
  auto task = [save = hooks_.save_snapshot, exit = hooks_.request_exit, &quitting = quitting_,
               saved] {
    if (save) save();
    saved->set_value();
    quitting.store(true);
    if (exit) exit(0);
  };
  // Without a pool the task runs on the caller, which then blocks until the snapshot is saved.
  if (hooks_.spawn)
    hooks_.spawn(std::move(task));
  else
    task();
}

std::shared_future<void> WindowLifecycle::quit_saved() const {
  return quit_saved_;
}

void WindowLifecycle::sleep_in_tray(MainWindow& window) {
  if (hooks_.tray_present && !hooks_.tray_present()) {
    window.minimize();
    return;
  }
  log::info("触发第 2 级托盘休眠：执行 window.destroy() 彻底销毁 WebView2 进程组");
  window.destroy();
}

}  // namespace melvo::app::window
