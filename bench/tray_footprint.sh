#!/usr/bin/env bash
# The desktop program living in the tray while it plays: the real melvo plays a long song from the
# fake service with its window closed to the tray (its icon registered with a tray watcher, its
# hot-keys grabbed), and gst-play-1.0 plays the same stream into the same sink beside it. At each
# mark (1 and 5 minutes after the window went) both processes are sampled together several times
# over the seconds before the mark (/proc/PID/smaps_rollup: RSS, PSS, private = Private_Clean +
# Private_Dirty, anonymous; and CPU time), and the bench prints every sample, each figure's median
# and spread (min-max) per process, the ratio of the medians melvo / gst-play and the spread of the
# per-sample ratios. The goal line (melvo's private memory at most 1.3 times gst-play's) judges by
# the ratio of the private medians and prints the anonymous and PSS ratios beside it. A single
# sample moves by megabytes: private memory counts a library's clean pages only while no other
# process maps them, and both players fault code pages in and out as they run. Each mark also prints
# how much of melvo's own code is resident (tools/hot_functions lays out what runs here). Figures only.
#
#   bench/tray_footprint.sh [build-dir]
#   BENCH_AT="60 300" (marks, seconds after the close)  BENCH_SPAN=30 (seconds sampled before each
#   mark)  BENCH_EVERY=5 (seconds between samples)  BENCH_SINK="fakesink sync=true"
#   BENCH_FORMAT=wav|mp3  the song's audio
#   BENCH_SMAPS=DIR  also keep both processes' /proc/PID/smaps at each mark, to see what stays
#
# Runs in a desktop of its own: Xvfb, a private D-Bus session with the fake tray watcher, and a
# temporary HOME, XDG_RUNTIME_DIR and APPDATA.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(cd "${1:-${BUILD_DIR:-build}}" && pwd)
AT=${BENCH_AT:-60 300}
SPAN=${BENCH_SPAN:-30}
EVERY=${BENCH_EVERY:-5}
SINK=${BENCH_SINK:-fakesink sync=true}
FORMAT=${BENCH_FORMAT:-wav}
case $FORMAT in wav | mp3) ;; *) echo "BENCH_FORMAT is wav or mp3" >&2; exit 2 ;; esac
[ -z "${BENCH_SMAPS:-}" ] || { mkdir -p "$BENCH_SMAPS"; BENCH_SMAPS=$(cd "$BENCH_SMAPS" && pwd); export BENCH_SMAPS; }

command -v gst-play-1.0 >/dev/null || { echo "needs gst-play-1.0 (gstreamer1.0-plugins-base-apps)" >&2; exit 1; }
source bench/desktop.sh
[ -n "${MELVO_BENCH_INNER:-}" ] || cmake --build "$BUILD" --target melvo melvo-window melvo-tray-menu melvo-headless melvo-devices fake_sn_watcher melvo_player_bench_service >/dev/null
in_own_desktop "$0" "$BUILD"

last=$(printf '%s\n' $AT | sort -n | tail -1)
exec python3 - "$BUILD" "$SINK" "$FORMAT" "$last" "$SPAN" "$EVERY" $AT <<'PY'
import json, os, re, shutil, statistics, subprocess, sys, time

build, sink, fmt, last, span, every, *at = sys.argv[1:]
at = sorted(int(a) for a in at)
span, every = int(span), max(1, int(every))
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

service = subprocess.Popen([build + "/tests/integration/player/melvo_player_bench_service", str(secs), "0", fmt],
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
NAMES = ("RSS", "PSS", "private", "anon")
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

def own_code(pid):  # KiB of melvo's own program code resident
    kib, ours = 0, False
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+$", head[0]):
                ours = len(head) > 5 and "x" in head[1] and os.path.basename(head[5]) == "melvo"
            elif ours and head[0] == "Rss:":
                kib += int(head[1])
    return kib

def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))

def ratio(a, b):
    return a / b if b else float("nan")

cpu_at_close = figures(melvo.pid)[4]
print(f"melvo in the tray, playing; tray icon registered: yes; hot-keys: "
      f"{'grabbed, ' + keys.group(1) + ' conflicts' if keys else 'not logged'}; "
      f"window destroyed: {'yes' if tray_sleep else 'no (minimised)'}")
print(f"stream: {'320 kbps MP3' if fmt == 'mp3' else 'WAV'} from the fake service over loopback HTTP; sink: {sink}; gst-play-1.0 started with the close")
print(f"each mark: both processes sampled together every {every} s over the {span} s before it; MiB")
summary = []
for t in at:
    offsets = sorted({max(0, t - s) for s in range(0, span + 1, every)})
    samples = []  # (seconds after the close, melvo's row, gst-play's row)
    for offset in offsets:
        time.sleep(max(0, closed_at + offset - time.monotonic()))
        if melvo.poll() is not None or gst.poll() is not None:
            fail("a player ended before the measurement")
        samples.append((offset, figures(melvo.pid), figures(gst.pid)))
    if os.environ.get("BENCH_SMAPS"):
        for name, pid in (("melvo", melvo.pid), ("gst-play", gst.pid)):
            shutil.copyfile(f"/proc/{pid}/smaps", f"{os.environ['BENCH_SMAPS']}/{name}-{t}s.smaps")
    cpu = samples[-1][1][4] - cpu_at_close, samples[-1][2][4]  # both count from the close
    print(f"{t // 60} min {t % 60} s after the close" if t % 60 else f"{t // 60} min after the close")
    print(f"  {'samples at s':<17}" + " ".join(f"{s[0]:>5}" for s in samples))
    for i, name in enumerate(NAMES):
        print(f"  {name + ' melvo':<17}" + " ".join(f"{s[1][i]:>5.1f}" for s in samples))
        print(f"  {name + ' gst-play':<17}" + " ".join(f"{s[2][i]:>5.1f}" for s in samples))
    print(f"  {'median (min-max)':<18}{'melvo':>20}{'gst-play-1.0':>20}{'ratio of medians':>18}"
          f"{'per-sample ratios':>20}")
    medians = {}
    for i, name in enumerate(NAMES):
        ours = [s[1][i] for s in samples]
        theirs = [s[2][i] for s in samples]
        per = [ratio(s[1][i], s[2][i]) for s in samples]
        medians[name] = statistics.median(ours), statistics.median(theirs)
        r = ratio(*medians[name])
        print(f"  {name:<18}{f'{medians[name][0]:.1f} ({min(ours):.1f}-{max(ours):.1f})':>20}"
              f"{f'{medians[name][1]:.1f} ({min(theirs):.1f}-{max(theirs):.1f})':>20}{r:>18.2f}"
              f"{f'{min(per):.2f}-{max(per):.2f}':>20}")
    print(f"  CPU since the close: melvo {cpu[0]:.2f} s, gst-play {cpu[1]:.2f} s ({ratio(*cpu):.2f} x); "
          f"threads: melvo {threads(melvo.pid)}, gst-play {threads(gst.pid)}; "
          f"melvo's own code resident: {own_code(melvo.pid)} KiB")
    r = {name: ratio(*medians[name]) for name in NAMES}
    print(f"  goal: melvo's private <= 1.30 x gst-play's (ratio of the private medians): {r['private']:.3f} x, "
          f"{'met' if r['private'] <= 1.3 else 'not met'} (anon {r['anon']:.2f} x, PSS {r['PSS']:.2f} x)")
    summary.append((t, medians, r))
print("summary (medians, MiB: melvo / gst-play = ratio)")
for t, medians, r in summary:
    print(f"  {t:>4} s: " + "; ".join(f"{name} {medians[name][0]:.1f} / {medians[name][1]:.1f} = {r[name]:.2f}"
                                     for name in ("private", "anon", "PSS")))
hook("quit")
melvo.wait(timeout=30)
stop_all()
PY
