// The real program with its real window, on an X display (Xvfb in the test run): what a user sees
// of the window, seen from outside through Xlib, and what the page can and cannot do, driven
// through the shell's test hooks (MELVO_TEST_HOOKS=1, stdin/stdout). The database is a real file in
// a temporary APPDATA.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <deque>
#include <functional>
#include <sstream>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"

// Last: Xlib's macros (Success, None, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace melvo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kTitle = "澄籁 Melvo";

// ---- the window as the X server shows it -------------------------------------------------------

struct XWindowInfo {
  Window id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool viewable = false;
};

class XDisplay {
 public:
  XDisplay() : display_(XOpenDisplay(nullptr)) {
    // Windows come and go while the test looks at them: a request about a window that has just
    // gone fails, and that is an answer, not a reason to end the test program.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XDisplay() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // Every mapped top-level window whose _NET_WM_NAME is `title`.
  std::vector<XWindowInfo> windows_titled(const std::string& title) {
    std::vector<XWindowInfo> found;
    walk(
        DefaultRootWindow(display_), [&](const std::string& name) { return name == title; }, found,
        0);
    return found;
  }

  // Every mapped window with a _NET_WM_NAME other than `title` (dialogs the program opened).
  std::vector<XWindowInfo> windows_not_titled(const std::string& title) {
    std::vector<XWindowInfo> found;
    walk(
        DefaultRootWindow(display_),
        [&](const std::string& name) { return !name.empty() && name != title; }, found, 0);
    return found;
  }

  // A text property of a window, such as GTK's _GTK_THEME_VARIANT.
  std::string text_property(Window w, const char* name) {
    Atom atom = XInternAtom(display_, name, False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(display_, w, atom, 0, 1024, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
      text.assign(reinterpret_cast<char*>(data), count);
      XFree(data);
    }
    return text;
  }

  // The colour the screen shows at (x, y) of the window, as 0xRRGGBB.
  std::optional<unsigned long> pixel(Window w, int x, int y) {
    XImage* image = XGetImage(display_, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    unsigned long value = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return value;
  }

  // The user's pointer, through the XTest extension: what the server then does is what it does
  // for a real mouse.
  bool has_xtest() {
    int event, error, major, minor;
    return XTestQueryExtension(display_, &event, &error, &major, &minor);
  }
  void move_pointer(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
  }
  void button(bool down) {
    XTestFakeButtonEvent(display_, 1, down ? True : False, CurrentTime);
    XSync(display_, False);
  }

  // Whether a window manager runs (it names its check window on the root).
  bool window_manager_runs() {
    Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    bool found = XGetWindowProperty(display_, DefaultRootWindow(display_), check, 0, 1, False,
                                    XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
                 data && count == 1;
    if (data) XFree(data);
    return found;
  }

  // What the window manager's close button sends.
  void send_close(Window w) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  std::string net_wm_name(Window w) {
    Atom name = XInternAtom(display_, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(display_, w, name, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
      text.assign(reinterpret_cast<char*>(data), count);
      XFree(data);
    }
    return text;
  }

  void walk(Window w, const std::function<bool(const std::string&)>& wanted,
            std::vector<XWindowInfo>& found, int depth) {
    if (depth > 3) return;
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display_, w, &root, &parent, &children, &n)) return;
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes attrs;
      if (!XGetWindowAttributes(display_, children[i], &attrs)) continue;
      if (attrs.map_state == IsViewable && wanted(net_wm_name(children[i]))) {
        XWindowInfo info;
        info.id = children[i];
        info.width = attrs.width;
        info.height = attrs.height;
        info.viewable = true;
        Window child;
        XTranslateCoordinates(display_, children[i], root, 0, 0, &info.x, &info.y, &child);
        XSizeHints hints{};
        long supplied = 0;
        if (XGetWMNormalHints(display_, children[i], &hints, &supplied) &&
            (hints.flags & PMinSize)) {
          info.min_width = hints.min_width;
          info.min_height = hints.min_height;
        }
        found.push_back(info);
      }
      walk(children[i], wanted, found, depth + 1);
    }
    if (children) XFree(children);
  }

  Display* display_;
};

// ---- the program and its test hooks ------------------------------------------------------------

class Program {
 public:
  explicit Program(const std::map<std::string, std::optional<std::string>>& env)
      : process_(test::built_program("src/app/melvo"), {}, env) {}

  // One hook call; events met on the way are kept for wait_event.
  json call(const std::string& op, json args = json::object(),
            std::chrono::milliseconds timeout = 20s) {
    int id = ++next_id_;
    args["id"] = id;
    args["op"] = op;
    process_.write(args.dump() + "\n");
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto line = read(deadline);
      if (!line) throw std::runtime_error("no answer to hook " + op);
      if (line->contains("id") && (*line)["id"] == id) return *line;
      events_.push_back(*line);
    }
  }

  // The page's answer to `script` (the body of an async function); fails the test on an error.
  json eval(const std::string& script) {
    json answer = call("eval", {{"script", script}});
    EXPECT_EQ(answer["ok"], true) << answer.dump() << "\n" << script;
    return answer["value"];
  }

  bool wait_event(const std::string& name, std::chrono::milliseconds timeout = 30s) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if ((*it)["event"] == name) {
        events_.erase(it);
        return true;
      }
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto line = read(deadline);
      if (!line) return false;
      if ((*line)["event"] == name) return true;
      events_.push_back(*line);
    }
  }

  bool saw_event(const std::string& name, const std::string& key, const std::string& value) {
    for (const auto& e : events_)
      if (e["event"] == name && e.value(key, "") == value) return true;
    return false;
  }

  // WebKit's processes that belong to this program.
  std::vector<std::string> webkit_children() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = test::read_file(entry.path() / "stat");
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      int ppid = 0;
      rest >> state >> ppid;
      if (ppid != process_.pid() || state == "Z") continue;
      std::string cmd = test::read_file(entry.path() / "cmdline");
      cmd = cmd.substr(0, cmd.find('\0'));
      if (cmd.find("WebKit") != std::string::npos)
        names.push_back(std::filesystem::path(cmd).filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  test::Process& process() { return process_; }

 private:
  std::optional<json> read(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = process_.read_line(left);
      if (!line) return std::nullopt;
      json message = json::parse(*line, nullptr, false);
      if (message.is_object()) return message;  // anything else on stdout is not ours
    }
  }

  test::Process process_;
  std::deque<json> events_;
  int next_id_ = 0;
};

// A fresh user: data folder, home and runtime folder of its own.
struct User {
  test::TempDir appdata, home, runtime;
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"APPDATA", appdata.path().string()},
            {"HOME", home.path().string()},
            {"XDG_RUNTIME_DIR", runtime.path().string()},
            {"XDG_CACHE_HOME", std::nullopt},
            {"XDG_DATA_HOME", std::nullopt},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"MELVO_TEST_HOOKS", "1"}};
  }
  std::optional<std::string> setting(const std::string& key) const {
    sqlite3* db = nullptr;
    std::optional<std::string> value;
    auto file = appdata.path() / "Melvo" / "melvo.db";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT value FROM kv_settings WHERE key = ?1", -1, &stmt,
                             nullptr) == SQLITE_OK) {
        sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(stmt) == SQLITE_ROW)
          value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return value;
  }
};

// Polls `test` until it holds or the time is up.
template <class F>
bool eventually(F test, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (test()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return test();
}

std::filesystem::path artifacts_dir() {
  const char* dir = std::getenv("MELVO_ARTIFACTS_DIR");
  std::filesystem::path path = dir && *dir ? dir : test::built_program("test-artifacts");
  std::filesystem::create_directories(path);
  return path;
}

// A cover picture, as the service's covers come from http and https addresses.
constexpr const char* kCover = R"(<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>)";

// The sources of one directive of a policy.
std::string directive(const std::string& policy, const std::string& name) {
  std::istringstream in(policy);
  for (std::string part; std::getline(in, part, ';');) {
    auto start = part.find_first_not_of(' ');
    if (start != std::string::npos && part.compare(start, name.size() + 1, name + " ") == 0)
      return part.substr(start + name.size() + 1);
  }
  return "(none)";
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    ASSERT_TRUE(x_.ok()) << "cannot open the X display";
  }
  std::optional<XWindowInfo> main_window() {
    auto found = x_.windows_titled(kTitle);
    if (found.size() != 1) return std::nullopt;
    return found.front();
  }
  XDisplay x_;
};

TEST_F(WindowTest, OpensThePageFromItsOwnSchemeUnderItsPolicy) {
  User user;
  Program program(user.env());
  ASSERT_TRUE(program.wait_event("page-loaded"));

  // The window, as the X server has it.
  std::optional<XWindowInfo> window;
  ASSERT_TRUE(eventually([&] { return (window = main_window()).has_value(); }));
  EXPECT_EQ(window->width, 1020);
  EXPECT_EQ(window->height, 690);
  EXPECT_EQ(window->min_width, 780);
  EXPECT_EQ(window->min_height, 540);
  // A drag to a smaller size stops at the minimum.
  program.call("resize", {{"width", 500}, {"height", 300}});
  EXPECT_TRUE(eventually([&] {
    auto w = main_window();
    return w && w->width == 780 && w->height == 540;
  }));
  program.call("resize", {{"width", 1020}, {"height", 690}});

  // The page and the bridge.
  EXPECT_EQ(program.eval("return location.href"), "melvo://app/");
  EXPECT_EQ(program.eval("return document.title"), kTitle);
  EXPECT_EQ(program.eval("return Object.keys(window.__MELVO_HOST__)"),
            json({"invoke", "listen", "minimize", "maximize", "unmaximize", "isMaximized",
                  "startDragging", "toggleMaximize"}));
  json settings = program.eval("return await window.__MELVO_HOST__.invoke('get_app_settings')");
  ASSERT_TRUE(settings.is_object()) << settings.dump();
  EXPECT_EQ(settings.size(), 5u);
  EXPECT_EQ(settings["theme"], "light");
  EXPECT_EQ(settings["close_behavior"], "tray");
  EXPECT_EQ(settings["selected_device_id"], "");
  EXPECT_EQ(settings["storage_dir"], (user.appdata.path() / "Melvo").string());
  EXPECT_EQ(settings["shortcuts"]["toggle_window"], "Ctrl+Alt+M");
  // Failures reach the page as the host's text, a plain string.
  EXPECT_EQ(program.eval("try { await window.__MELVO_HOST__.invoke('x'); return 'resolved' } "
                         "catch (e) { return [typeof e, e] }"),
            json({"string", "Command x not found"}));
  EXPECT_EQ(
      program.eval(
          "try { await window.__MELVO_HOST__.invoke('set_close_behavior', {}); return 'resolved' } "
          "catch (e) { return e }"),
      "invalid args `behavior` for command `set_close_behavior`: command set_close_behavior "
      "missing "
      "required key behavior");
  EXPECT_EQ(program.eval("return await window.__MELVO_HOST__.isMaximized()"), false);
  // Events reach a listener as values; unlisten stops them.
  EXPECT_EQ(program.eval("const got = []; const off = await "
                         "window.__MELVO_HOST__.listen('player-toast', p => got.push(p));"
                         "off(); return typeof off"),
            "function");

  // The window's dark variant follows the stored theme; the page's colour scheme does not (it
  // follows the desktop). With no compositor the backdrop is opaque, in the theme's colour.
  auto repaint = "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));";
  EXPECT_EQ(program.eval("return await window.__MELVO_HOST__.invoke('set_theme', {theme: 'dark'})"),
            nullptr);
  EXPECT_TRUE(
      eventually([&] { return x_.text_property(window->id, "_GTK_THEME_VARIANT") == "dark"; }));
  EXPECT_TRUE(eventually([&] { return x_.pixel(window->id, 0, 0) == 0x1e2024ul; }))
      << std::hex << x_.pixel(window->id, 0, 0).value_or(0);
  EXPECT_EQ(program.eval(std::string(repaint) +
                         "return matchMedia('(prefers-color-scheme: dark)').matches"),
            false);
  EXPECT_EQ(program.eval("return await window.__MELVO_HOST__.invoke('set_theme', {theme: 'system', "
                         "resolvedDark: false})"),
            nullptr);
  EXPECT_TRUE(
      eventually([&] { return x_.text_property(window->id, "_GTK_THEME_VARIANT") == "light"; }));
  EXPECT_TRUE(eventually([&] { return x_.pixel(window->id, 0, 0) == 0xf4f6f9ul; }))
      << std::hex << x_.pixel(window->id, 0, 0).value_or(0);

  // The folder picker opens on the desktop while the command waits; closing it answers null.
  program.eval(
      "window.pickedFolder = window.__MELVO_HOST__.invoke('pick_storage_folder'); return 1");
  std::vector<XWindowInfo> dialogs;
  ASSERT_TRUE(eventually([&] { return !(dialogs = x_.windows_not_titled(kTitle)).empty(); }));
  x_.send_close(dialogs.front().id);
  EXPECT_EQ(program.eval("return await window.pickedFolder"), nullptr);
  EXPECT_TRUE(eventually([&] { return x_.windows_not_titled(kTitle).empty(); }));

  // Assets come from the table only, with the policy as a header.
  json fetched = program.eval(
      "const a = await fetch('/index.html'); const b = await fetch('/etc/passwd');"
      "return [a.status, a.headers.get('content-security-policy'), b.status]");
  EXPECT_EQ(fetched[0], 200);
  std::string csp = fetched[1];
  EXPECT_EQ(directive(csp, "script-src"), "'self'");
  EXPECT_EQ(directive(csp, "default-src"), "'self'");
  EXPECT_EQ(csp.find("ipc:"), std::string::npos);
  EXPECT_EQ(csp.find("asset:"), std::string::npos);
  EXPECT_EQ(fetched[2], 404);

  // The policy: no script from another origin, covers from any http or https address.
  httplib::Server covers;
  covers.set_tcp_nodelay(true);
  covers.Get("/cover.png", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kCover, "image/svg+xml");
  });
  int port = covers.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { covers.listen_after_bind(); });
  json policy = program.eval(
      "const violations = [];"
      "document.addEventListener('securitypolicyviolation', e => "
      "violations.push(e.violatedDirective));"
      "const load = (el) => new Promise(r => { el.onload = () => r('loaded'); el.onerror = () => "
      "r('failed');"
      "  document.body.append(el); });"
      "const script = document.createElement('script'); script.src = 'https://127.0.0.1:2/x.js';"
      "const s = await load(script);"
      "const https = new Image(); https.src = 'https://127.0.0.1:2/cover.png'; await load(https);"
      "const http = new Image(); http.src = 'http://127.0.0.1:" +
      std::to_string(port) +
      "/cover.png';"
      "const h = await load(http);"
      "await new Promise(r => setTimeout(r, 200));"
      "return { script: s, http: h, width: http.naturalWidth, violations };");
  covers.stop();
  serving.join();
  EXPECT_EQ(policy["script"], "failed");
  EXPECT_EQ(policy["http"], "loaded");
  EXPECT_EQ(policy["width"], 1);
  // Only the script was refused by the policy; the https picture only failed to connect.
  EXPECT_EQ(policy["violations"], json({"script-src-elem"}));

  // Navigation and new windows to anywhere else are refused.
  EXPECT_EQ(
      program.eval(
          "location.href = 'https://127.0.0.1:2/'; await new Promise(r => setTimeout(r, 500));"
          "return location.href"),
      "melvo://app/");
  EXPECT_TRUE(program.saw_event("navigation-refused", "uri", "https://127.0.0.1:2/"));
  EXPECT_EQ(program.eval("return window.open('https://127.0.0.1:2/other')"), nullptr);
  EXPECT_TRUE(eventually([&] { return x_.windows_titled(kTitle).size() == 1; }));

  // A picture of the window for people to look at.
  program.eval(
      "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
      "await new Promise(r => setTimeout(r, 300));");
  auto shot = artifacts_dir() / "window.png";
  json saved = program.call("screenshot", {{"path", shot.string()}});
  EXPECT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);

  program.call("quit");
  EXPECT_EQ(program.process().wait(20s), 0);
}

TEST_F(WindowTest, SleepsInTheTrayComesBackOnASecondStartAndQuitsCleanly) {
  User user;
  auto program = std::make_unique<Program>(user.env());
  ASSERT_TRUE(program->wait_event("page-loaded"));
  std::optional<XWindowInfo> window;
  ASSERT_TRUE(eventually([&] { return (window = main_window()).has_value(); }));
  EXPECT_EQ(program->webkit_children(),
            (std::vector<std::string>{"WebKitNetworkProcess", "WebKitWebProcess"}));

  // Closed with the behaviour "tray": the window and WebKit's processes go, the program stays.
  EXPECT_EQ(
      program->eval(
          "return await window.__MELVO_HOST__.invoke('set_close_behavior', {behavior: 'tray'})"),
      nullptr);
  // A call still waiting when the window goes (the folder picker is open) is answered after the
  // page is gone: the answer is dropped.
  program->eval(
      "for (let i = 0; i < 20; i++) window.__MELVO_HOST__.invoke('get_app_settings');"
      "window.__MELVO_HOST__.invoke('pick_storage_folder'); return 1");
  std::vector<XWindowInfo> picker;
  ASSERT_TRUE(eventually([&] { return !(picker = x_.windows_not_titled(kTitle)).empty(); }));
  x_.send_close(window->id);
  ASSERT_TRUE(program->wait_event("window-destroyed"));
  x_.send_close(picker.front().id);
  EXPECT_TRUE(eventually([&] { return x_.windows_not_titled(kTitle).empty(); }));
  EXPECT_TRUE(eventually([&] { return !main_window().has_value(); }));
  EXPECT_TRUE(eventually([&] { return program->webkit_children().empty(); }))
      << "still running: " << program->webkit_children().size();
  EXPECT_FALSE(program->process().wait(1s).has_value()) << "the program must stay in the tray";
  EXPECT_EQ(program->call("window")["value"]["exists"], false);

  // A second start hands over and ends; the first rebuilds its window.
  {
    test::Process second(test::built_program("src/app/melvo"), {}, user.env());
    EXPECT_EQ(second.wait(30s), 0);
  }
  ASSERT_TRUE(program->wait_event("page-loaded"));
  EXPECT_TRUE(eventually([&] { return main_window().has_value(); }));
  EXPECT_EQ(program->eval("return typeof (await window.__MELVO_HOST__.invoke('get_app_settings'))"),
            "object");

  // Quitting by the close behaviour "exit" saves where the window stood and ends with 0.
  program->call("move", {{"x", 137}, {"y", 91}});
  ASSERT_TRUE(eventually([&] {
    auto w = main_window();
    return w && w->x == 137 && w->y == 91;
  }));
  EXPECT_EQ(
      program->eval(
          "return await window.__MELVO_HOST__.invoke('set_close_behavior', {behavior: 'exit'})"),
      nullptr);
  x_.send_close(main_window()->id);
  EXPECT_EQ(program->process().wait(30s), 0);
  EXPECT_EQ(user.setting("window_bounds"),
            R"({"x":137,"y":91,"width":1020,"height":690,"is_maximized":false})");

  // The next start puts the window back there; the tray's quit path ends it too.
  program = std::make_unique<Program>(user.env());
  ASSERT_TRUE(program->wait_event("page-loaded"));
  EXPECT_TRUE(eventually([&] {
    auto w = main_window();
    return w && w->x == 137 && w->y == 91 && w->width == 1020;
  }));
  program->call("quit");
  EXPECT_EQ(program->process().wait(30s), 0);
  EXPECT_TRUE(program->webkit_children().empty());
}

// A press and release on the title bar as quick as a touchpad tap: the page asks the host to
// move the window only after the button is up, and that request must not start a move that
// then follows the pointer with no button held. A press that is held still moves the window.
TEST_F(WindowTest, ATapOnTheTitleBarLeavesTheWindowWhereItIs) {
  const char* openbox = "/usr/bin/openbox";
  if (!std::filesystem::exists(openbox))
    GTEST_SKIP() << "needs openbox (scripts/setup installs it)";
  if (!x_.has_xtest()) GTEST_SKIP() << "needs the XTest extension of the X server";
  // Moving a window is the window manager's work; this display has its own, or gets one.
  std::unique_ptr<test::Process> manager;
  if (!x_.window_manager_runs()) {
    manager = std::make_unique<test::Process>(openbox, std::vector<std::string>{"--sm-disable"});
    ASSERT_TRUE(eventually([&] { return x_.window_manager_runs(); }));
  }

  User user;
  Program program(user.env());
  ASSERT_TRUE(program.wait_event("page-loaded"));
  std::optional<XWindowInfo> window;
  ASSERT_TRUE(eventually([&] { return (window = main_window()).has_value(); }));
  program.call("move", {{"x", 200}, {"y", 150}});
  ASSERT_TRUE(eventually([&] {
    window = main_window();
    return window && window->x == 200 && window->y == 150;
  }));
  // The middle of the empty stretch of the title bar, in screen pixels (the scale is 1 here).
  json spot = program.eval(
      "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
      "const r = document.querySelector('.titlebar-spacer').getBoundingClientRect();"
      "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]");
  ASSERT_TRUE(spot.is_array() && spot.size() == 2) << spot.dump();
  const int x = window->x + spot[0].get<int>();
  const int y = window->y + spot[1].get<int>();

  // Resolves once the page has handled the press (and so sent its move request); a host call
  // made after that is answered after the request.
  auto arm = [&] {
    program.eval(
        "window.pressed = new Promise(r => addEventListener('mousedown', () => setTimeout(r), "
        "{once: true, capture: true})); return 1");
  };
  auto request_handled = [&] {
    program.eval("await window.pressed; await window.__MELVO_HOST__.isMaximized(); return 1");
  };

  // The tap, then the pointer moves on with no button held.
  x_.move_pointer(x, y);
  arm();
  x_.button(true);
  x_.button(false);
  request_handled();
  for (int step = 1; step <= 5; ++step) {
    x_.move_pointer(x + 40 * step, y + 30 * step);
    std::this_thread::sleep_for(50ms);
  }
  program.eval("await new Promise(r => setTimeout(r, 300)); return 1");
  auto after_tap = main_window();
  ASSERT_TRUE(after_tap.has_value());
  EXPECT_EQ(std::pair(after_tap->x, after_tap->y), std::pair(200, 150))
      << "the window followed the pointer after a tap";

  // A real drag: press, move while held, release.
  x_.move_pointer(x, y);
  arm();
  x_.button(true);
  request_handled();
  for (int step = 1; step <= 5; ++step) {
    x_.move_pointer(x + 20 * step, y + 10 * step);
    std::this_thread::sleep_for(50ms);
  }
  x_.button(false);
  EXPECT_TRUE(eventually([&] {
    auto w = main_window();
    return w && w->x == 300 && w->y == 200;
  })) << "the window did not follow a held press";

  program.call("quit");
  EXPECT_EQ(program.process().wait(20s), 0);
}

}  // namespace
}  // namespace melvo
