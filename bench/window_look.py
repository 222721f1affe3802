#!/usr/bin/env python3
"""What the window looks like, to compare one build or rendering mode with another by eye and by
pixel: screenshots of the real window playing a song from tools/fake_service (paused at 0:30), in
both themes, with the page alone, the queue drawer open and the lyric overlay open.

  bench/window_look.py shoot OUT_DIR [path/to/melvo]   six PNGs into OUT_DIR (the fake service
                                                       from BUILD_DIR, default build/)
  bench/window_look.py views OUT_DIR [path/to/melvo]   each of the seven views as it looks the
                                                       first time it is shown, 0.1 s and 1.5 s
                                                       after the click, in both themes (nothing
                                                       plays)
  bench/window_look.py restore OUT_DIR [path/to/melvo] the page, the daily view and the settings
                                                       in both themes, before a minimise
                                                       (OUT_DIR/before) and after the restore,
                                                       0.05 s and 1 s after it (OUT_DIR/at-once,
                                                       OUT_DIR/restored); the window is restored
                                                       once its web process gave memory back
  bench/window_look.py compare DIR_A DIR_B             per picture both folders hold: pixels that
                                                       differ by more than 8 levels in a channel,
                                                       and the most

Extra environment reaches the program, so WEBKIT_DISABLE_COMPOSITING_MODE=0 shoots the page with
accelerated compositing. Runs under its own Xvfb (with openbox) and D-Bus session, with a temporary
HOME and data folder. Figures only; nothing is asserted.
"""
import contextlib
import hashlib
import os
import struct
import subprocess
import sys
import time
import zlib

from melvo_window import HERE, Program, program_path, run_on_own_display

SHOTS = [(theme, view) for theme in ("light", "dark") for view in ("page", "queue", "lyrics")]
# The fake catalogue's first song: its hash is the MD5 of "fake song " and the name, upper case.
TRACK = {"hash": hashlib.md5("fake song 晴天的回声".encode()).hexdigest().upper(), "name": "晴天的回声",
         "singer": "示例歌手", "album_id": None, "album_audio_id": None, "duration": 60,
         "cover_url": None, "fileid": None}


def read_png(path):
    """(width, height, bytes per pixel, rows) of an 8-bit RGB or RGBA PNG."""
    data = open(path, "rb").read()
    pos, idat, width, height, bpp = 8, b"", 0, 0, 3
    while pos < len(data):
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + size]
        pos += 12 + size
        if kind == b"IHDR":
            width, height, _, colour = struct.unpack(">IIBB", body[:10])
            bpp = 4 if colour == 6 else 3
        elif kind == b"IDAT":
            idat += body
    raw, stride, rows, prev, i = zlib.decompress(idat), width * bpp, [], bytearray(width * bpp), 0
    for _ in range(height):
        kind, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b, c = prev[x], (prev[x - bpp] if x >= bpp else 0)
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, bpp, rows


def compare(dir_a, dir_b):
    print(f"pixels differing by more than 8 levels: {dir_a} against {dir_b}")
    names_a = {n for n in os.listdir(dir_a) if n.endswith(".png")}
    names_b = {n for n in os.listdir(dir_b) if n.endswith(".png")}
    for name in sorted(names_a ^ names_b):
        print(f"  {name:<18} missing in {dir_b if name in names_a else dir_a}")
    for name in sorted(names_a & names_b):
        a, b = os.path.join(dir_a, name), os.path.join(dir_b, name)
        wa, ha, ba, ra = read_png(a)
        wb, hb, bb, rb = read_png(b)
        if (wa, ha) != (wb, hb):
            print(f"  {name:<18} sizes differ: {wa}x{ha} against {wb}x{hb}")
            continue
        differ = worst = 0
        for y in range(ha):
            if ra[y] == rb[y]:
                continue
            for x in range(wa):
                d = max(abs(ra[y][x * ba + k] - rb[y][x * bb + k]) for k in range(3))
                worst = max(worst, d)
                differ += d > 8
        print(f"  {name:<18} {differ:7d} of {wa * ha} ({100 * differ / (wa * ha):.2f} %), "
              f"most {worst}")


@contextlib.contextmanager
def program_on_fake_service(melvo):
    """The program against tools/fake_service (from BUILD_DIR, default build/), its page loaded."""
    build = os.environ.get("BUILD_DIR", os.path.join(HERE, "..", "build"))
    fake = subprocess.Popen([os.path.join(build, "tools", "fake_service", "fake_service")],
                            stdout=subprocess.PIPE, text=True)
    try:
        base = fake.stdout.readline().strip()
        program = Program(melvo, {"MELVO_SERVICE_OVERRIDE": base,
                                  "MELVO_AUDIO_SINK": "fakesink sync=true"})
        if not program.wait_event("page-loaded"):
            sys.exit("window_look: the page did not load")
        yield program
        program.quit()
    finally:
        fake.terminate()
        fake.wait(timeout=10)


def shoot(out_dir, melvo):
    os.makedirs(out_dir, exist_ok=True)
    with program_on_fake_service(melvo) as program:
        program.eval("return await window.__MELVO_HOST__.invoke('set_queue', "
                     f"{{tracks: [{__import__('json').dumps(TRACK)}], startIndex: 0}})")
        deadline = time.time() + 15
        while time.time() < deadline:
            snap = program.eval("return await window.__MELVO_HOST__.invoke('get_snapshot')")
            if snap and snap.get("is_playing"):
                break
            time.sleep(0.2)
        program.eval("await window.__MELVO_HOST__.invoke('pause');"
                     "await window.__MELVO_HOST__.invoke('seek', {positionMs: 30000}); return 1")
        settle = "await new Promise(r => setTimeout(r, 1500)); return 1"
        for theme, view in SHOTS:
            want = "切换深色模式" if theme == "dark" else "切换浅色模式"
            program.eval(f"const b = document.querySelector('button[title=\"{want}\"]');"
                         "if (b) b.click(); " + settle)
            if view == "queue":
                program.eval("document.querySelector('button[title=\"打开/收起播放队列\"]').click();"
                             + settle)
            elif view == "lyrics":
                program.eval("document.querySelector('.track-text').click();" + settle)
            program.hook("screenshot", path=os.path.join(os.path.abspath(out_dir),
                                                         f"{theme}-{view}.png"))
            if view == "queue":
                program.eval("document.querySelector('button[title=\"打开/收起播放队列\"]').click();"
                             + settle)
            elif view == "lyrics":
                program.eval("document.querySelector('.track-text').click();" + settle)
    print(f"window_look: {len(SHOTS)} pictures in {out_dir}")


# How a user opens each view the first time: the rail's five, a search from the title bar, the
# settings button. Each view is drawn when it is first shown, so the first look is what counts.
VIEW_OPENERS = [
    ("discover", "document.querySelector('.rail-btn[data-tab=\"discover\"]').click()"),
    ("daily", "document.querySelector('.rail-btn[data-tab=\"daily\"]').click()"),
    ("rankings", "document.querySelector('.rail-btn[data-tab=\"rankings\"]').click()"),
    ("library", "document.querySelector('.rail-btn[data-tab=\"library\"]').click()"),
    ("search", "const i = document.querySelector('.search-input'); i.value = '晴天';"
               "i.dispatchEvent(new Event('input', {bubbles: true}));"
               "i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}))"),
    ("history", "document.querySelector('.rail-btn[data-tab=\"history\"]').click()"),
    ("settings", "document.querySelector('button[title=\"应用设置\"]').click()"),
]


def shoot_views(out_dir, melvo):
    """Each view in each theme, in a fresh program per theme so that every view is shown for the
    first time: 0.1 s after the click (what the user sees at once) and 1.5 s after it."""
    os.makedirs(out_dir, exist_ok=True)
    for theme in ("light", "dark"):
        with program_on_fake_service(melvo) as program:
            time.sleep(2)  # the views' start-up loads
            if theme == "dark":
                program.eval("document.querySelector('button[title=\"切换深色模式\"]').click();"
                             "return 1")
            for tab, opener in VIEW_OPENERS:
                program.eval(opener + "; await new Promise(r => setTimeout(r, 100)); return 1")
                program.hook("screenshot", path=os.path.join(out_dir, f"{theme}-{tab}-0.1s.png"))
                program.eval("await new Promise(r => setTimeout(r, 1400)); return 1")
                program.hook("screenshot", path=os.path.join(out_dir, f"{theme}-{tab}.png"))
    print(f"window_look: {2 * 2 * len(VIEW_OPENERS)} pictures in {out_dir}")


def shoot_restore(out_dir, melvo):
    """What a user sees on coming back to a window that was minimised long enough for its web
    process to give memory back, against what was there before."""
    for sub in ("before", "at-once", "restored"):
        os.makedirs(os.path.join(out_dir, sub), exist_ok=True)
    views = [("page", None), ("daily", VIEW_OPENERS[1][1]), ("settings", VIEW_OPENERS[6][1])]
    settle = "; await new Promise(r => setTimeout(r, 1500)); return 1"
    with program_on_fake_service(melvo) as program:
        time.sleep(2)  # the views' start-up loads
        for theme in ("light", "dark"):
            want = "切换深色模式" if theme == "dark" else "切换浅色模式"
            program.eval(f"const b = document.querySelector('button[title=\"{want}\"]');"
                         "if (b) b.click()" + settle)
            for view, opener in views:
                if opener:
                    program.eval(opener + settle)
                name = f"{theme}-{view}.png"
                program.hook("screenshot", path=os.path.join(out_dir, "before", name))
                program.hook("minimize")
                released = program.wait_event("web-memory-released", 20)
                time.sleep(0.5)
                program.hook("restore")
                time.sleep(0.05)
                program.hook("screenshot", path=os.path.join(out_dir, "at-once", name))
                time.sleep(1)
                program.hook("screenshot", path=os.path.join(out_dir, "restored", name))
                print(f"window_look: {theme} {view}: " + (
                    f"{(released['before_kib'] - released['after_kib']) / 1024:.1f} MiB given "
                    f"back in {released['took_ms']} ms" if released else "nothing given back"))
    print(f"window_look: {3 * 2 * len(views)} pictures in {out_dir}")


if len(sys.argv) >= 4 and sys.argv[1] == "compare":
    compare(sys.argv[2], sys.argv[3])
elif len(sys.argv) >= 3 and sys.argv[1] == "shoot":
    out = os.path.abspath(sys.argv[2])
    melvo = program_path(sys.argv[3] if len(sys.argv) > 3 else None, "window_look")
    run_on_own_display(__file__, ["shoot", out, melvo], window_manager=True)
    shoot(out, melvo)
elif len(sys.argv) >= 3 and sys.argv[1] == "views":
    out = os.path.abspath(sys.argv[2])
    melvo = program_path(sys.argv[3] if len(sys.argv) > 3 else None, "window_look")
    run_on_own_display(__file__, ["views", out, melvo], window_manager=True)
    shoot_views(out, melvo)
elif len(sys.argv) >= 3 and sys.argv[1] == "restore":
    out = os.path.abspath(sys.argv[2])
    melvo = program_path(sys.argv[3] if len(sys.argv) > 3 else None, "window_look")
    run_on_own_display(__file__, ["restore", out, melvo], window_manager=True)
    shoot_restore(out, melvo)
else:
    sys.exit(__doc__)
