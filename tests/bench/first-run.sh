#!/usr/bin/env bash
# What a new user waits for: a fresh clone of this repository's current commit, then
# `./run` with PARLIVO_JOBS=2 (default) until the page answers. Prints the seconds taken.
#   tests/bench/first-run.sh          time ./run until the page answers
#   tests/bench/first-run.sh --test   time ./test on a fresh clone instead
# The packages must already be installed (the figure is the build and the start). The
# clone goes to a temporary folder that is removed afterwards; the app runs with a profile
# of its own and without a browser window. Run it on an idle machine: other builds beside
# it make the figure meaningless.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
export PARLIVO_JOBS=${PARLIVO_JOBS:-2}
work=$(mktemp -d /tmp/parlivo-first-run-XXXXXX)
app_pid=""
cleanup() {
  if [[ -n $app_pid ]]; then kill -- "-$app_pid" 2>/dev/null || kill "$app_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
git clone --quiet "$src" "$work/parlivo"
git -C "$work/parlivo" checkout --quiet "$(git -C "$src" rev-parse HEAD)"
cd "$work/parlivo"
SECONDS=0

if [[ ${1:-} == --test ]]; then
  ./test >"$work/test.log" 2>&1 || { tail -30 "$work/test.log"; echo "./test failed" >&2; exit 1; }
  tail -3 "$work/test.log"
  echo "fresh clone ./test with $PARLIVO_JOBS jobs: $SECONDS s"
  exit 0
fi

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
set -m # the app and the backend ./run starts get a process group of their own
./run --no-browser --profile "$work/profile" --ui-port "$port" >"$work/run.log" 2>&1 &
app_pid=$!
set +m
until curl -fsS -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null; do
  if ! kill -0 "$app_pid" 2>/dev/null; then tail -30 "$work/run.log"; echo "./run ended before the page answered" >&2; exit 1; fi
  sleep 0.5
done
echo "fresh clone ./run until the page answers, $PARLIVO_JOBS jobs: $SECONDS s"
# Where the build's time went: the compiler's seconds in all, and the slowest steps.
awk 'NR > 1 { t = ($2 - $1) / 1000; sum += t; printf "%7.1f s  %s\n", t, $4 } END { printf "%7.1f s  all %d steps\n", sum, NR - 1 }' \
  build/.ninja_log | sort -rn | head -8
echo "-- what ./run printed after the build:"
grep -v '^\[[0-9]*/[0-9]*\]' "$work/run.log" | tail -5
