#!/usr/bin/env python3
"""get_snapshot round trips through melvo-headless while a track plays: prints p50 and p99.

Usage: bench/snapshot_latency.py [BUILD_DIR] [CALLS]
Starts tools/fake_service for the stream and melvo-headless with its audio into a fake sink, in a
temporary data folder, and times CALLS sequential get_snapshot calls (default 1000).
"""
import json, os, subprocess, sys, tempfile, time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
calls = int(sys.argv[2]) if len(sys.argv) > 2 else 1000

fake = subprocess.Popen([os.path.join(build, "tools/fake_service/fake_service"), "--port", "0"],
                        stdout=subprocess.PIPE, text=True)
base = fake.stdout.readline().strip()
tmp = tempfile.mkdtemp(prefix="melvo-bench-")
runtime = os.path.join(tmp, "runtime")
os.mkdir(runtime, 0o700)
env = dict(os.environ, APPDATA=tmp, XDG_RUNTIME_DIR=runtime, MELVO_SERVICE_OVERRIDE=base,
           MELVO_AUDIO_SINK="fakesink sync=true")
host = subprocess.Popen([os.path.join(build, "src/app/melvo-headless")], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, text=True, env=env, bufsize=1)
next_id = 0

def call(cmd, args=None):
    global next_id
    next_id += 1
    host.stdin.write(json.dumps({"id": next_id, "cmd": cmd, "args": args or {}}) + "\n")
    host.stdin.flush()
    while True:
        msg = json.loads(host.stdout.readline())
        if msg.get("id") == next_id:
            return msg

try:
    # The fake catalogue's first song (its hash is MD5 of "fake song " and the name, upper case).
    track = {"hash": "", "name": "bench", "singer": "bench", "album_id": None, "album_audio_id": None,
             "duration": 60, "cover_url": None, "fileid": None}
    import hashlib
    track["hash"] = hashlib.md5("fake song 晴天的回声".encode()).hexdigest().upper()
    assert call("set_queue", {"tracks": [track], "startIndex": 0})["ok"]
    deadline = time.time() + 15
    while not call("get_snapshot")["value"]["is_playing"]:
        if time.time() > deadline:
            sys.exit("bench: the track never started")
        time.sleep(0.05)
    times = []
    for _ in range(calls):
        t0 = time.perf_counter()
        call("get_snapshot")
        times.append((time.perf_counter() - t0) * 1e6)
    times.sort()
    p50 = times[len(times) // 2]
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    print(f"get_snapshot round trips while playing: {calls} calls")
    print(f"p50 {p50:.0f} us   p99 {p99:.0f} us   max {times[-1]:.0f} us")
finally:
    host.stdin.close()
    host.wait(timeout=15)
    fake.terminate()
    fake.wait(timeout=5)
