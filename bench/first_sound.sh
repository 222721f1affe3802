#!/usr/bin/env bash
# How soon the first sound comes: melvo-headless from `play_song` to the position first moving
# (the page's get_snapshot polled every 5 ms), against gst-play-1.0 from its start to its playbin
# reaching PLAYING, on the same stream from the fake service over loopback HTTP, paced at a few
# times real time as a real link would deliver it. Prints every run, the medians and their ratio.
# Figures only; nothing is asserted.
#
#   bench/first_sound.sh [build-dir]
#   BENCH_SECONDS=30 BENCH_PACE=5 BENCH_RUNS=5 BENCH_SINK="fakesink sync=true" BENCH_FORMAT=wav|mp3
set -euo pipefail
source "$(dirname "$0")/compare.sh"
cd "$(dirname "$0")/.."
BUILD=${1:-${BUILD_DIR:-build}}
SECS=${BENCH_SECONDS:-30}
PACE=${BENCH_PACE:-5}
RUNS=${BENCH_RUNS:-5}
SINK=${BENCH_SINK:-fakesink sync=true}

start_player_bench "$BUILD" "$SECS" "$PACE" "$@"

# Milliseconds from play_song to the position moving; the program is up and idle before.
first_sound_melvo() {
  local appdata="$tmp/appdata$1"
  mkdir -p "$appdata"
  APPDATA="$appdata" MELVO_AUDIO_SINK="$SINK" MELVO_SERVICE_OVERRIDE="$BASE" \
    PYTHONPATH="$PWD/bench" python3 - "$HOST" "$TRACK" <<'EOF'
import json, sys, time
from headless import Headless
host, track = sys.argv[1:3]
h = Headless([host])
send, answer = h.send, h.answer
answer(send("get_snapshot", {}))
time.sleep(0.5)  # the start-up task's own work is done
start = time.monotonic()
send("play_song", {"track": json.loads(track)})
first = None
deadline = start + 60
while time.monotonic() < deadline:
    s = answer(send("get_snapshot", {}))["value"]
    if s["is_playing"] and s["position_ms"] > 0:
        print(round((time.monotonic() - start) * 1000))
        break
    time.sleep(0.005)
else:
    sys.exit("no sound within 60 s")
h.quit(timeout=30)
EOF
}

# Milliseconds from gst-play-1.0's start to its playbin reaching PLAYING (GStreamer's own clock).
first_sound_gst() {
  GST_DEBUG=GST_STATES:4 GST_DEBUG_NO_COLOR=1 timeout 60 gst-play-1.0 --no-interactive -q \
    --audiosink="$SINK" "$URL" 2>"$tmp/gst$1" >/dev/null &
  local pid=$!
  for _ in $(seq 600); do
    grep -q '<playbin[0-9]*> completed state change to PLAYING' "$tmp/gst$1" && break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  grep -m1 '<playbin[0-9]*> completed state change to PLAYING' "$tmp/gst$1" |
    awk '{split($1, t, ":"); printf "%d\n", (t[1] * 3600 + t[2] * 60 + t[3]) * 1000}'
}

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

declare -a ours theirs
for run in $(seq "$RUNS"); do
  ours+=("$(first_sound_melvo "$run")")
  theirs+=("$(first_sound_gst "$run")")
done

echo "first sound; stream: $STREAM, ${SECS} s, sent at ${PACE}x real time from the fake service over loopback HTTP; sink: $SINK; runs: $RUNS"
printf '%-16s %s\n' "melvo-headless" "${ours[*]} ms"
printf '%-16s %s\n' "gst-play-1.0" "${theirs[*]} ms"
om=$(median "${ours[@]}")
tm=$(median "${theirs[@]}")
awk -v o="$om" -v t="$tm" 'BEGIN { printf "median: melvo-headless %d ms, gst-play-1.0 %d ms; ratio %.2f (goal: within 1.2)\n", o, t, (t > 0 ? o / t : 0) }'
