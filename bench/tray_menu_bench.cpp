// The popup tray menu's side of bench/tray_menu.sh: asks the running melvo (pid in argv[1]) for
// its menu over D-Bus as a panel's right click does, waits for the X server to map the menu's
// window, closes it with Escape through XTest, and prints the open times (p50, p99 over
// `opens`), then the host's private memory before and after `cycles` more open-close cycles.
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

// Waits for a MapNotify (mapped) or UnmapNotify/DestroyNotify (gone) of an override-redirect
// window; false after five seconds.
bool wait_for(Display* d, bool mapped) {
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (mapped && e.type == MapNotify && e.xmap.override_redirect) return true;
      if (!mapped && (e.type == UnmapNotify || e.type == DestroyNotify)) return true;
    }
    g_usleep(200);
  }
  return false;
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
    if (!wait_for(d, true)) return false;
    if (ms) *ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    g_usleep(20000);  // painted and grabbed, as a user would see it before pressing a key
    XTestFakeKeyEvent(d, escape, True, 0);
    XTestFakeKeyEvent(d, escape, False, 0);
    XFlush(d);
    return wait_for(d, false);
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
  double before = private_mib(pid);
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
  XCloseDisplay(d);
  g_object_unref(bus);
  return 0;
}
