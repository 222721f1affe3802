#!/usr/bin/env bash
# The popup tray menu: the time from a panel's ContextMenu call to the menu's window mapped on the
# X server (p50 and p99 over 50 openings), and the host's private memory before and after 200
# open-close cycles (a leak per menu would show there). Figures only.
#
#   bench/tray_menu.sh [build-dir]      BENCH_OPENS=50 BENCH_CYCLES=200
#
# Runs the real melvo in a desktop of its own: Xvfb, a private D-Bus session with the fake tray
# watcher, and a temporary HOME, XDG_RUNTIME_DIR and APPDATA.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(cd "${1:-${BUILD_DIR:-build}}" && pwd)
if [ -z "${MELVO_BENCH_INNER:-}" ]; then
  cmake --build "$BUILD" --target melvo fake_sn_watcher melvo_tray_menu_bench >/dev/null
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/melvo-bench-XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  mkdir -m 700 "$scratch/home" "$scratch/run" "$scratch/appdata"
  export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" APPDATA="$scratch/appdata"
  export MELVO_BENCH_INNER=1
  unset XDG_CACHE_HOME XDG_DATA_HOME XDG_CONFIG_HOME DBUS_SESSION_BUS_ADDRESS
  dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$BUILD" \
    2> >(grep -v -E 'dbus-daemon|SpiRegistry' >&2)
  exit
fi

"$BUILD/tests/support/fake_sn_watcher" >"$APPDATA/watcher.out" &
watcher=$!
"$BUILD/src/app/melvo" >/dev/null 2>&1 &
melvo=$!
trap 'kill $melvo $watcher 2>/dev/null || true' EXIT
for _ in $(seq 300); do grep -q '^registered ' "$APPDATA/watcher.out" && break; sleep 0.1; done
grep -q '^registered ' "$APPDATA/watcher.out" || { echo "tray_menu: the icon did not register" >&2; exit 1; }
sleep 3  # the page has loaded; the host is settled
"$BUILD/tests/support/melvo_tray_menu_bench" "$melvo" "${BENCH_OPENS:-50}" "${BENCH_CYCLES:-200}"
