#!/usr/bin/env bash
# The whole player against a plain GStreamer player on the same stream: melvo-headless plays a
# 60 s song from the fake service (set_queue, then get_snapshot every 500 ms as the page does,
# until the queue's end is logged), and gst-play-1.0 plays the same audio URL into the same sink.
# Prints the wall time, CPU time (user + system) and peak RSS of both and their ratio. Figures
# only; nothing is asserted.
#
#   bench/player_vs_gst_play.sh [build-dir]
#   BENCH_SECONDS=60 BENCH_SINK="fakesink sync=true" BENCH_RUNS=1 BENCH_FORMAT=wav|mp3
#
# melvo-headless's peak RSS counts every library page it touches: GStreamer, libcurl, OpenSSL,
# SQLite, and the GTK and WebKitGTK libraries it links for the window host (mapped and relocated,
# though no window is made), so an idle melvo-headless already starts well above gst-play-1.0.
set -euo pipefail
source "$(dirname "$0")/compare.sh"
cd "$(dirname "$0")/.."
BUILD=${1:-${BUILD_DIR:-build}}
SECS=${BENCH_SECONDS:-60}
SINK=${BENCH_SINK:-fakesink sync=true}
RUNS=${BENCH_RUNS:-1}

[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian: time)" >&2; exit 1; }
start_player_bench "$BUILD" "$SECS" 0 "$@"

# wall seconds, user+system CPU seconds, peak RSS in KiB
figures() { awk '{printf "%s %.3f %s\n", $1, $2 + $3, $4}' "$1"; }

play_melvo() {
  local run=$1 appdata="$tmp/appdata$1"
  mkdir -p "$appdata"
  APPDATA="$appdata" MELVO_AUDIO_SINK="$SINK" MELVO_SERVICE_OVERRIDE="$BASE" \
    PYTHONPATH="$PWD/bench" python3 - "$HOST" "$tmp/time$run" "$appdata/Melvo/logs/melvo.log" "$TRACK" "$SECS" <<'EOF'
import json, sys, time
from headless import Headless
host, timefile, log, track, secs = sys.argv[1:6]
h = Headless(["/usr/bin/time", "-f", "%e %U %S %M", "-o", timefile, host])
call = h.call
def ended():
    try:
        with open(log, encoding="utf-8") as f:
            return "顺序播放队列已到达末尾" in f.read()
    except OSError:
        return False
call("set_mode", {"mode": "sequence"})
call("set_queue", {"tracks": [json.loads(track)], "startIndex": 0})
deadline = time.monotonic() + float(secs) * 3 + 30
while not ended():
    if time.monotonic() > deadline:
        sys.exit("the song did not end in time")
    call("get_snapshot", {})
    time.sleep(0.5)
sys.exit(h.quit(timeout=30))
EOF
  figures "$tmp/time$run"
}

play_gst() {
  /usr/bin/time -f "%e %U %S %M" -o "$tmp/gst$1" \
    gst-play-1.0 --no-interactive -q --audiosink="$SINK" "$URL" >/dev/null 2>"$tmp/err" || {
    echo "gst-play-1.0 failed" >&2; cat "$tmp/err" >&2; exit 1; }
  figures "$tmp/gst$1"
}

declare -a ours theirs
for run in $(seq "$RUNS"); do
  ours+=("$(play_melvo "$run")")
  theirs+=("$(play_gst "$run")")
done

print_comparison "stream: $STREAM, ${SECS} s, from the fake service over loopback HTTP; sink: $SINK; runs: $RUNS" "melvo-headless" \
  "$(summary "${ours[@]}")" "$(summary "${theirs[@]}")"
