#!/usr/bin/env bash
# The desktop program's memory in its three states: the window open and idle, the window
# minimised (web view asleep) and 5 s after the window was closed to the tray (web view, WebKit's
# web and network processes gone). For the host and for each WebKit process: RSS, PSS, private
# (clean + dirty) and anonymous memory from /proc/PID/smaps_rollup, in MiB.
#
# RSS counts every shared library page the process maps (GTK and WebKit alone are about 120 MiB of
# file-backed pages that every WebKitGTK program shares); PSS and private memory are the figures
# to judge by.
#
# Usage: bench/memory_window.sh [path/to/melvo]   (default: build/src/app/melvo)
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
  for _ in $(seq 50); do
    wm_running && break
    sleep 0.1
  done
fi
have_wm=no
wm_running && have_wm=yes

# A tray for the window to sleep in (without one a close only minimises it).
watcher=$(dirname "$melvo")/../../tests/support/fake_sn_watcher
watcher_pid=""
if [ -x "$watcher" ]; then
  "$watcher" >/dev/null &
  watcher_pid=$!
  sleep 0.5
fi

# The program with its test hooks on standard input and output.
coproc MELVO { MELVO_TEST_HOOKS=1 exec "$melvo" 2>/dev/null; }
host_pid=$MELVO_PID
cleanup() {
  kill "$host_pid" 2>/dev/null || true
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

children() {
  local pid
  for pid in $(ps -o pid= --ppid "$host_pid"); do
    case $(cat "/proc/$pid/comm" 2>/dev/null) in
      WebKitWebProces*) echo "web $pid" ;;
      WebKitNetworkPr*) echo "network $pid" ;;
    esac
  done
}

row() {  # name pid; prints the row and adds the PSS to total_pss_kb
  local line
  line=$(awk -v name="$1" '
    /^Rss:/ {rss=$2} /^Pss:/ {pss=$2} /^Anonymous:/ {anon=$2}
    /^Private_Clean:/ {pc=$2} /^Private_Dirty:/ {pd=$2}
    END {
      printf "%d|  %-8s %9.1f %9.1f %9.1f %9.1f", pss, name,
             rss / 1024, pss / 1024, (pc + pd) / 1024, anon / 1024
    }
  ' "/proc/$2/smaps_rollup")
  total_pss_kb=$((total_pss_kb + ${line%%|*}))
  echo "${line#*|}"
}

report() {  # title
  local name pid
  total_pss_kb=0
  echo "$1"
  printf '  %-8s %9s %9s %9s %9s\n' process "RSS MiB" "PSS MiB" "priv MiB" "anon MiB"
  row host "$host_pid"
  while read -r name pid; do
    [ -n "$name" ] && row "$name" "$pid"
  done < <(children)
  local left
  left=$(children | awk '{print $1}' | tr '\n' ' ')
  awk -v kb="$total_pss_kb" 'BEGIN {printf "  total PSS %.1f MiB; WebKit processes: ", kb / 1024}'
  echo "${left:-none}"
}

read_until '"event":"page-loaded"' 60 >/dev/null
sleep 5
report "window open, idle 5 s"

if [ "$have_wm" = yes ]; then
  hook minimize
  sleep 5
  report "window minimised, 5 s"
  hook restore
  sleep 2
else
  echo "window minimised: not measured (no window manager to minimise the window)"
fi

hook close  # answered once the window and its web view are destroyed
sleep 5
report "closed to the tray, 5 s"

hook quit
wait "$host_pid" 2>/dev/null || true
