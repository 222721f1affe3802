#!/usr/bin/env bash
# The desktop program's memory in its states, each against its goal: the window open and idle,
# the window minimised (web view asleep), the window open while a song plays, and 5 s after the
# window was closed to the tray (web view, WebKit's web and network processes gone). For the host
# and its window's process (melvo-window: the window and WebKit's UI side) and for each WebKit
# process: RSS, PSS, private (clean + dirty) and anonymous memory from
# /proc/PID/smaps_rollup, in MiB, and the thread count. bench/tray_footprint.sh follows the host
# in the tray for minutes, next to gst-play-1.0.
#
# RSS counts every shared library page the process maps (GTK and WebKit alone are about 120 MiB of
# file-backed pages that every WebKitGTK program shares); PSS and private memory are the figures
# to judge by. Private memory counts a library's clean pages only while no other process maps
# them, so another WebKit program running meanwhile lowers it; anonymous memory does not move so.
#
# Goals: window idle, host + window + web + network private <= 150 MiB; minimised, the web process gives
# memory back (its anonymous memory at least 1 MiB below idle), measured once the window says its
# web process has done so (it waits a few seconds after the minimise). After the idle and minimised rows,
# every view is shown once (the rail's five and the settings) and measured against the idle row.
#
# Usage: bench/memory_window.sh [path/to/melvo]   (default: build/src/app/melvo)
#   BUILD_DIR   where the fake service and tray watcher are built (default: the program's build)
# Runs under its own Xvfb and D-Bus session when no display is given, with a temporary HOME,
# XDG_RUNTIME_DIR and APPDATA. Minimising needs a window manager: openbox is started when it is
# installed and no other one runs; without one the minimised row says so.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
melvo=${1:-$here/build/src/app/melvo}
if [ ! -x "$melvo" ]; then
  echo "memory_window: no program at $melvo (build the melvo target first)" >&2
  exit 1
fi
melvo=$(cd "$(dirname "$melvo")" && pwd)/$(basename "$melvo")
build=${BUILD_DIR:-$(cd "$(dirname "$melvo")/../.." && pwd)}
service=$build/tests/integration/player/melvo_player_bench_service
for need in "$service" "$(command -v python3)"; do
  if [ ! -x "$need" ]; then
    echo "memory_window: needs the fake service ($service) and python3" >&2
    exit 1
  fi
done

if [ -z "${MELVO_BENCH_INNER:-}" ]; then
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/melvo-bench-XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  mkdir -m 700 "$scratch/home" "$scratch/run" "$scratch/appdata"
  export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" APPDATA="$scratch/appdata"
  export MELVO_BENCH_INNER=1
  unset XDG_CACHE_HOME XDG_DATA_HOME XDG_CONFIG_HOME
  if [ -n "${DISPLAY:-}" ] && [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    "$0" "$melvo"
  else
    dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$melvo" \
      2> >(grep -v -E 'dbus-daemon|SpiRegistry' >&2)
  fi
  exit
fi

wm_pid=""
wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
if command -v openbox >/dev/null && ! wm_running; then
  openbox --sm-disable >/dev/null 2>&1 &
  wm_pid=$!
  for _ in $(seq 150); do  # a loaded machine can take seconds
    wm_running && break
    sleep 0.1
  done
fi
have_wm=no
wm_running && have_wm=yes

# A tray for the window to sleep in (without one a close only minimises it).
watcher=$build/tests/support/fake_sn_watcher
watcher_pid=""
if [ -x "$watcher" ]; then
  "$watcher" >/dev/null &
  watcher_pid=$!
  sleep 0.5
fi

# A song from the fake service on 127.0.0.1.
# It serves until its standard input closes: a pipe that this script holds until it ends.
service_dir=$(mktemp -d)
mkfifo "$service_dir/in"
"$service" 600 <"$service_dir/in" >"$service_dir/out" &
service_pid=$!
exec {service_in}>"$service_dir/in"
for _ in $(seq 200); do
  [ "$(wc -l <"$service_dir/out")" -ge 3 ] && break
  sleep 0.1
done
{ read -r base; read -r track; read -r url; } <"$service_dir/out"
[ -n "$url" ] || { echo "memory_window: the fake service did not start" >&2; exit 1; }

# The program with its test hooks on standard input and output.
coproc MELVO {
  exec {service_in}>&-  # the service ends when this script closes its input, not later
  MELVO_TEST_HOOKS=1 MELVO_SERVICE_OVERRIDE=$base MELVO_AUDIO_SINK="fakesink sync=true" \
    exec "$melvo" 2>/dev/null
}
host_pid=$MELVO_PID
cleanup() {
  kill "$host_pid" 2>/dev/null || true
  exec {service_in}>&- 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  rm -rf "$service_dir"
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
  [ -n "$watcher_pid" ] && kill "$watcher_pid" 2>/dev/null || true
}
trap cleanup EXIT

next_id=0
# Reads lines until one matches the extended regex $1 (at most $2 seconds).
read_until() {
  local pattern=$1 deadline=$((SECONDS + $2)) line
  while ((SECONDS < deadline)); do
    if IFS= read -r -t 1 line <&"${MELVO[0]}"; then
      [[ $line =~ $pattern ]] && { printf '%s\n' "$line"; return 0; }
    fi
  done
  echo "memory_window: timed out waiting for $pattern" >&2
  return 1
}
hook() {
  next_id=$((next_id + 1))
  printf '{"id":%d,"op":"%s"%s}\n' "$next_id" "$1" "${2:+,$2}" >&"${MELVO[1]}"
  read_until "\"id\":$next_id[,}]" 20 >/dev/null
}
# Runs page script through the hooks.
page() {
  hook eval "\"script\":$(python3 -c 'import json, sys; print(json.dumps(sys.argv[1]))' "$1")"
}

# The window's process (the window and WebKit's UI side), and WebKit's processes below it.
children() {
  local pid sub
  for pid in $(ps -o pid= --ppid "$host_pid"); do
    case $(cat "/proc/$pid/comm" 2>/dev/null) in
      melvo-window) echo "window $pid"
        for sub in $(ps -o pid= --ppid "$pid"); do
          case $(cat "/proc/$sub/comm" 2>/dev/null) in
            WebKitWebProces*) echo "web $sub" ;;
            WebKitNetworkPr*) echo "network $sub" ;;
          esac
        done ;;
    esac
  done
}

row() {  # name pid; prints the row, adds to the total_*_kb figures, sets anon_kb
  local line threads
  threads=$(ls "/proc/$2/task" | wc -l)
  line=$(awk -v name="$1" -v threads="$threads" '
    /^Rss:/ {rss=$2} /^Pss:/ {pss=$2} /^Anonymous:/ {anon=$2}
    /^Private_Clean:/ {pc=$2} /^Private_Dirty:/ {pd=$2}
    END {
      printf "%d %d %d|  %-8s %9.1f %9.1f %9.1f %9.1f %8d", pss, pc + pd, anon, name,
             rss / 1024, pss / 1024, (pc + pd) / 1024, anon / 1024, threads
    }
  ' "/proc/$2/smaps_rollup")
  local figures=${line%%|*}
  read -r pss_kb priv_kb anon_kb <<<"$figures"
  total_pss_kb=$((total_pss_kb + pss_kb))
  total_priv_kb=$((total_priv_kb + priv_kb))
  total_anon_kb=$((total_anon_kb + anon_kb))
  echo "${line#*|}"
}
mib() { awk -v kb="$1" 'BEGIN {printf "%.1f", kb / 1024}'; }

header() {
  echo "$1"
  printf '  %-8s %9s %9s %9s %9s %8s\n' process "RSS MiB" "PSS MiB" "priv MiB" "anon MiB" threads
}

report() {  # title; the rows of the host and its WebKit processes, with the totals
  local name pid
  total_pss_kb=0
  total_priv_kb=0
  total_anon_kb=0
  header "$1"
  row host "$host_pid" >"$scratch_rows"
  while read -r name pid; do
    [ -n "$name" ] || continue
    row "$name" "$pid" >>"$scratch_rows"
    [ "$name" = web ] && web_anon_kb=$anon_kb
  done < <(children)
  cat "$scratch_rows"
  local left
  left=$(children | awk '{print $1}' | tr '\n' ' ')
  echo "  total private $(mib "$total_priv_kb") MiB, PSS $(mib "$total_pss_kb") MiB;" \
    "window and WebKit processes: ${left:-none}"
}
scratch_rows=$(mktemp)
trap 'cleanup; rm -f "$scratch_rows"' EXIT

read_until '"event":"page-loaded"' 60 >/dev/null
sleep 5
# Rows are printed from a file so that the sums survive the pipe; report runs in this shell.
report "window open, idle 5 s"
idle_web_anon_kb=$web_anon_kb
idle_priv_kb=$total_priv_kb idle_pss_kb=$total_pss_kb idle_anon_kb=$total_anon_kb
awk -v kb="$total_priv_kb" 'BEGIN {
  printf "  goal: host + window + web + network private <= 150 MiB: %.1f MiB, %s\n", kb / 1024,
         kb / 1024 <= 150 ? "met" : "not met" }'

if [ "$have_wm" = yes ]; then
  hook minimize
  # A few seconds after the minimise the window asks its web process to give memory back.
  if released=$(read_until '"event":"web-memory-released"' 20); then
    python3 -c 'import json, sys; e = json.loads(sys.argv[1])
print("  the web process gave back %.1f MiB anonymous (%.1f -> %.1f) in %d ms%s" % (
    (e["before_kib"] - e["after_kib"]) / 1024, e["before_kib"] / 1024, e["after_kib"] / 1024,
    e["took_ms"], "" if e["webkit"] else ", C heap only"))
print("  the window process gave back %.1f MiB anonymous (%.1f -> %.1f)" % (
    (e["window_before_kib"] - e["window_after_kib"]) / 1024, e["window_before_kib"] / 1024,
    e["window_after_kib"] / 1024))' "$released"
  fi
  sleep 2
  report "window minimised, 2 s after its release"
  awk -v kb="$web_anon_kb" -v idle="$idle_web_anon_kb" -v a="$total_anon_kb" \
      -v ia="$idle_anon_kb" 'BEGIN {
    printf "  goal: the web process gives memory back: anonymous %+.1f MiB against idle, %s\n",
           (kb - idle) / 1024, kb <= idle - 1024 ? "met" : "not met"
    printf "  all processes: anonymous %+.1f MiB against idle (%.1f -> %.1f)\n", (a - ia) / 1024,
           ia / 1024, a / 1024 }'
  hook restore
  sleep 2
  report "window restored, 2 s"
  awk -v kb="$web_anon_kb" -v idle="$idle_web_anon_kb" -v a="$total_anon_kb" \
      -v ia="$idle_anon_kb" 'BEGIN {
    printf "  after the restore: anonymous %+.1f MiB against idle in the web process, %+.1f MiB",
           (kb - idle) / 1024, (a - ia) / 1024
    printf " in all processes\n" }'
else
  echo "window minimised: not measured (no window manager to minimise the window)"
fi

# Every view shown once, as a user walks the rail and opens the settings: each view keeps what
# it loaded, so this is the page at its fullest before anything plays.
for opener in '.navigation-rail [data-tab="discover"]' '.navigation-rail [data-tab="daily"]' \
    '.navigation-rail [data-tab="rankings"]' '.navigation-rail [data-tab="library"]' \
    '.navigation-rail [data-tab="history"]' 'button[title="应用设置"]'; do
  page "document.querySelector('$opener').click()
        for (let i = 0; i < 150; i++) {
          const view = [...document.querySelectorAll('.page-content > [data-tab]')]
            .find((v) => getComputedStyle(v).display !== 'none')
          const text = view ? view.innerText.trim() : ''
          if (text !== '' && !text.includes('正在')) return
          await new Promise((r) => setTimeout(r, 100))
        }"
done
sleep 5
report "every view shown, 5 s"
# Anonymous memory is the steadiest of the three: private and PSS also move with what other
# programs map of the same libraries meanwhile.
awk -v p="$total_priv_kb" -v s="$total_pss_kb" -v a="$total_anon_kb" -v ip="$idle_priv_kb" \
    -v is="$idle_pss_kb" -v ia="$idle_anon_kb" 'BEGIN {
  printf "  against the idle window (all processes): anonymous %+.1f MiB (%.1f -> %.1f),",
         (a - ia) / 1024, ia / 1024, a / 1024
  printf " private %+.1f MiB, PSS %+.1f MiB\n", (p - ip) / 1024, (s - is) / 1024 }'

page "return await window.__MELVO_HOST__.invoke('set_queue', {tracks: [$track], startIndex: 0})"
sleep 5
report "window open, playing 5 s"

hook close  # answered once the window and its web view are destroyed
sleep 5
report "closed to the tray, playing, 5 s"

hook quit
wait "$host_pid" 2>/dev/null || true