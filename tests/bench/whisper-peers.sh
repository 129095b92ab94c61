#!/usr/bin/env bash
# Whisper side by side in one run: Parlivo's recognizer (bench_whisper) against transformers
# (PyTorch CPU, fp32), faster-whisper (fp32 and int8) and whisper.cpp (pywhispercpp, where
# its ggml model can be fetched), on the same recordings, each engine with the same number
# of threads, for tiny, base and small. Prints markdown tables; keeps them, the converted
# models and the raw figures in build/bench-whisper/.
#   tests/bench/whisper-peers.sh                    tiny, base and small, 2 threads
#   tests/bench/whisper-peers.sh --check            also the reference check against transformers
#   tests/bench/whisper-peers.sh --models tiny --engines parlivo,transformers
# The peers go into build/bench-venv (made here, from PyPI); models come from the hub by
# name. Every engine runs pinned to the same cores (BENCH_CPUS, default 0,1) so that figures
# from a machine with more cores stay comparable. A benchmark, not a test: ./test never runs it.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
venv=build/bench-venv
threads=2
for ((i = 1; i <= $#; i++)); do
  if [[ ${!i} == --threads ]]; then j=$((i + 1)); threads=${!j}; fi
done

if [[ ! -x $venv/bin/python ]]; then
  python3 -m venv "$venv"
fi
stamp=$venv/.peers-installed
if [[ ! -f $stamp ]]; then
  "$venv/bin/pip" install --quiet torch transformers faster-whisper ctranslate2 jiwer soundfile numpy huggingface_hub
  # whisper.cpp's own binding; the run goes on without it where it does not install.
  "$venv/bin/pip" install --quiet pywhispercpp || echo "pywhispercpp did not install: whisper.cpp is left out" >&2
  touch "$stamp"
fi

PARLIVO_JOBS=${PARLIVO_JOBS:-2} ./scripts/build --target bench_whisper >/dev/null

cpus=${BENCH_CPUS:-0,1}
pin=()
if command -v taskset >/dev/null && [[ -n $cpus ]]; then pin=(taskset -c "$cpus"); fi
export OMP_NUM_THREADS=$threads OPENBLAS_NUM_THREADS=$threads MKL_NUM_THREADS=$threads
exec "${pin[@]}" "$venv/bin/python" tests/bench/whisper_peers.py --bench "$root/build/bin/bench_whisper" "$@"
