#!/usr/bin/env bash
# Memory over a long play: melvo-headless plays a looping queue of three songs of the fake service
# (60 s each by default) for 20 minutes, its private memory sampled every 10 s from
# /proc/<pid>/smaps_rollup (Private_Clean + Private_Dirty, the memory only this process holds); then
# gst-play-1.0 plays the same three songs once, sampled the same way. Prints melvo-headless's first,
# last and peak and the figures after its first track, gst-play-1.0's peak, and the ratios. Figures
# only; nothing is asserted.
#
#   bench/memory_long_play.sh [build-dir]
#   BENCH_MINUTES=20 BENCH_SECONDS=60 BENCH_EVERY=10 BENCH_SINK="fakesink sync=true"
set -euo pipefail
source "$(dirname "$0")/compare.sh"
cd "$(dirname "$0")/.."
BUILD=${1:-${BUILD_DIR:-build}}
MINUTES=${BENCH_MINUTES:-20}
SECS=${BENCH_SECONDS:-60}
EVERY=${BENCH_EVERY:-10}
SINK=${BENCH_SINK:-fakesink sync=true}

start_player_bench "$BUILD" "$SECS" 0 "$@"

# Private memory of a process in KiB; nothing once it is gone.
private_kib() {
  awk '/^Private_(Clean|Dirty):/ {k += $2} END {if (NR) print k}' "/proc/$1/smaps_rollup" 2>/dev/null
}

# melvo-headless, driven as the page would: set_mode loop, set_queue, then get_snapshot every 500 ms;
# the samples go to $tmp/melvo, one "seconds KiB" line each.
appdata="$tmp/appdata"
mkdir -p "$appdata"
APPDATA="$appdata" MELVO_AUDIO_SINK="$SINK" MELVO_SERVICE_OVERRIDE="$BASE" \
  python3 - "$HOST" "$TRACKS3" "$MINUTES" "$EVERY" "$tmp/melvo" <<'EOF'
import json, subprocess, sys, time
host, tracks, minutes, every, out = sys.argv[1], json.loads(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
p = subprocess.Popen([host], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     stderr=subprocess.DEVNULL, text=True)
next_id = 0
def call(cmd, args):
    global next_id
    next_id += 1
    p.stdin.write(json.dumps({"id": next_id, "cmd": cmd, "args": args}) + "\n")
    p.stdin.flush()
    while True:
        line = p.stdout.readline()
        if not line:
            sys.exit("melvo-headless ended early")
        msg = json.loads(line)
        if msg.get("id") == next_id:
            return msg.get("value")
def private_kib():
    try:
        with open(f"/proc/{p.pid}/smaps_rollup") as f:
            return sum(int(l.split()[1]) for l in f if l.startswith(("Private_Clean:", "Private_Dirty:")))
    except OSError:
        return None
call("set_mode", {"mode": "loop"})
call("set_queue", {"tracks": tracks, "startIndex": 0})
start = time.monotonic()
next_sample = start
with open(out, "w") as f:
    while time.monotonic() - start < minutes * 60:
        now = time.monotonic()
        if now >= next_sample:
            k = private_kib()
            if k is not None:
                f.write(f"{now - start:.0f} {k}\n")
                f.flush()
            next_sample += every
        call("get_snapshot", {})
        time.sleep(0.5)
p.stdin.close()
p.wait(timeout=60)
EOF

# gst-play-1.0 on the same three songs, once.
: >"$tmp/gst"
# shellcheck disable=SC2086  # the URLs are one word each
gst-play-1.0 --no-interactive -q --audiosink="$SINK" $URLS3 >/dev/null 2>&1 &
gst=$!
began=$(date +%s)
while kill -0 "$gst" 2>/dev/null; do
  k=$(private_kib "$gst")
  [ -n "$k" ] && echo "$(($(date +%s) - began)) $k" >>"$tmp/gst"
  sleep "$EVERY"
done
wait "$gst" 2>/dev/null || true

echo "long play: a looping queue of three ${SECS} s WAV songs from the fake service over loopback HTTP for ${MINUTES} min; sink: $SINK; private memory every ${EVERY} s"
awk -v secs="$SECS" -v gstfile="$tmp/gst" '
  BEGIN { while ((getline line < gstfile) > 0) { split(line, g, " "); if (g[2] > gpeak) gpeak = g[2] } }
  { n++; t[n] = $1; k[n] = $2; if ($2 > peak) peak = $2
    if ($1 >= secs) { m++; if (!lo || $2 < lo) lo = $2; if ($2 > hi) hi = $2; after_first = after_first ? after_first : $2 } }
  END {
    printf "melvo-headless: first %.1f MiB, last %.1f MiB, peak %.1f MiB (%d samples)\n", k[1] / 1024, k[n] / 1024, peak / 1024, n
    if (m) printf "after the first track: %.1f to %.1f MiB, a spread of %.1f %% (goal: within 10 %%)\n", lo / 1024, hi / 1024, (hi - lo) * 100 / lo
    if (gpeak) printf "gst-play-1.0 on the same songs: peak %.1f MiB; melvo-headless last / gst-play-1.0 peak: %.2f (goal: within 1.3)\n", gpeak / 1024, k[n] / gpeak
  }' "$tmp/melvo"
