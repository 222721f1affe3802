#!/usr/bin/env bash
# Memory over a long play: melvo-headless plays a looping queue of three songs of the fake service
# (60 s each by default) for 20 minutes, sampled every 10 s from /proc/<pid>/smaps_rollup: private
# memory (Private_Clean + Private_Dirty) and anonymous memory (what the program allocates itself;
# private memory also counts library pages that no other process maps at that moment, so it moves
# with whatever else runs on the machine). Then gst-play-1.0 plays the same three songs once,
# sampled the same way. Prints both measures: melvo-headless's first, last and peak, the spread
# of each later track's level (its highest sample) and the highest against the first track's, gst-play-1.0's peak, and the ratio. Figures
# only; nothing is asserted.
#
#   bench/memory_long_play.sh [build-dir]
#   BENCH_MINUTES=20 BENCH_SECONDS=60 BENCH_EVERY=10 BENCH_SINK="fakesink sync=true"
#   BENCH_FORMAT=wav|mp3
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
  awk '/^Private_(Clean|Dirty):/ {k += $2} /^Anonymous:/ {a += $2} END {if (NR) print k, a}' \
    "/proc/$1/smaps_rollup" 2>/dev/null
}

# melvo-headless, driven as the page would: set_mode loop, set_queue, then get_snapshot every 500 ms;
# the samples go to $tmp/melvo, one "seconds private-KiB anonymous-KiB" line each.
appdata="$tmp/appdata"
mkdir -p "$appdata"
APPDATA="$appdata" MELVO_AUDIO_SINK="$SINK" MELVO_SERVICE_OVERRIDE="$BASE" \
  PYTHONPATH="$PWD/bench" python3 - "$HOST" "$TRACKS3" "$MINUTES" "$EVERY" "$tmp/melvo" <<'EOF'
import json, sys, time
from headless import Headless
host, tracks, minutes, every, out = sys.argv[1], json.loads(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
h = Headless([host])
call = h.call
def private_kib():
    try:
        with open(f"/proc/{h.process.pid}/smaps_rollup") as f:
            lines = f.readlines()
        priv = sum(int(l.split()[1]) for l in lines if l.startswith(("Private_Clean:", "Private_Dirty:")))
        anon = sum(int(l.split()[1]) for l in lines if l.startswith("Anonymous:"))
        return f"{priv} {anon}"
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
h.quit()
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

echo "long play: a looping queue of three ${SECS} s songs ($STREAM) from the fake service over loopback HTTP for ${MINUTES} min; sink: $SINK; memory every ${EVERY} s"
echo "private = Private_Clean + Private_Dirty (moves with how many other processes map the same libraries);"
echo "anonymous = heap, arenas and stacks (what the program itself allocates)"
# Column 2 is private, column 3 anonymous (KiB).
summary() {
  awk -v secs="$SECS" -v col="$1" -v what="$2" -v gstfile="$tmp/gst" '
    BEGIN { while ((getline line < gstfile) > 0) { split(line, g, " "); if (g[col] > gpeak) gpeak = g[col] } }
    { n++; k[n] = $col; if ($col > peak) peak = $col
      # The level of a track is its highest sample: between two pipelines memory dips for a moment.
      t = int($1 / secs); if (t > 0 && $col > level[t]) level[t] = $col; if (t > last) last = t
      if (t == 0 && $col > first_level) first_level = $col }
    END {
      printf "%s: melvo-headless first %.1f MiB, last %.1f MiB, peak %.1f MiB (%d samples)\n", what, k[1] / 1024, k[n] / 1024, peak / 1024, n
      for (t = 1; t <= last; t++) if (t in level) { m++; if (!lo || level[t] < lo) lo = level[t]; if (level[t] > hi) hi = level[t] }
      if (m) printf "%s per track after the first (%d tracks): %.1f to %.1f MiB, a spread of %.1f %%; the highest against the first track (%.1f MiB): %+.1f %% (goal: within 10 %%)\n", what, m, lo / 1024, hi / 1024, (hi - lo) * 100 / lo, first_level / 1024, (hi - first_level) * 100 / first_level
      if (gpeak) printf "%s: gst-play-1.0 on the same songs peak %.1f MiB; melvo-headless last / gst-play-1.0 peak: %.2f (goal: within 1.3)\n", what, gpeak / 1024, k[n] / gpeak
    }' "$tmp/melvo"
}
summary 2 private
summary 3 anonymous
