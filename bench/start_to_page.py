#!/usr/bin/env python3
"""From start to the page drawn: the desktop program started RUNS times (after one warm-up start,
all in one data folder, so every start but the first is warm), each time timed from the moment it
is started to its window shown on the X screen and to the page's first paint, with where the time
went in between. Prints the median of each figure against the goal; nothing is asserted.

Usage: bench/start_to_page.py [path/to/melvo] [RUNS]   (defaults: build/src/app/melvo, 5)

Runs under its own Xvfb and D-Bus session when no display is given, with a temporary HOME,
XDG_RUNTIME_DIR and APPDATA, and no window manager (a window manager's own start-up would be
timed too). The window counts as shown once the X server has it viewable; the page counts as
drawn once the window's pixels on the screen are more than the host's one-colour backdrop. The
stages in between come from the page's navigation timing, its mark and its paint timing:
  host start     program started to the web view asking for the page (the host's own start-up:
                 data folder, database, GStreamer, the toolkit, the window, WebKit's processes)
  page script    to the page's script loaded and its components mounted (mark "melvo-mounted")
  first paint    to the page's first contentful paint (with accelerated compositing this comes
                 well before the pixels reach the screen)
  on screen      to the page's pixels on the screen
"""
import ctypes
import ctypes.util
import os
import statistics
import subprocess
import sys
import time

from melvo_window import Program, program_path, run_on_own_display

GOAL_DRAWN_S = 1.0
TITLE = "澄籁 Melvo"

melvo = program_path(sys.argv[1] if len(sys.argv) > 1 else None, "start_to_page")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
run_on_own_display(__file__, [melvo, str(runs)])


class XScreen:
    """Just enough Xlib to ask whether a top-level window with our title is viewable."""

    def __init__(self):
        x = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x = x
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XGetWindowProperty.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
            ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
        # map_state sits after 17 ints/longs in XWindowAttributes; a generous buffer is read raw.
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
        x.XGetImage.restype = ctypes.c_void_p
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XDestroyImage.argtypes = [ctypes.c_void_p]
        self.error_handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(
            lambda d, e: 0)
        x.XSetErrorHandler(self.error_handler)
        self.d = x.XOpenDisplay(None)
        if not self.d:
            sys.exit("start_to_page: cannot open the X display")
        self.root = x.XDefaultRootWindow(self.d)
        self.net_wm_name = x.XInternAtom(self.d, b"_NET_WM_NAME", 0)
        self.utf8 = x.XInternAtom(self.d, b"UTF8_STRING", 0)

    def _name(self, w):
        t, f, n, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.c_void_p()
        if self.x.XGetWindowProperty(self.d, w, self.net_wm_name, 0, 256, 0, self.utf8,
                                     ctypes.byref(t), ctypes.byref(f), ctypes.byref(n),
                                     ctypes.byref(after), ctypes.byref(data)) != 0 or not data:
            return ""
        text = ctypes.string_at(data, n.value).decode("utf-8", "replace")
        self.x.XFree(data)
        return text

    def _viewable(self, w):
        attrs = (ctypes.c_char * 256)()
        if not self.x.XGetWindowAttributes(self.d, w, attrs):
            return False
        # x, y, width, height, border_width, depth (ints), visual (pointer), root (long),
        # class, bit_gravity, win_gravity, backing_store (ints), backing_planes, backing_pixel
        # (longs), save_under (int), colormap (long), map_installed, map_state (ints).
        offset = 6 * 4 + 8 + 8 + 4 * 4 + 8 + 8 + 4 + 4 + 8 + 4
        return int.from_bytes(attrs[offset:offset + 4], "little") == 2  # IsViewable

    def _size(self, w):
        attrs = (ctypes.c_int * 64)()
        if not self.x.XGetWindowAttributes(self.d, w, attrs):
            return 0, 0
        return attrs[2], attrs[3]

    def _drawn(self, w):
        # Before the page has drawn, the window shows only the host's backdrop, one colour.
        width, height = self._size(w)
        if width <= 0 or height <= 0:
            return False
        image = self.x.XGetImage(self.d, w, 0, 0, width, height, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return False
        try:
            data = ctypes.cast(image + 16, ctypes.POINTER(ctypes.c_void_p)).contents.value
            stride = ctypes.cast(image + 44, ctypes.POINTER(ctypes.c_int)).contents.value
            pixels = ctypes.string_at(data, stride * height)
            return pixels.count(pixels[:4]) * 4 < len(pixels) - stride  # allow row padding
        finally:
            self.x.XDestroyImage(image)

    def window(self, drawn=False):
        """None until the window is viewable (and, with drawn, shows more than one colour)."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        kids, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.d, self.root, ctypes.byref(root), ctypes.byref(parent),
                                 ctypes.byref(kids), ctypes.byref(n)):
            return False
        try:
            for i in range(n.value):
                if self._name(kids[i]) == TITLE and self._viewable(kids[i]):
                    return not drawn or self._drawn(kids[i])
            return False
        finally:
            if kids:
                self.x.XFree(kids)


screen = XScreen()
# The program registers its device at start: it talks to the fake service, never the real one.
fake = subprocess.Popen([os.path.join(os.path.dirname(melvo), "..", "..", "tools", "fake_service",
                                      "fake_service")], stdout=subprocess.PIPE, text=True)
service = {"MELVO_SERVICE_OVERRIDE": fake.stdout.readline().strip()}


def one_start():
    program = Program(melvo, service)
    started = program.started
    shown = on_screen = None
    deadline = started + 30
    while on_screen is None and time.time() < deadline:
        if shown is None and screen.window():
            shown = time.time() - started
        if shown is not None and screen.window(drawn=True):
            on_screen = time.time() - started
        else:
            time.sleep(0.003)
    timing = None
    while time.time() < deadline:
        timing = program.eval("""
            const nav = performance.getEntriesByType('navigation')[0];
            const fcp = performance.getEntriesByType('paint')
                .find(e => e.name === 'first-contentful-paint');
            const mounted = performance.getEntriesByName('melvo-mounted')[0];
            if (!fcp) return null;
            return { origin: performance.timeOrigin, dcl: nav ? nav.domContentLoadedEventEnd : null,
                     mounted: mounted ? mounted.startTime : null, fcp: fcp.startTime };""")
        if timing:
            break
        time.sleep(0.05)
    program.quit()
    if on_screen is None or not timing:
        return None
    origin = timing["origin"] / 1000 - started
    mounted = timing["mounted"] / 1000 if timing["mounted"] is not None else None
    if mounted is None and timing["dcl"]:
        mounted = timing["dcl"] / 1000  # a page without the mark: its script ends by then
    fcp = timing["fcp"] / 1000
    return {
        "shown": shown,
        "drawn": on_screen,
        "host start": origin,
        "page script": mounted,
        "first paint": fcp - (mounted or 0),
        "on screen": on_screen - origin - fcp,
    }


one_start()  # warm-up: the data folder, the caches and the page cache
results = [r for r in (one_start() for _ in range(runs)) if r]
fake.terminate()
if not results:
    sys.exit("start_to_page: no start reached the page's first paint")


def p50(key):
    values = [r[key] for r in results if r.get(key) is not None]
    return statistics.median(values) if values else None


print(f"start to page drawn, {len(results)} warm starts of {melvo}")
print(f"  {'stage':<16} {'p50 s':>7}")
for key in ("host start", "page script", "first paint", "on screen"):
    value = p50(key)
    print(f"  {key:<16} {value:7.3f}" if value is not None else f"  {key:<16} {'-':>7}")
print(f"  start to window shown  p50 {p50('shown'):.3f} s   "
      f"(min {min(r['shown'] for r in results):.3f}, max {max(r['shown'] for r in results):.3f})")
drawn = p50("drawn")
print(f"  start to page drawn    p50 {drawn:.3f} s   "
      f"(min {min(r['drawn'] for r in results):.3f}, max {max(r['drawn'] for r in results):.3f})"
      f"   goal <= {GOAL_DRAWN_S:.1f} s: {'met' if drawn <= GOAL_DRAWN_S else 'not met'}")
