# Shared by the bench scripts that set a player of ours beside gst-play-1.0 (source this file).
# Each run's figures are one line: wall seconds, CPU seconds, peak RSS in KiB.

# Mean wall, mean CPU and the largest peak RSS over the runs given as arguments.
summary() {
  printf '%s\n' "$@" | awk '{w+=$1; c+=$2; if ($3>m) m=$3} END {printf "%.2f %.3f %d\n", w/NR, c/NR, m}'
}

# print_comparison HEADLINE LABEL "OURS SUMMARY" "GST-PLAY SUMMARY"
print_comparison() {
  local headline=$1 label=$2 ow oc om tw tc tm
  read -r ow oc om <<<"$3"
  read -r tw tc tm <<<"$4"
  echo "$headline"
  printf '%-16s %8s %9s %14s\n' "" "wall s" "CPU s" "peak RSS MiB"
  printf '%-16s %8.2f %9.3f %14.1f\n' "$label" "$ow" "$oc" "$(awk -v k="$om" 'BEGIN{print k/1024}')"
  printf '%-16s %8.2f %9.3f %14.1f\n' "gst-play-1.0" "$tw" "$tc" "$(awk -v k="$tm" 'BEGIN{print k/1024}')"
  awk -v l="$label" -v oc="$oc" -v tc="$tc" -v om="$om" -v tm="$tm" 'BEGIN {
    printf "ratio %s/gst-play: CPU %.2f, peak RSS %.2f\n", l, (tc > 0 ? oc / tc : 0), (tm > 0 ? om / tm : 0) }'
}

# For the scripts that play the fake service's first song in melvo-headless beside gst-play-1.0:
# builds both sides, runs the calling script again inside a session bus of its own (without one
# GLib starts daemons that outlive the run), keeps GStreamer's registry and every other cache in a
# temporary home, and starts the bench service with songs of SECONDS sent at PACE times real time
# (0: at once), as WAV or, with BENCH_FORMAT=mp3, as 320 kbps MP3. Sets HOST, SERVICE, tmp, BASE,
# TRACK and URL (the first song), TRACKS3 (the first three as a JSON array), URLS3 (their URLs,
# space-separated) and STREAM (the format, in words).
#   start_player_bench BUILD SECONDS PACE "$@"
start_player_bench() {
  local build=$1 secs=$2 pace=$3
  shift 3
  command -v gst-play-1.0 >/dev/null || { echo "needs gst-play-1.0 (Debian: gstreamer1.0-plugins-base-apps)" >&2; exit 1; }
  command -v python3 >/dev/null || { echo "needs python3" >&2; exit 1; }
  cmake --build "$build" --target melvo-headless melvo_player_bench_service >/dev/null
  HOST=$(cd "$build" && pwd)/src/app/melvo-headless
  SERVICE=$(cd "$build" && pwd)/tests/integration/player/melvo_player_bench_service
  if [ -z "${MELVO_BENCH_INNER:-}" ] && [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null; then
    MELVO_BENCH_INNER=1 exec dbus-run-session -- "$0" "$@"
  fi
  tmp=$(mktemp -d)
  trap 'exec {srv_in}>&- 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT
  export HOME="$tmp/home" XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/run"
  mkdir -m 700 -p "$HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  mkfifo "$tmp/in"
  case ${BENCH_FORMAT:-wav} in
    wav) STREAM="WAV 22.05 kHz mono" ;;
    mp3) STREAM="MP3 320 kbps 44.1 kHz stereo" ;;
    *) echo "BENCH_FORMAT is wav or mp3" >&2; exit 2 ;;
  esac
  "$SERVICE" "$secs" "$pace" "${BENCH_FORMAT:-wav}" <"$tmp/in" >"$tmp/service" &
  exec {srv_in}>"$tmp/in"
  for _ in $(seq 200); do [ "$(wc -l <"$tmp/service")" -ge 5 ] && break; sleep 0.1; done
  BASE=$(sed -n 1p "$tmp/service")
  TRACK=$(sed -n 2p "$tmp/service")
  URL=$(sed -n 3p "$tmp/service")
  TRACKS3=$(sed -n 4p "$tmp/service")
  URLS3=$(sed -n 5p "$tmp/service")
  [ -n "$URL" ] || { echo "the fake service did not start" >&2; exit 1; }
  # Warm the plugin registry so neither side pays for the scan.
  gst-inspect-1.0 playbin >/dev/null 2>&1 || true
}
