#!/usr/bin/env bash
# Plays the same stream (a generated 30 s tone over loopback HTTP) with Melvo's audio engine and
# with gst-play-1.0 into the same sink, and prints the CPU time and peak RSS of both and their
# ratio. Figures only; nothing is asserted.
#
#   bench/engine_vs_gst_play.sh [build-dir]
#   BENCH_SECONDS=30 BENCH_FORMAT=mp3|wav BENCH_SINK="fakesink sync=true" BENCH_RUNS=1
set -euo pipefail
source "$(dirname "$0")/compare.sh"
cd "$(dirname "$0")/.."
BUILD=${1:-${BUILD_DIR:-build}}
SECS=${BENCH_SECONDS:-30}
FORMAT=${BENCH_FORMAT:-mp3}
SINK=${BENCH_SINK:-fakesink sync=true}
RUNS=${BENCH_RUNS:-1}

command -v gst-play-1.0 >/dev/null || { echo "needs gst-play-1.0 (Debian: gstreamer1.0-plugins-base-apps)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian: time)" >&2; exit 1; }
cmake --build "$BUILD" --target melvo_engine_bench >/dev/null
BENCH="$BUILD/tests/support/melvo_engine_bench"

tmp=$(mktemp -d)
trap 'exec {srv_in}>&- 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT
# Keep GStreamer's registry cache out of the user's home.
export HOME="$tmp" XDG_CACHE_HOME="$tmp/cache"

mkfifo "$tmp/in"
"$BENCH" serve "$FORMAT" "$SECS" <"$tmp/in" >"$tmp/url" &
exec {srv_in}>"$tmp/in"
for _ in $(seq 200); do [ -s "$tmp/url" ] && break; sleep 0.1; done
URL=$(head -n1 "$tmp/url")
[ -n "$URL" ] || { echo "the stream server did not start" >&2; exit 1; }

# wall seconds, user+system CPU seconds, peak RSS in KiB
measure() {
  /usr/bin/time -f "%e %U %S %M" -o "$tmp/time" "$@" >/dev/null 2>"$tmp/err" || {
    echo "failed: $*" >&2; cat "$tmp/err" >&2; exit 1; }
  awk '{printf "%s %.3f %s\n", $1, $2 + $3, $4}' "$tmp/time"
}

# Warm the plugin registry so neither side pays for the scan.
gst-inspect-1.0 playbin >/dev/null 2>&1 || true

declare -a ours theirs
for run in $(seq "$RUNS"); do
  ours+=("$(MELVO_AUDIO_SINK="$SINK" measure "$BENCH" play "$URL")")
  theirs+=("$(measure gst-play-1.0 --no-interactive -q --audiosink="$SINK" "$URL")")
done

print_comparison "stream: $FORMAT, ${SECS} s, loopback HTTP; sink: $SINK; runs: $RUNS" "melvo engine" \
  "$(summary "${ours[@]}")" "$(summary "${theirs[@]}")"
