#!/bin/sh
# Runs a desktop test (tray, hot-keys, the real program) in a desktop of its own: a private D-Bus
# session bus, an Xvfb screen (1920 x 1080, 24 bits), a temporary HOME and XDG_RUNTIME_DIR. The
# tray watcher's bus name and the X server's key grabs are one per desktop, so tests that run at
# the same time must not share one.
set -eu
scratch=$(mktemp -d "${TMPDIR:-/tmp}/melvo-desktop-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/home" "$scratch/run"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run"
unset XDG_CACHE_HOME XDG_DATA_HOME XDG_CONFIG_HOME DBUS_SESSION_BUS_ADDRESS
# -noreset: Xvfb would reset whenever its last client left (the window's WebKit processes end a
# moment after the program that started them), and a test connecting meanwhile would be refused.
dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" "$@"
