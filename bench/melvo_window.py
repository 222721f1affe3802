"""Shared by the Python benchmarks that drive the desktop program: a display of their own and the
program with its test hooks (MELVO_TEST_HOOKS=1: one JSON request a line on standard input, answers
and events on standard output; see src/platform/shell/desktop/desktop_shell.h)."""
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_MELVO = os.path.join(HERE, "..", "build", "src", "app", "melvo")


def program_path(argv_value, name):
    melvo = os.path.abspath(argv_value or DEFAULT_MELVO)
    if not os.access(melvo, os.X_OK):
        sys.exit(f"{name}: no program at {melvo} (build the melvo target first)")
    return melvo


def run_on_own_display(script, args, window_manager=False):
    """Runs `script` again under Xvfb and a D-Bus session of its own, with a temporary HOME,
    XDG_RUNTIME_DIR and APPDATA, unless it already is; returns only in the inner run."""
    if os.environ.get("MELVO_BENCH_INNER"):
        return
    scratch = tempfile.mkdtemp(prefix="melvo-bench-")
    try:
        env = dict(os.environ, MELVO_BENCH_INNER="1", HOME=f"{scratch}/home",
                   XDG_RUNTIME_DIR=f"{scratch}/run", APPDATA=f"{scratch}/appdata")
        for key in ("XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "DISPLAY"):
            env.pop(key, None)
        for d in ("home", "run", "appdata"):
            os.mkdir(f"{scratch}/{d}", 0o700)
        inner = [sys.executable, os.path.abspath(script)] + list(args)
        if window_manager:
            inner = ["sh", "-c", 'openbox --sm-disable >/dev/null 2>&1 & sleep 0.5; "$@"; s=$?; '
                     'kill $! 2>/dev/null; exit $s', "_"] + inner
        cmd = ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24"] + inner
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            cmd = ["dbus-run-session", "--"] + cmd
        sys.exit(subprocess.run(cmd, env=env, stderr=subprocess.DEVNULL).returncode)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


class Program:
    """The desktop program with its test hooks."""

    def __init__(self, melvo, env=None):
        self.started = time.time()
        self.process = subprocess.Popen(
            [melvo], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True, bufsize=1, env=dict(os.environ, MELVO_TEST_HOOKS="1", **(env or {})))
        self.pid = self.process.pid
        self.lines = queue.Queue()
        self.events = []
        self.next_id = 0
        threading.Thread(target=lambda: [self.lines.put(l) for l in self.process.stdout],
                         daemon=True).start()

    def _read(self, timeout):
        try:
            msg = json.loads(self.lines.get(timeout=timeout))
        except (queue.Empty, ValueError):
            return None
        if "event" in msg:
            self.events.append(msg)
        return msg

    def wait_event(self, name, timeout=60):
        end = time.time() + timeout
        while time.time() < end:
            for e in self.events:
                if e["event"] == name:
                    self.events.remove(e)
                    return e
            self._read(0.5)
        return None

    def hook(self, op, timeout=20, **args):
        """The hook's value, or None when it failed or did not answer."""
        self.next_id += 1
        self.process.stdin.write(json.dumps(dict(id=self.next_id, op=op, **args)) + "\n")
        end = time.time() + timeout
        while time.time() < end:
            msg = self._read(0.5)
            if msg and msg.get("id") == self.next_id:
                return msg.get("value") if msg.get("ok") else None
        return None

    def eval(self, script):
        return self.hook("eval", script=script)

    def quit(self):
        self.hook("quit")
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
