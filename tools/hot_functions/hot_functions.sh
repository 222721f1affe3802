#!/usr/bin/env bash
# Writes src/app/tray_hot_functions.txt, the functions melvo runs while it plays in the tray, which
# the link of melvo lays out side by side. It builds melvo once more with -finstrument-functions
# (in HOT_BUILD, default build-hot), lets it play in the tray as bench/tray_footprint.sh does while
# tools/hot_functions/recorder.c notes every function run between HOT_FROM (default 20) and
# HOT_FROM + HOT_FOR (default 270) seconds after start, and names them from the ordinary build,
# since inlining differs between the two (a function inlined there is part of its caller). The
# bench's song lasts about four minutes, so that span also takes in a track's start. The list
# starts with what ran in the most seconds.
#
#   tools/hot_functions/hot_functions.sh [build-dir]
#
# Run it again when the code that runs during playback changes much; a list gone stale only costs
# memory, never behaviour: names it no longer matches are ignored by the linker.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=$(cd "${1:-${BUILD_DIR:-build}}" && pwd)
HOT_BUILD=${HOT_BUILD:-build-hot}
FROM=${HOT_FROM:-20}
FOR=${HOT_FOR:-270}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

gcc -O2 -Wall -Wextra -shared -fPIC -o "$work/recorder.so" tools/hot_functions/recorder.c
cmake -S . -B "$HOT_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMELVO_BUILD_UI=ON \
  -DMELVO_TEST_HOOKS=ON -DCMAKE_CXX_FLAGS=-finstrument-functions >/dev/null
cmake --build "$HOT_BUILD" --target melvo melvo-window melvo-tray-menu melvo-headless melvo-devices \
  fake_sn_watcher melvo_player_bench_service >/dev/null
cmake --build "$BUILD" --target melvo >/dev/null

LD_PRELOAD="$work/recorder.so" MELVO_HOT_OUT="$work/entered.txt" MELVO_HOT_FROM=$FROM MELVO_HOT_FOR=$FOR \
  BENCH_AT=$((FROM + FOR)) BENCH_SPAN=5 bench/tray_footprint.sh "$HOT_BUILD" >/dev/null
[ -s "$work/entered.txt" ] || { echo "hot_functions: melvo noted no functions" >&2; exit 1; }

python3 - "$HOT_BUILD/src/app/melvo" "$BUILD/src/app/melvo" "$work/entered.txt" src/app/tray_hot_functions.txt <<'PY'
import collections, subprocess, sys
hot_program, program, entered, out = sys.argv[1:]

def functions(path):  # address -> name
    listing = subprocess.run(["nm", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    return {int(p[0], 16): p[2] for p in (line.split() for line in listing.splitlines())
            if len(p) == 3 and p[1] in "tTwW"}

hot = functions(hot_program)
ours = set(functions(program).values())
clones = collections.defaultdict(list)  # foo -> foo.isra.0, foo.constprop.0, ...
for name in ours:
    if "." in name and not name.endswith(".cold"):
        clones[name.split(".")[0]].append(name)
runs = collections.defaultdict(lambda: [0, 0])  # name -> [seconds it ran in, calls]
for line in open(entered):
    path, offset, times, seconds = line.split()
    if path.endswith("/melvo") and int(offset, 16) in hot:
        run = runs[hot[int(offset, 16)]]
        run[0] = max(run[0], int(seconds))
        run[1] += int(times)
listed, seen = [], set()
# What runs in the most seconds first: the code every wake-up runs lies together, and what only a
# track's start runs comes after it.
for name, _ in sorted(runs.items(), key=lambda item: item[1], reverse=True):
    base = name.split(".")[0]
    for found in [n for n in (name, base) if n in ours] + sorted(clones.get(base, [])):
        if found not in seen:
            seen.add(found)
            listed.append(".text." + found)
with open(out, "w") as f:
    f.write("".join(line + "\n" for line in listed))
print(f"hot_functions: {len(runs)} functions run, {len(listed)} of them laid out in {out}")
PY
