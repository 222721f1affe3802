#!/bin/sh
# Runs a test that needs a display on an Xvfb screen of its own (1920 x 1080, 24 bits, whatever
# display the caller may have), inside the caller's D-Bus session or one of its own, always with
# a temporary HOME and XDG_RUNTIME_DIR, so WebKit, Mesa and GLib leave nothing in the user's home
# and no daemon outlives the test.
set -eu
scratch=$(mktemp -d "${TMPDIR:-/tmp}/melvo-display-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/home" "$scratch/run"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run"
unset XDG_CACHE_HOME XDG_DATA_HOME XDG_CONFIG_HOME
if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  xvfb-run -a -s "-screen 0 1920x1080x24" "$@"
else
  dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$@"
fi
