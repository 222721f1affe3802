#!/usr/bin/env bash
# How soon the first sound comes: melvo-headless from `play_song` to the position first moving
# (the page's get_snapshot polled every 5 ms), against gst-play-1.0 from its start to its playbin
# reaching PLAYING, on the same stream from the fake service over loopback HTTP, paced at a few
# times real time as a real link would deliver it. Prints every run, the medians and their ratio.
# Figures only; nothing is asserted.
#
#   bench/first_sound.sh [build-dir]
#   BENCH_SECONDS=30 BENCH_PACE=5 BENCH_RUNS=5 BENCH_SINK="fakesink sync=true"
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-${BUILD_DIR:-build}}
SECS=${BENCH_SECONDS:-30}
PACE=${BENCH_PACE:-5}
RUNS=${BENCH_RUNS:-5}
SINK=${BENCH_SINK:-fakesink sync=true}

command -v gst-play-1.0 >/dev/null || { echo "needs gst-play-1.0 (Debian: gstreamer1.0-plugins-base-apps)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "needs python3" >&2; exit 1; }
cmake --build "$BUILD" --target melvo-headless melvo_player_bench_service >/dev/null
HOST=$(cd "$BUILD" && pwd)/src/app/melvo-headless
SERVICE=$(cd "$BUILD" && pwd)/tests/integration/player/melvo_player_bench_service

# Without a session bus GLib would start daemons that outlive the run.
if [ -z "${MELVO_BENCH_INNER:-}" ] && [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null; then
  MELVO_BENCH_INNER=1 exec dbus-run-session -- "$0" "$@"
fi

tmp=$(mktemp -d)
trap 'exec {srv_in}>&- 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/run"
mkdir -m 700 -p "$HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"

mkfifo "$tmp/in"
"$SERVICE" "$SECS" "$PACE" <"$tmp/in" >"$tmp/service" &
exec {srv_in}>"$tmp/in"
for _ in $(seq 200); do [ "$(wc -l <"$tmp/service")" -ge 3 ] && break; sleep 0.1; done
BASE=$(sed -n 1p "$tmp/service")
TRACK=$(sed -n 2p "$tmp/service")
URL=$(sed -n 3p "$tmp/service")
[ -n "$URL" ] || { echo "the fake service did not start" >&2; exit 1; }

# Warm the plugin registry so neither side pays for the scan.
gst-inspect-1.0 playbin >/dev/null 2>&1 || true

# Milliseconds from play_song to the position moving; the program is up and idle before.
first_sound_melvo() {
  local appdata="$tmp/appdata$1"
  mkdir -p "$appdata"
  APPDATA="$appdata" MELVO_AUDIO_SINK="$SINK" MELVO_SERVICE_OVERRIDE="$BASE" \
    python3 - "$HOST" "$TRACK" <<'EOF'
import json, subprocess, sys, time
host, track = sys.argv[1:3]
p = subprocess.Popen([host], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     stderr=subprocess.DEVNULL, text=True)
next_id = 0
def send(cmd, args):
    global next_id
    next_id += 1
    p.stdin.write(json.dumps({"id": next_id, "cmd": cmd, "args": args}) + "\n")
    p.stdin.flush()
    return next_id
def answer(want):
    while True:
        line = p.stdout.readline()
        if not line:
            sys.exit("melvo-headless ended early")
        msg = json.loads(line)
        if msg.get("id") == want:
            return msg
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
p.stdin.close()
p.wait(timeout=30)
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

echo "first sound; stream: WAV 22.05 kHz mono, ${SECS} s, sent at ${PACE}x real time from the fake service over loopback HTTP; sink: $SINK; runs: $RUNS"
printf '%-16s %s\n' "melvo-headless" "${ours[*]} ms"
printf '%-16s %s\n' "gst-play-1.0" "${theirs[*]} ms"
om=$(median "${ours[@]}")
tm=$(median "${theirs[@]}")
awk -v o="$om" -v t="$tm" 'BEGIN { printf "median: melvo-headless %d ms, gst-play-1.0 %d ms; ratio %.2f (goal: within 1.2)\n", o, t, (t > 0 ? o / t : 0) }'
