# Shared by the bench scripts that run the real program (source this file): runs the calling script
# again in a desktop of its own (Xvfb, a private D-Bus session, a temporary HOME, XDG_RUNTIME_DIR
# and APPDATA), unless it already runs in one. Usage: in_own_desktop "$0" ARGS...
in_own_desktop() {
  [ -n "${MELVO_BENCH_INNER:-}" ] && return 0
  local scratch
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/melvo-bench-XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  mkdir -m 700 "$scratch/home" "$scratch/run" "$scratch/appdata"
  export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" APPDATA="$scratch/appdata"
  export MELVO_BENCH_INNER=1
  unset XDG_CACHE_HOME XDG_DATA_HOME XDG_CONFIG_HOME DBUS_SESSION_BUS_ADDRESS
  dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$@" \
    2> >(grep -v -E 'dbus-daemon|SpiRegistry' >&2)
  exit
}
