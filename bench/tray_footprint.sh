#!/usr/bin/env bash
# The desktop program living in the tray while it plays: the real melvo plays a long song from the
# fake service with its window closed to the tray (its icon registered with a tray watcher, its
# hot-keys grabbed), and gst-play-1.0 plays the same stream into the same sink beside it. At 1 and
# 5 minutes after the window went, prints each process's RSS, PSS, private and anonymous memory
# (from /proc/PID/smaps_rollup) and CPU time, with the ratios melvo / gst-play, against the goal
# (melvo's private memory at most 1.3 times gst-play's). Figures only.
#
#   bench/tray_footprint.sh [build-dir]
#   BENCH_AT="60 300" (seconds after the close)  BENCH_SINK="fakesink sync=true"
#
# Runs in a desktop of its own: Xvfb, a private D-Bus session with the fake tray watcher, and a
# temporary HOME, XDG_RUNTIME_DIR and APPDATA.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(cd "${1:-${BUILD_DIR:-build}}" && pwd)
AT=${BENCH_AT:-60 300}
SINK=${BENCH_SINK:-fakesink sync=true}

command -v gst-play-1.0 >/dev/null || { echo "needs gst-play-1.0 (gstreamer1.0-plugins-base-apps)" >&2; exit 1; }
source bench/desktop.sh
[ -n "${MELVO_BENCH_INNER:-}" ] || cmake --build "$BUILD" --target melvo melvo-window melvo-tray-menu melvo-headless fake_sn_watcher melvo_player_bench_service >/dev/null
in_own_desktop "$0" "$BUILD"

last=$(printf '%s\n' $AT | sort -n | tail -1)
exec python3 - "$BUILD" "$SINK" "$last" $AT <<'PY'
import json, os, re, signal, subprocess, sys, time

build, sink, last, *at = sys.argv[1:]
at = sorted(int(a) for a in at)
secs = int(last) + 120  # the song outlasts the measurement
env = dict(os.environ, MELVO_AUDIO_SINK=sink)
procs = []

def stop_all():
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()

def fail(message):
    stop_all()
    sys.exit("tray_footprint: " + message)

service = subprocess.Popen([build + "/tests/integration/player/melvo_player_bench_service", str(secs)],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
procs.append(service)
base, track, url = (service.stdout.readline().strip() for _ in range(3))
if not url:
    fail("the fake service did not start")
env["MELVO_SERVICE_OVERRIDE"] = base

watcher = subprocess.Popen([build + "/tests/support/fake_sn_watcher"], stdout=subprocess.PIPE, text=True)
procs.append(watcher)
if watcher.stdout.readline().strip() != "ready":
    fail("the tray watcher did not start")

# The queue, saved by the headless program; the window program restores it paused. The fake song
# lasts about four minutes: the program repeats it, gst-play-1.0 is given it enough times over.
seed = subprocess.run([build + "/src/app/melvo-headless"], env=env, text=True, capture_output=True,
                      input=json.dumps({"id": 0, "cmd": "set_mode", "args": {"mode": "single"}}) + "\n" +
                            json.dumps({"id": 1, "cmd": "set_queue",
                                        "args": {"tracks": [json.loads(track)], "startIndex": 0}}) + "\n" +
                            json.dumps({"id": 2, "cmd": "pause", "args": {}}) + "\n")
if seed.returncode != 0:
    fail("seeding the queue failed")

melvo = subprocess.Popen([build + "/src/app/melvo"], env=dict(env, MELVO_TEST_HOOKS="1"),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
procs.append(melvo)
next_id = 0
def hook(op, **args):
    global next_id
    next_id += 1
    melvo.stdin.write(json.dumps(dict(args, id=next_id, op=op)) + "\n")
    melvo.stdin.flush()
    while True:
        line = melvo.stdout.readline()
        if not line:
            fail("melvo ended early")
        msg = json.loads(line) if line.startswith("{") else {}
        if msg.get("id") == next_id:
            return msg
def wait_event(name):
    while True:
        line = melvo.stdout.readline()
        if not line:
            fail("melvo ended early")
        if json.loads(line).get("event") == name if line.startswith("{") else False:
            return

wait_event("page-loaded")
if not watcher.stdout.readline().startswith("registered "):
    fail("the tray icon did not register")
hook("eval", script="return await window.__MELVO_HOST__.invoke('play')")
deadline = time.monotonic() + 30
while not hook("eval", script="return (await window.__MELVO_HOST__.invoke('get_snapshot')).is_playing")["value"]:
    if time.monotonic() > deadline:
        fail("the song did not start")
    time.sleep(0.5)
time.sleep(0.5)  # the watcher's answer about its tray host
hook("close")
wait_event("window-destroyed")  # the window's process and WebKit's have ended
log = open(os.environ["APPDATA"] + "/Melvo/logs/melvo.log", encoding="utf-8").read()
keys = re.search(r"全局快捷键注册完成 \(冲突数: (\d+)\)", log)
tray_sleep = "触发第 2 级托盘休眠" in log
closed_at = time.monotonic()
cpu_at_close = None

gst = subprocess.Popen(["gst-play-1.0", "--no-interactive", "-q", "--audiosink=" + sink]
                       + [url] * (int(last) // 240 + 2),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
procs.append(gst)
gst_started = time.monotonic()

tick = os.sysconf("SC_CLK_TCK")
def figures(pid):
    mem = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            key, _, value = line.partition(":")
            if value.strip().endswith("kB"):
                mem[key] = int(value.split()[0]) / 1024
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / tick
    return [mem["Rss"], mem["Pss"], mem["Private_Clean"] + mem["Private_Dirty"], mem["Anonymous"], cpu]

def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))

cpu_at_close = figures(melvo.pid)[4]
print(f"melvo in the tray, playing; tray icon registered: yes; hot-keys: "
      f"{'grabbed, ' + keys.group(1) + ' conflicts' if keys else 'not logged'}; "
      f"window destroyed: {'yes' if tray_sleep else 'no (minimised)'}")
print(f"stream: WAV from the fake service over loopback HTTP; sink: {sink}; gst-play-1.0 started with the close")
header = f"  {'':<14}{'RSS MiB':>9}{'PSS MiB':>9}{'priv MiB':>9}{'anon MiB':>9}{'CPU s':>8}  (CPU since the close)"
for t in at:
    time.sleep(max(0, closed_at + t - time.monotonic()))
    if melvo.poll() is not None or gst.poll() is not None:
        fail("a player ended before the measurement")
    ours, theirs = figures(melvo.pid), figures(gst.pid)
    ours[4] -= cpu_at_close  # both count from the close
    print(f"{t // 60} min {t % 60} s after the close" if t % 60 else f"{t // 60} min after the close")
    print(header)
    for name, row in (("melvo (host)", ours), ("gst-play-1.0", theirs)):
        print(f"  {name:<14}" + "".join(f"{v:>9.1f}" for v in row[:4]) + f"{row[4]:>8.2f}")
    ratio = lambda i: ours[i] / theirs[i] if theirs[i] else float("nan")
    print(f"  ratio melvo/gst-play: RSS {ratio(0):.2f}, PSS {ratio(1):.2f}, private {ratio(2):.2f}, "
          f"anon {ratio(3):.2f}, CPU {ratio(4):.2f}")
    print(f"  goal: melvo's private <= 1.30 x gst-play's: {ratio(2):.2f} x, "
          f"{'met' if ratio(2) <= 1.3 else 'not met'}; threads: melvo {threads(melvo.pid)}, "
          f"gst-play {threads(gst.pid)}")
hook("quit")
melvo.wait(timeout=30)
stop_all()
PY
