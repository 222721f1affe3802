# Shared by the bench scripts that run the real program (source this file): runs the calling script
# again in a desktop of its own (Xvfb, a private D-Bus session, a temporary HOME, XDG_RUNTIME_DIR
# and APPDATA), unless it already runs in one. Usage: in_own_desktop "$0" ARGS...
in_own_desktop() {
  [ -n "${MELVO_BENCH_INNER:-}" ] && return 0
  local scratch
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/melvo-bench-XXXXXX")
  # Expanded now: the trap runs after this function's locals are gone.
  trap "rm -rf $(printf %q "$scratch")" EXIT
  mkdir -m 700 "$scratch/home" "$scratch/run" "$scratch/appdata"
  export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" APPDATA="$scratch/appdata"
  export MELVO_BENCH_INNER=1
  unset XDG_CACHE_HOME XDG_DATA_HOME XDG_CONFIG_HOME DBUS_SESSION_BUS_ADDRESS
  dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$@" \
    2> >(grep -v -E 'dbus-daemon|SpiRegistry' >&2)
  exit
}

# Starts tools/fake_service of the build folder $1 on a free loopback port and points the program at
# it (exports MELVO_SERVICE_OVERRIDE): the program talks to the service at every start (it registers
# its device), and a benchmark never reaches the real one. Sets FAKE_SERVICE_PID; the caller ends it.
start_fake_service() {
  local out
  out=$(mktemp)
  "$1/tools/fake_service/fake_service" --port 0 >"$out" &
  FAKE_SERVICE_PID=$!
  MELVO_SERVICE_OVERRIDE=""
  for _ in $(seq 100); do
    MELVO_SERVICE_OVERRIDE=$(head -n 1 "$out")
    [ -n "$MELVO_SERVICE_OVERRIDE" ] && break
    sleep 0.05
  done
  rm -f "$out"
  if [ -z "$MELVO_SERVICE_OVERRIDE" ]; then
    echo "the fake service did not start" >&2
    kill "$FAKE_SERVICE_PID" 2>/dev/null || true
    return 1
  fi
  export MELVO_SERVICE_OVERRIDE
}
