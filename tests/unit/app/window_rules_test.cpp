// The window rules against a fake window: saved bounds, the sleep levels, close and quit.
#include "app/window/window_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "log/log.h"
#include "support/temp_dir.h"

namespace melvo::app::window {
namespace {

// A window that records what the rules do to it; each question can be made to fail.
struct FakeWindow final : MainWindow {
  // Defaults describe an ordinary shown window, so a test sets just the answers it is about. In
  // the optional fields std::nullopt plays the question that failed.
  std::optional<bool> minimized = false;
  std::optional<bool> maximized = false;
  std::optional<Point> position = Point{100, 100};
  std::optional<Size> size = Size{1020, 690};
  // One 1920 x 1080 screen with a 40 px panel at the bottom.
  std::vector<Monitor> screens = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}};
  std::optional<bool> visible = true;
  // One entry for each command, in call order, so tests can check order as well as number.
  // Commands do not feed back into the answers above: after "minimize" is_minimized() still gives
  // the old value, and a test has to set the field itself.
  std::vector<std::string> calls;

  std::optional<bool> is_minimized() override { return minimized; }
  std::optional<bool> is_maximized() override { return maximized; }
  std::optional<Point> outer_position() override { return position; }
  std::optional<Size> inner_size() override { return size; }
  std::vector<Monitor> monitors() override { return screens; }
  void set_inner_size(Size s) override {
    calls.push_back("size " + std::to_string(s.width) + "x" + std::to_string(s.height));
  }
  void set_outer_position(Point p) override {
    calls.push_back("move " + std::to_string(p.x) + "," + std::to_string(p.y));
  }
  void center() override { calls.push_back("center"); }
  void maximize() override { calls.push_back("maximize"); }
  void set_dark(bool dark) override { calls.push_back(dark ? "dark" : "light"); }
  void hide_web_view() override { calls.push_back("hide"); }
  void show_web_view() override { calls.push_back("show"); }
  void present() override { calls.push_back("present"); }
  void destroy() override { calls.push_back("destroy"); }
  std::optional<bool> is_visible() override { return visible; }
  void hide() override { calls.push_back("hide window"); }
  void minimize() override { calls.push_back("minimize"); }

  // Compares whole entries, so "hide" counts the web view being hidden and leaves out "hide
  // window".
  int count(const std::string& call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
};

// Settings in memory. Tests that put text straight into values leave writes alone, so writes
// counts just what the rules stored. The transparent std::less<> lets find() take a string_view
// without building a string.
struct FakeSettings final : SettingsStore {
  std::map<std::string, std::string, std::less<>> values;
  int writes = 0;
  std::optional<std::string> get(std::string_view key) override {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, std::string> set(std::string_view key, std::string_view value) override {
    // Counted even when the value stays the same, so writes == 0 means set() was not called at
    // all.
    ++writes;
    values[std::string(key)] = std::string(value);
    return {};
  }
};

// The process log, turned on once for this test program; each test reads what it added.
class LogTail {
 public:
  // Marks the current end of the log. The first LogTail also starts the log through file(), so
  // create one before the call whose messages are to be counted; whatever was logged earlier is
  // left out.
  LogTail() : start_(text().size()) {}
  // Reads the file again on each call and cuts it at start_, so lines logged after construction
  // are seen.
  std::vector<std::string> lines() const {
    std::istringstream in(text().substr(start_));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  int count(std::string_view level, std::string_view message) const {
    int n = 0;
    // The level and message must be the very end of the line; the text in front of them is not
    // compared. A message with anything added after it therefore does not count.
    std::string tail = "] [" + std::string(level) + "] " + std::string(message);
    for (const auto& line : lines()) n += line.ends_with(tail);
    return n;
  }

 private:
  static const std::filesystem::path& file() {
    // Runs once, on first use, so the log is started a single time however many tests ask for it.
    // The TempDir is not deleted, which keeps its destructor from running while the log may still
    // be written to.
    static test::TempDir* dir = [] {
      auto* d = new test::TempDir();
      log::start_log(d->path());
      return d;
    }();
    static const std::filesystem::path path = dir->path() / "logs" / "melvo.log";
    return path;
  }
  static std::string text() {
    std::error_code ec;
    // Before the first line is written there may be no file; the empty text then makes start_ 0.
    if (!std::filesystem::exists(file(), ec)) return {};
    return test::read_file(file());
  }
  std::size_t start_;
};

// These texts are compared character for character with the end of a log line, so a change of
// wording in the window rules has to be made here as well.
constexpr std::string_view kOffScreen =
    "检测到历史窗口坐标超出当前有效显示器工作区，已自动居中回主屏幕";
constexpr std::string_view kMinimiseSleep =
    "触发第 1 级任务栏休眠：调用 TrySuspend 挂起 WebView2 渲染页，保留窗口支持 0ms 秒开";
constexpr std::string_view kTraySleep =
    "触发第 2 级托盘休眠：执行 window.destroy() 彻底销毁 WebView2 进程组";
constexpr std::string_view kRebuild = "从第 2 级托盘休眠状态重建 WebView2 主窗口...";

// The reader takes an object with its keys in any order and skips unknown keys, or an array of
// exactly five values in the order x, y, width, height, is_maximized. Anything else gives no
// bounds rather than partly filled ones.
TEST(SavedWindowBounds, ReadsObjectsAndArraysAndRefusesTheRest) {
  // The number rows sit at the limits of the types: 2147483648 is one more than a signed 32-bit x
  // can hold, and a width of -700 does not fit an unsigned field. 1.0 is refused although its
  // value is whole, and 0 does not pass for false.
  const struct {
    const char* text;
    std::optional<SavedWindowBounds> expected;
  } cases[] = {
      {R"({"x":160,"y":100,"width":1020,"height":690,"is_maximized":false})",
       SavedWindowBounds{160, 100, 1020, 690, false}},
      {R"({"is_maximized":true,"height":400,"width":600,"y":-20,"x":-1900,"extra":[1]})",
       SavedWindowBounds{-1900, -20, 600, 400, true}},
      {R"([1,2,700,500,true])", SavedWindowBounds{1, 2, 700, 500, true}},
      {R"({"x":1,"y":2,"width":700,"height":500})", std::nullopt},  // no is_maximized
      {R"({"x":1,"x":1,"y":2,"width":700,"height":500,"is_maximized":false})",
       std::nullopt},  // key twice
      {R"({"x":1.0,"y":2,"width":700,"height":500,"is_maximized":false})", std::nullopt},  // float
      {R"({"x":"1","y":2,"width":700,"height":500,"is_maximized":false})", std::nullopt},  // string
      {R"({"x":2147483648,"y":2,"width":700,"height":500,"is_maximized":false})", std::nullopt},
      {R"({"x":1,"y":2,"width":-700,"height":500,"is_maximized":false})", std::nullopt},
      {R"({"x":1,"y":2,"width":700,"height":500,"is_maximized":0})", std::nullopt},
      {R"([1,2,700,500])", std::nullopt},
      {R"([1,2,700,500,true,0])", std::nullopt},
      {R"("bounds")", std::nullopt},
      {R"({"x":1)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_saved_window_bounds(c.text);
    EXPECT_EQ(read.has_value(), c.expected.has_value()) << c.text;
    // Read the values only when both sides have one; a row where just one side does has already
    // failed above, and going on would dereference an empty optional.
    if (read && c.expected) {
      EXPECT_EQ(*read, *c.expected) << c.text;
    }
  }
  // The writer's key order and lack of spaces are fixed here, and the tests below compare stored
  // text literally.
  EXPECT_EQ(write_saved_window_bounds({160, 100, 1020, 690, false}),
            R"({"x":160,"y":100,"width":1020,"height":690,"is_maximized":false})");
  // A negative x and the largest unsigned 32-bit width must both survive writing and reading back.
  auto round = read_saved_window_bounds(write_saved_window_bounds({-5, 7, 4294967295u, 600, true}));
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, (SavedWindowBounds{-5, 7, 4294967295u, 600, true}));
}

// Three outcomes: a minimised window writes nothing new, a maximised one changes just the flag and
// keeps the normal bounds, and any other window stores its own position and size if it is at least
// 600 x 400.
TEST(SaveWindowBounds, FollowsTheWindowState) {
  const std::string stored = R"({"x":10,"y":20,"width":800,"height":600,"is_maximized":false})";
  // The maximised rows report 1920 x 1040, a size found in no expected text, so storing the
  // maximised size would show up. With no readable bounds to keep, 160, 100 and 1020 x 690 are
  // stored. A row whose before and after are both empty expects the key not to be created.
  const struct {
    const char* name;
    std::optional<bool> minimized, maximized;
    std::optional<Size> size;
    std::optional<std::string> before;
    std::optional<std::string> after;
  } cases[] = {
      {"minimised keeps what is stored", true, false, Size{1020, 690}, stored, stored},
      {"maximised with nothing stored", false, true, Size{1920, 1040}, std::nullopt,
       R"({"x":160,"y":100,"width":1020,"height":690,"is_maximized":true})"},
      {"maximised with unreadable text", false, true, Size{1920, 1040}, "{}",
       R"({"x":160,"y":100,"width":1020,"height":690,"is_maximized":true})"},
      {"maximised keeps the normal bounds", false, true, Size{1920, 1040}, stored,
       R"({"x":10,"y":20,"width":800,"height":600,"is_maximized":true})"},
      {"599 wide is not stored", false, false, Size{599, 800}, std::nullopt, std::nullopt},
      {"399 high is not stored", false, false, Size{800, 399}, std::nullopt, std::nullopt},
      {"600 x 400 is stored", false, false, Size{600, 400}, std::nullopt,
       R"({"x":100,"y":100,"width":600,"height":400,"is_maximized":false})"},
      {"a failed size query stores nothing", false, false, std::nullopt, stored, stored},
      {"failed state questions count as no", std::nullopt, std::nullopt, Size{1020, 690}, stored,
       R"({"x":100,"y":100,"width":1020,"height":690,"is_maximized":false})"},
  };
  for (const auto& c : cases) {
    FakeWindow window;
    FakeSettings settings;
    window.minimized = c.minimized;
    window.maximized = c.maximized;
    window.size = c.size;
    // Placed directly in the map, so the text can be something the writer would not produce, such
    // as "{}".
    if (c.before) settings.values["window_bounds"] = *c.before;
    save_window_bounds(window, settings);
    EXPECT_EQ(settings.get("window_bounds"), c.after) << c.name;
  }
}

// Whether a window is still reachable is judged by one point near its top middle, tested against
// the work areas. At x 200 and width 900 that point has x = 200 + 450 = 650. At x 1700 it is 2150,
// beyond the 1920 px screen, so the window is centred although its left part would still be
// visible.
TEST(RestoreWindowBounds, KeepsPlacesOnAWorkAreaAndCentresTheRest) {
  // A second screen to the left of the first.
  const std::vector<Monitor> two = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}},
                                    {{-1920, 0, 1920, 1080}, {-1920, 0, 1920, 1080}}};
  // An off-screen place loses its stored size too: the window gets 1020 x 690, not the saved 900 x
  // 600. The size is set before centring, since centring depends on it.
  const std::vector<std::string> centred = {"size 1020x690", "center"};
  // Empty screens keep the fake's single screen. For the row past the coordinate range, 2147483000
  // + 4294966000 / 2 is 4294966000; wrapped to 32 bits that would be -1296, which lies on the left
  // screen between -1920 and 0, and the window would wrongly count as visible.
  const struct {
    const char* name;
    const char* stored;
    std::vector<Monitor> screens;
    std::vector<std::string> calls;
    int warnings;
  } cases[] = {
      {"on the work area",
       R"({"x":200,"y":150,"width":900,"height":600,"is_maximized":false})",
       {},
       {"size 900x600", "move 200,150"},
       0},
      {"point on the work area's bottom edge",
       R"({"x":200,"y":1016,"width":900,"height":600,"is_maximized":false})",
       {},
       {"size 900x600", "move 200,1016"},
       0},
      {"beyond the right edge",
       R"({"x":1700,"y":150,"width":900,"height":600,"is_maximized":false})",
       {},
       centred,
       1},
      {"in the panel below the work area",
       R"({"x":200,"y":1030,"width":900,"height":600,"is_maximized":false})",
       {},
       centred,
       1},
      {"on a screen no longer attached",
       R"({"x":-1500,"y":100,"width":900,"height":600,"is_maximized":false})",
       {},
       centred,
       1},
      {"on the second screen",
       R"({"x":-1500,"y":100,"width":900,"height":600,"is_maximized":false})",
       two,
       {"size 900x600", "move -1500,100"},
       0},
      // x + width / 2 is past the 32-bit range; wrapped, it would land on the left screen.
      {"far past the coordinate range",
       R"({"x":2147483000,"y":100,"width":4294966000,"height":600,"is_maximized":false})", two,
       centred, 1},
      {"maximised: normal bounds first",
       R"({"x":200,"y":150,"width":900,"height":600,"is_maximized":true})",
       {},
       {"size 900x600", "move 200,150", "maximize"},
       0},
      {"maximised off screen",
       R"({"x":5000,"y":150,"width":900,"height":600,"is_maximized":true})",
       {},
       {"size 1020x690", "center", "maximize"},
       1},
      {"too small",
       R"({"x":200,"y":150,"width":599,"height":600,"is_maximized":false})",
       {},
       {},
       0},
      {"unreadable", R"({"x":1,"y":2,"width":700,"height":500})", {}, {}, 0},
  };
  for (const auto& c : cases) {
    FakeWindow window;
    if (!c.screens.empty()) window.screens = c.screens;
    FakeSettings settings;
    settings.values["window_bounds"] = c.stored;
    // Created anew for each row, so a warning from an earlier row is not counted again.
    LogTail log;
    restore_window_bounds(window, settings);
    // The whole list is compared, so order counts: normal bounds come before "maximize", which
    // leaves the window a normal size to return to. Rows that are too small or unreadable expect
    // no call and no warning.
    EXPECT_EQ(window.calls, c.calls) << c.name;
    EXPECT_EQ(log.count("WARN", kOffScreen), c.warnings) << c.name;
  }
  // With nothing stored the window is left exactly as it was built.
  FakeWindow window;
  FakeSettings nothing;
  restore_window_bounds(window, nothing);
  EXPECT_TRUE(window.calls.empty());
}

// Holds what a WindowLifecycle works on, so a test can look at it from outside. The flags are
// atomics and cannot be copied: the lifecycle uses these very objects, and the hooks point back to
// the fixture too.
struct LifecycleFixture : ::testing::Test {
  FakeSettings settings;
  std::atomic<bool> suspended{false};
  std::atomic<bool> quitting{false};
  int snapshots = 0;
  std::vector<int> exits;
  // Tasks wait here instead of running on a thread, which lets a test look at the moment between
  // the request to quit and the saved snapshot.
  std::vector<std::function<void()>> spawned;  // run when the test says
  // Handed out by every successful build, so its calls add up over several rebuilds in one test.
  FakeWindow rebuilt;
  int builds = 0;
  bool build_fails = false;
  std::optional<bool> tray;  // empty: the host has no tray hook

  WindowLifecycle make() {
    LifecycleHooks hooks;
    hooks.save_snapshot = [this] {
      ++snapshots;
      // Checks the order from inside the hook: once quitting is set, exit requests are let
      // through, and the process could end before the snapshot is written.
      EXPECT_FALSE(quitting.load()) << "the snapshot is saved before the flag is set";
    };
    // Records the code in place of ending the process, so a second exit request would be seen as a
    // second entry.
    hooks.request_exit = [this](int code) { exits.push_back(code); };
    hooks.spawn = [this](std::function<void()> task) { spawned.push_back(std::move(task)); };
    hooks.build_window = [this]() -> MainWindow* {
      ++builds;
      return build_fails ? nullptr : &rebuilt;
    };
    // Whether the hook exists is settled here, but its answer is read from tray on each call. A
    // test can switch tray between true and false after make(); emptying it then would leave the
    // hook dereferencing nothing.
    if (tray) hooks.tray_present = [this] { return *tray; };
    return WindowLifecycle(settings, suspended, quitting, hooks);
  }
  void run_spawned() {
    // Takes the list first, so a task that spawns another adds to spawned and not to the vector
    // being walked; the new one waits for the next call.
    auto tasks = std::move(spawned);
    for (auto& t : tasks) t();
  }
};

// Resize events arrive for many reasons, so the rules act on the change of state and not on the
// event. The suspended flag remembers which side the window is on.
TEST_F(LifecycleFixture, MinimiseSleepsOnceAndRestoreWakesOnce) {
  auto lifecycle = make();
  FakeWindow window;
  LogTail log;
  window.minimized = true;
  lifecycle.on_resized(window);
  lifecycle.on_resized(window);  // a display change while minimised
  EXPECT_TRUE(suspended.load());
  window.minimized = false;
  lifecycle.on_resized(window);
  lifecycle.on_resized(window);  // an ordinary resize
  window.minimized = true;
  lifecycle.on_resized(window);
  // Five resizes so far, but two sleeps and one wake: the repeated minimised resize and the
  // ordinary one did nothing.
  EXPECT_EQ(log.count("WARN", kMinimiseSleep), 2);
  EXPECT_EQ(window.count("hide"), 2);
  EXPECT_EQ(window.count("show"), 1);

  // A failed question counts as not minimised: the web view wakes.
  window.minimized = std::nullopt;
  lifecycle.on_resized(window);
  EXPECT_EQ(window.count("show"), 2);
  EXPECT_FALSE(suspended.load());
}

TEST_F(LifecycleFixture, ShowWakesAMinimisedWindowAndRebuildsAClosedOne) {
  auto lifecycle = make();
  // Set after make() and still applied below, so the theme is read when the window is shown.
  settings.values["theme"] = "dark";
  FakeWindow window;
  window.minimized = true;
  lifecycle.on_resized(window);
  // The window still reports itself minimised here. The web view is woken before the window is
  // presented, so it does not come up with a sleeping page.
  lifecycle.show_main_window(&window);
  EXPECT_EQ(window.calls, (std::vector<std::string>{"hide", "show", "present", "dark"}));
  window.minimized = false;
  // Showing leaves the sleep flag set; it is cleared by the first resize that finds the window no
  // longer minimised. That costs a second "show", which the count allows for.
  lifecycle.on_resized(window);  // the restore that follows wakes it once more
  EXPECT_EQ(window.count("show"), 2);

  // Closed to the tray: rebuilt at the saved place, with the theme.
  settings.values["theme"] = "Dark";  // only exactly "dark" is dark
  settings.values["window_bounds"] =
      R"({"x":300,"y":200,"width":900,"height":600,"is_maximized":false})";
  LogTail log;
  // A null window means there is none, so build_window supplies one. Bounds and theme are set
  // before "present": the window appears in its final place and colours.
  lifecycle.show_main_window(nullptr);
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(log.count("INFO", kRebuild), 1);
  EXPECT_EQ(rebuilt.calls,
            (std::vector<std::string>{"size 900x600", "move 300,200", "light", "present"}));

  // The hook now returns null, which must be noticed before bounds or theme are applied to the
  // window.
  build_fails = true;
  lifecycle.show_main_window(nullptr);  // nothing to show; the next call tries again
  EXPECT_EQ(builds, 2);
}

TEST_F(LifecycleFixture, DestroyingAMinimisedWindowClearsTheSleepFlag) {
  auto lifecycle = make();
  FakeWindow window;
  window.minimized = true;
  lifecycle.on_resized(window);
  ASSERT_TRUE(suspended.load());
  // Had the flag stayed set, the next window would start out marked as asleep although its web
  // view is new.
  lifecycle.on_destroyed();
  EXPECT_FALSE(suspended.load());
  // The rebuilt window's first resize finds nothing to wake.
  FakeWindow fresh;
  lifecycle.on_resized(fresh);
  EXPECT_EQ(fresh.count("show"), 0);
}

TEST_F(LifecycleFixture, CloseFollowsTheStoredBehaviour) {
  // The value must be exactly "exit"; other case, a trailing space, empty text and a missing key
  // all go to the tray.
  const struct {
    std::optional<std::string> behavior;
    bool quits;
  } cases[] = {{std::nullopt, false}, {"tray", false}, {"Exit", false},
               {"exit ", false},      {"", false},     {"exit", true}};
  for (const auto& c : cases) {
    settings.values.clear();
    if (c.behavior) settings.values["close_behavior"] = *c.behavior;
    // The rows share one fixture, so what the previous row counted and set is cleared. quitting
    // matters most: the tray rows expect exits to be refused.
    snapshots = 0;
    exits.clear();
    quitting = false;
    auto lifecycle = make();
    FakeWindow window;
    // Differs from the fake's default and from the fallback bounds, so the saved text must come
    // from this window.
    window.position = Point{50, 60};
    LogTail log;
    lifecycle.on_close_requested(window);
    // Run in the tray rows as well: a quit queued by mistake would then show up in snapshots and
    // exits.
    run_spawned();
    std::string label = c.behavior.value_or("(unset)");
    // The bounds are saved in both cases.
    EXPECT_EQ(settings.get("window_bounds"),
              R"({"x":50,"y":60,"width":1020,"height":690,"is_maximized":false})")
        << label;
    if (c.quits) {
      EXPECT_EQ(window.count("destroy"), 0) << label;  // the window stays until the process ends
      EXPECT_EQ(snapshots, 1);
      EXPECT_TRUE(quitting.load());
      EXPECT_EQ(exits, std::vector<int>{0});
    } else {
      EXPECT_EQ(window.count("destroy"), 1) << label;
      EXPECT_EQ(log.count("INFO", kTraySleep), 1) << label;
      EXPECT_EQ(snapshots, 0) << label;
      EXPECT_TRUE(exits.empty()) << label;
      EXPECT_FALSE(lifecycle.allow_exit(std::nullopt))
          << "the last window going does not end the process";
    }
  }
}

// All four requests come in before the queued task has run, while quitting is still false. That
// flag alone therefore cannot hold back the repeats; the lifecycle has to remember that a quit has
// begun.
TEST_F(LifecycleFixture, ADoubleCloseQuitsOnce) {
  settings.values["close_behavior"] = "exit";
  auto lifecycle = make();
  FakeWindow window;
  lifecycle.on_close_requested(window);
  lifecycle.on_close_requested(window);  // clicked again while the snapshot is being saved
  lifecycle.close_main_window(&window);  // and the page's close button too
  lifecycle.quit(&window);               // and the tray's quit item
  run_spawned();
  EXPECT_EQ(snapshots, 1);
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(LifecycleFixture, AClosingQuitIsReadyToAnswerOnlyOnceTheSnapshotIsSaved) {
  settings.values["close_behavior"] = "exit";
  auto lifecycle = make();
  EXPECT_FALSE(lifecycle.quit_saved().valid());  // no quit yet: nothing to wait for
  FakeWindow window;
  lifecycle.close_main_window(&window);  // the page's close button
  // Fetched after the close, since the future has no state to wait on until a quit has begun.
  auto saved = lifecycle.quit_saved();
  ASSERT_TRUE(saved.valid());
  // A zero wait just asks for the state: timeout shows that the task is still queued and the
  // snapshot unsaved.
  EXPECT_EQ(saved.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  run_spawned();  // the quit's task saves, then lets the exit through
  EXPECT_EQ(saved.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  EXPECT_EQ(snapshots, 1);
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(LifecycleFixture, ClosingFromThePage) {
  auto lifecycle = make();
  lifecycle.close_main_window(nullptr);  // no window: nothing to do
  run_spawned();
  EXPECT_TRUE(exits.empty());
  EXPECT_EQ(settings.writes, 0);

  FakeWindow window;
  // No close_behavior is stored, so the window goes to the tray, and with no earlier bounds the
  // fallback ones are saved with the maximised flag.
  window.maximized = true;
  lifecycle.close_main_window(&window);
  EXPECT_EQ(window.count("destroy"), 1);
  EXPECT_EQ(settings.get("window_bounds"),
            R"({"x":160,"y":100,"width":1020,"height":690,"is_maximized":true})");
}

// Before a quit an exit is refused with or without a code; the restart code alone passes. quit()
// works without a window, and the flag that opens the way is set by its spawned task, hence
// run_spawned() before asking again.
TEST_F(LifecycleFixture, ExitRequestsPassOnlyWhenQuitting) {
  auto lifecycle = make();
  EXPECT_FALSE(lifecycle.allow_exit(0));
  EXPECT_FALSE(lifecycle.allow_exit(std::nullopt));
  EXPECT_FALSE(lifecycle.allow_exit(1));
  EXPECT_TRUE(lifecycle.allow_exit(kRestartExitCode));
  lifecycle.quit(nullptr);
  run_spawned();
  EXPECT_TRUE(lifecycle.allow_exit(0));
  EXPECT_TRUE(lifecycle.allow_exit(std::nullopt));
  EXPECT_EQ(snapshots, 1);
  EXPECT_EQ(settings.writes, 0);  // no window, no bounds
}

TEST_F(LifecycleFixture, WithoutATrayAClosedWindowIsMinimisedNotDestroyed) {
  // No tray shows our icon: a destroyed window could not be brought back.
  tray = false;
  auto lifecycle = make();
  FakeWindow window;
  LogTail log;
  // Both ways of closing are tried, the window's own and the page's, and both must save the bounds
  // and then minimise.
  lifecycle.on_close_requested(window);
  lifecycle.close_main_window(&window);
  EXPECT_EQ(window.count("minimize"), 2);
  EXPECT_EQ(window.count("destroy"), 0);
  EXPECT_EQ(log.count("INFO", kTraySleep), 0);
  EXPECT_FALSE(settings.get("window_bounds")->empty());

  // Once a tray is there, the next close is the tray sleep.
  tray = true;
  // Same lifecycle as before: the tray is asked about at each close, not once at the start.
  lifecycle.on_close_requested(window);
  EXPECT_EQ(window.count("destroy"), 1);
  EXPECT_EQ(log.count("INFO", kTraySleep), 1);

  // The behaviour "exit" still quits without a tray.
  tray = false;
  settings.values["close_behavior"] = "exit";
  auto quitter = make();
  // The stored behaviour is looked at before the tray, so its absence does not turn a quit into a
  // minimise.
  quitter.on_close_requested(window);
  run_spawned();
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(LifecycleFixture, TheShowHideKeyHidesAShownWindowAndShowsTheRest) {
  auto lifecycle = make();
  FakeWindow window;
  window.position = Point{70, 80};
  // Visible and not minimised is the one state that hides. The bounds are saved first as with a
  // close, and "hide window" hides the window itself without putting the web view to sleep.
  lifecycle.toggle_main_window(&window);
  EXPECT_EQ(window.calls, std::vector<std::string>{"hide window"});
  EXPECT_EQ(settings.get("window_bounds"),
            R"({"x":70,"y":80,"width":1020,"height":690,"is_maximized":false})");

  // A minimised window may still report itself visible, so visibility alone does not decide. When
  // visibility is unknown the window is shown, which at worst presents one already on screen.
  const struct {
    const char* name;
    std::optional<bool> visible, minimized;
  } shown_again[] = {
      {"hidden", false, false},
      {"minimised", true, true},
      {"unknown visibility", std::nullopt, false},
  };
  for (const auto& c : shown_again) {
    FakeWindow w;
    w.visible = c.visible;
    w.minimized = c.minimized;
    lifecycle.toggle_main_window(&w);
    EXPECT_EQ(w.count("present"), 1) << c.name;
    EXPECT_EQ(w.count("hide window"), 0) << c.name;
  }
  // Unreadable minimised state counts as not minimised: a shown window is hidden.
  FakeWindow unknown;
  unknown.minimized = std::nullopt;
  lifecycle.toggle_main_window(&unknown);
  EXPECT_EQ(unknown.count("hide window"), 1);

  // Closed to the tray: rebuilt.
  lifecycle.toggle_main_window(nullptr);
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(rebuilt.count("present"), 1);
}

}  // namespace
}  // namespace melvo::app::window
