#!/usr/bin/env bash
# The popup tray menu: the time from a panel's ContextMenu call to the menu's window mapped on the
# X server (p50 and p99 over 50 openings), and the host's private memory before and after 200
# open-close cycles (a leak per menu would show there). Figures only.
#
#   bench/tray_menu.sh [build-dir]      BENCH_OPENS=50 BENCH_CYCLES=200
#
# Runs the real melvo in a desktop of its own: Xvfb, a private D-Bus session with the fake tray
# watcher, and a temporary HOME, XDG_RUNTIME_DIR and APPDATA; tools/fake_service stands for the
# music service.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(cd "${1:-${BUILD_DIR:-build}}" && pwd)
source bench/desktop.sh
[ -n "${MELVO_BENCH_INNER:-}" ] || cmake --build "$BUILD" --target melvo fake_sn_watcher fake_service melvo_tray_menu_bench >/dev/null
in_own_desktop "$0" "$BUILD"

start_fake_service "$BUILD"
"$BUILD/tests/support/fake_sn_watcher" >"$APPDATA/watcher.out" &
watcher=$!
"$BUILD/src/app/melvo" >/dev/null 2>&1 &
melvo=$!
trap 'kill $melvo $watcher $FAKE_SERVICE_PID 2>/dev/null || true' EXIT
for _ in $(seq 300); do grep -q '^registered ' "$APPDATA/watcher.out" && break; sleep 0.1; done
grep -q '^registered ' "$APPDATA/watcher.out" || { echo "tray_menu: the icon did not register" >&2; exit 1; }
sleep 3  # the page has loaded; the host is settled
"$BUILD/tests/support/melvo_tray_menu_bench" "$melvo" "${BENCH_OPENS:-50}" "${BENCH_CYCLES:-200}"
