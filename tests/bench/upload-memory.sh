#!/usr/bin/env bash
# Peak memory of parlivo-devserver while N uploads of M MiB each arrive at once (curl, on
# loopback). Usage: tests/bench/upload-memory.sh [N=8] [M=60]. Needs a build in build/
# (or in $PARLIVO_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/../.."
N=${1:-8}
M=${2:-60}
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
head -c "$((M << 20))" /dev/zero | tr '\0' 'a' >"$work/upload.mp3"
"${PARLIVO_BUILD_DIR:-build}"/bin/parlivo-devserver --port 0 --data "$work/data" --config config/parlivo.conf >"$work/out" 2>"$work/log" &
pid=$!
for _ in $(seq 50); do grep -q listening "$work/out" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/.*listening on //p' "$work/out")
before=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
for i in $(seq "$N"); do
  curl -s -o "$work/answer$i" -w '%{http_code}\n' -F "u${i}_audio.mp3=@$work/upload.mp3" "$url/upload/cos" >"$work/status$i" &
done
wait $(jobs -p | grep -v "^$pid$") 2>/dev/null || true
after=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
stored=$(cat "$work"/status* | grep -c '^200$' || true)
refused=$(cat "$work"/status* | grep -c '^503$' || true)
echo "devserver peak memory: ${before} KiB at start, ${after} KiB after $N uploads of $M MiB at once" \
     "($stored stored, $refused refused as too many at once)"
