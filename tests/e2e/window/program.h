#pragma once
// The real program with its real window on an X display, for the end-to-end tests: the window as
// the X server shows it (XDisplay, with XTest for the user's pointer), the program driven through
// its test hooks (Program), a fresh user's folders (User) and waits with a bound (eventually).
#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "support/fake_service.h"
#include "support/fake_service_account.h"
#include "support/process.h"
#include "support/temp_dir.h"

// Last: Xlib's macros (Success, None, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace melvo::e2e {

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
  void button(bool down, unsigned int number = 1) {
    XTestFakeButtonEvent(display_, number, down ? True : False, CurrentTime);
    XSync(display_, False);
  }

  // Mapped windows that the window manager never sees, such as menus and tooltips.
  int popups_shown() {
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &n)) return 0;
    int count = 0;
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes attrs;
      if (XGetWindowAttributes(display_, children[i], &attrs) && attrs.map_state == IsViewable &&
          attrs.override_redirect)
        ++count;
    }
    if (children) XFree(children);
    return count;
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

  // A window manager that was killed leaves its check behind on the root: gone with it.
  void forget_window_manager() {
    XDeleteProperty(display_, DefaultRootWindow(display_),
                    XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False));
    XSync(display_, False);
  }

  // The window as it stands on screen, saved as PNG (24-bit screens).
  bool save_png(Window w, const std::filesystem::path& path) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(display_, w, &attrs)) return false;
    XImage* image = XGetImage(display_, w, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    if (!image) return false;
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, attrs.width, attrs.height);
    auto* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < attrs.height; ++y)
      for (int x = 0; x < attrs.width; ++x)
        reinterpret_cast<std::uint32_t*>(data + y * stride)[x] =
            static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xffffff);
    cairo_surface_mark_dirty(surface);
    bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    XDestroyImage(image);
    return ok;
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
    return take_event(name, timeout).has_value();
  }

  // The next event `name` with its figures, met before or within `timeout`.
  std::optional<json> take_event(const std::string& name, std::chrono::milliseconds timeout = 30s) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if ((*it)["event"] == name) {
        json event = *it;
        events_.erase(it);
        return event;
      }
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto line = read(deadline);
      if (!line) return std::nullopt;
      if ((*line)["event"] == name) return *line;
      events_.push_back(*line);
    }
  }

  bool saw_event(const std::string& name, const std::string& key, const std::string& value) {
    for (const auto& e : events_)
      if (e["event"] == name && e.value(key, "") == value) return true;
    return false;
  }

  // WebKit's processes that belong to this program: they are children of its window's process.
  std::vector<std::string> webkit_children() const {
    std::vector<std::string> names;
    for (const auto& [pid, cmd] : descendants())
      if (cmd.find("WebKit") != std::string::npos)
        names.push_back(std::filesystem::path(cmd).filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The program's helper processes (melvo-window, melvo-tray-menu) running now.
  std::vector<std::string> helpers() const {
    std::vector<std::string> names;
    for (const auto& [pid, cmd] : descendants())
      if (std::filesystem::path(cmd).filename().string().starts_with("melvo-"))
        names.push_back(std::filesystem::path(cmd).filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The process id of the program's helper of that name (melvo-window, melvo-tray-menu), if one
  // runs.
  std::optional<int> helper_pid(const std::string& name) const {
    for (const auto& [pid, cmd] : descendants())
      if (std::filesystem::path(cmd).filename() == name) return pid;
    return std::nullopt;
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

  // Every live process below the program's, with its program path.
  std::vector<std::pair<int, std::string>> descendants() const {
    std::map<int, std::pair<int, std::string>> all;  // pid -> parent, program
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
      if (state == "Z") continue;
      std::string cmd = test::read_file(entry.path() / "cmdline");
      all[std::stoi(pid)] = {ppid, cmd.substr(0, cmd.find('\0'))};
    }
    std::vector<std::pair<int, std::string>> found;
    std::vector<int> parents{process_.pid()};
    while (!parents.empty()) {
      int parent = parents.back();
      parents.pop_back();
      for (const auto& [pid, info] : all)
        if (info.first == parent) {
          found.emplace_back(pid, info.second);
          parents.push_back(pid);
        }
    }
    return found;
  }

  test::Process process_;
  std::deque<json> events_;
  int next_id_ = 0;
};

// The fake panel watcher; kill it and start another to play a panel restart.
class Watcher {
 public:
  Watcher() : process_(test::built_program("tests/support/fake_sn_watcher"), {}) {
    ready_ = process_.read_line(10s) == "ready";
  }
  ~Watcher() { stop(); }
  bool ready() const { return ready_; }
  // The bus names registered so far, after waiting up to `bound` for `count` of them.
  const std::vector<std::string>& items(std::size_t count, std::chrono::milliseconds bound = 20s) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (items_.size() < count && std::chrono::steady_clock::now() < deadline) {
      auto line = process_.read_line(100ms);
      if (line && line->starts_with("registered "))
        items_.push_back(line->substr(11, line->find(' ', 11) - 11));
    }
    return items_;
  }
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    ::kill(process_.pid(), SIGTERM);
    process_.wait();
  }

 private:
  test::Process process_;
  bool ready_ = false;
  bool stopped_ = false;
  std::vector<std::string> items_;
};

// A fresh user: data folder, home and runtime folder of its own, and a fake service on loopback
// that the program's start-up (device registration) talks to instead of the real one.
struct User {
  test::TempDir appdata, home, runtime;
  test::FakeService fake;
  test::FakeAccountRoutes account{fake};
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"APPDATA", appdata.path().string()},
            {"HOME", home.path().string()},
            {"XDG_RUNTIME_DIR", runtime.path().string()},
            {"XDG_CACHE_HOME", std::nullopt},
            {"XDG_DATA_HOME", std::nullopt},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"MELVO_TEST_HOOKS", "1"},
            {"MELVO_SERVICE_OVERRIDE", fake.base_url()}};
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

inline std::filesystem::path artifacts_dir() {
  const char* dir = std::getenv("MELVO_ARTIFACTS_DIR");
  std::filesystem::path path = dir && *dir ? dir : test::built_program("test-artifacts");
  std::filesystem::create_directories(path);
  return path;
}

}  // namespace melvo::e2e
