#!/usr/bin/env bash
# Compiles translation units of a configured build one at a time under /usr/bin/time and
# lists them by peak compiler memory (the target: none above about 1 GiB).
#   tests/bench/tu-memory.sh [REGEX]   only the files whose path matches REGEX (default: all)
# Uses build/compile_commands.json (PARLIVO_BUILD_DIR overrides build/); objects go to a
# temporary folder, the build itself is left alone.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${PARLIVO_BUILD_DIR:-build}
FILTER=${1:-.}
[[ -f $BUILD_DIR/compile_commands.json ]] || { echo "no $BUILD_DIR/compile_commands.json: run ./scripts/build first" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
python3 - "$BUILD_DIR/compile_commands.json" "$FILTER" "$out" <<'PY'
import json, re, shlex, subprocess, sys, os
commands, pattern, out = json.load(open(sys.argv[1])), re.compile(sys.argv[2]), sys.argv[3]
rows = []
for i, entry in enumerate(commands):
    if not pattern.search(entry['file']):
        continue
    args = shlex.split(entry['command'])
    args[args.index('-o') + 1] = os.path.join(out, f'{i}.o')
    stats = os.path.join(out, f'{i}.time')
    r = subprocess.run(['/usr/bin/time', '-f', '%M %e', '-o', stats] + args, cwd=entry['directory'],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    kib, seconds = open(stats).read().split()[-2:]
    rows.append((int(kib), float(seconds), os.path.relpath(entry['file']), r.returncode))
    print(f'{int(kib) / 1024:7.0f} MiB {float(seconds):6.1f} s  {os.path.relpath(entry["file"])}', flush=True)
rows.sort(reverse=True)
print('-- heaviest first')
for kib, seconds, name, rc in rows[:15]:
    print(f'{kib / 1024:7.0f} MiB {seconds:6.1f} s  {name}' + ('  (failed)' if rc else ''))
PY
