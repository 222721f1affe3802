// The popup tray menu's side of bench/tray_menu.sh: asks the running melvo (pid in argv[1]) for
// its menu over D-Bus as a panel's right click does, waits for the X server to map the menu's
// window, closes it with Escape through XTest, and prints the open times (p50, p99 over
// `opens`), then the private memory of the host and of the window's process (which draws the
// menu while the window stands) before and after `cycles` more open-close cycles.
// Usage: melvo_tray_menu_bench PID [opens] [cycles]
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double private_mib(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  double kb = 0;
  for (std::string key; in >> key;) {
    long value = 0;
    std::string unit;
    if (key == "Private_Clean:" || key == "Private_Dirty:") {
      in >> value >> unit;
      kb += static_cast<double>(value);
    }
  }
  return kb / 1024;
}

// Waits for an override-redirect window to be mapped; its id, or 0 after five seconds.
Window wait_for_menu(Display* d) {
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MapNotify && e.xmap.override_redirect) return e.xmap.window;
    }
    g_usleep(200);
  }
  return 0;
}

// Presses Escape until window `menu` is unmapped or destroyed; false after five seconds. The
// menu takes the keyboard a moment after it is mapped (the first press may go elsewhere).
bool close_menu(Display* d, Window menu, KeyCode escape) {
  auto deadline = Clock::now() + std::chrono::seconds(5);
  auto next_press = Clock::now();
  while (Clock::now() < deadline) {
    if (Clock::now() >= next_press) {
      XTestFakeKeyEvent(d, escape, True, 0);
      XTestFakeKeyEvent(d, escape, False, 0);
      XFlush(d);
      next_press = Clock::now() + std::chrono::milliseconds(100);
    }
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if ((e.type == UnmapNotify && e.xunmap.window == menu) ||
          (e.type == DestroyNotify && e.xdestroywindow.window == menu))
        return true;
    }
    g_usleep(200);
  }
  return false;
}

// The process that draws the menu while the window stands: the window's (a child of melvo).
long window_process(long host) {
  std::ifstream children("/proc/" + std::to_string(host) + "/task/" + std::to_string(host) +
                         "/children");
  for (long pid; children >> pid;) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (comm >> name && name == "melvo-window") return pid;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: melvo_tray_menu_bench PID [opens] [cycles]\n");
    return 2;
  }
  long pid = std::atol(argv[1]);
  int opens = argc > 2 ? std::atoi(argv[2]) : 50;
  int cycles = argc > 3 ? std::atoi(argv[3]) : 200;
  std::string item = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1";

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  Display* d = XOpenDisplay(nullptr);
  if (!bus || !d) {
    std::fprintf(stderr, "tray_menu_bench: needs a session bus and an X display\n");
    return 1;
  }
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  KeyCode escape = XKeysymToKeycode(d, XK_Escape);

  auto cycle = [&](double* ms) {
    XSync(d, True);  // drop old events
    auto start = Clock::now();
    GVariant* reply = g_dbus_connection_call_sync(
        bus, item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu",
        g_variant_new("(ii)", 600, 800), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    Window menu = wait_for_menu(d);
    if (!menu) return false;
    if (ms) *ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    g_usleep(20000);  // painted, as a user would see it before pressing a key
    return close_menu(d, menu, escape);
  };

  std::vector<double> times;
  for (int i = 0; i < opens; ++i) {
    double ms = 0;
    if (!cycle(&ms)) {
      std::fprintf(stderr, "tray_menu_bench: the menu did not open and close (round %d)\n", i);
      return 1;
    }
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  auto at = [&](double q) {
    return times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))];
  };
  std::printf(
      "ContextMenu to mapped window over %d openings: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
      opens, at(0.5), at(0.99), times.back());

  g_usleep(500000);
  long drawer = window_process(pid);
  double before = private_mib(pid);
  double drawer_before = drawer ? private_mib(drawer) : 0;
  for (int i = 0; i < cycles; ++i) {
    if (!cycle(nullptr)) {
      std::fprintf(stderr, "tray_menu_bench: the menu did not open and close (cycle %d)\n", i);
      return 1;
    }
  }
  g_usleep(500000);
  double after = private_mib(pid);
  std::printf(
      "host private memory: %.1f MiB before, %.1f MiB after %d open-close cycles (%+.1f MiB)\n",
      before, after, cycles, after - before);
  if (drawer) {
    double drawer_after = private_mib(drawer);
    std::printf(
        "window process (draws the menu) private memory: %.1f MiB before, %.1f MiB after "
        "(%+.1f MiB)\n",
        drawer_before, drawer_after, drawer_after - drawer_before);
  }
  XCloseDisplay(d);
  g_object_unref(bus);
  return 0;
}
