#!/usr/bin/env bash
# The chat model side by side in one run: Parlivo's (parlivo-speech chat) against
# transformers (PyTorch CPU, fp32), each with the same number of threads, for SmolLM2-135M
# and the default SmolLM2-360M. Prints a markdown table (prompt and generated tokens per
# second, time to the first text and to a meeting summary, peak memory).
#   tests/bench/chat-peers.sh                  the figures, 2 threads
#   tests/bench/chat-peers.sh --check          the reference check: greedy tokens equal to transformers'
#   tests/bench/chat-peers.sh --models HuggingFaceTB/SmolLM2-135M-Instruct --engines parlivo
# The peers go into build/bench-venv (made here, from PyPI); models come from the hub by
# name. Every engine runs pinned to the same cores (BENCH_CPUS, default 0,1). A benchmark,
# not a test: ./test never runs it.
set -euo pipefail
cd "$(dirname "$0")/../.."
venv=build/bench-venv
threads=2
for ((i = 1; i <= $#; i++)); do
  if [[ ${!i} == --threads ]]; then j=$((i + 1)); threads=${!j}; fi
done

if [[ ! -x $venv/bin/python ]]; then
  python3 -m venv "$venv"
fi
stamp=$venv/.chat-peers-installed
if [[ ! -f $stamp ]]; then
  "$venv/bin/pip" install --quiet torch transformers tokenizers numpy huggingface_hub safetensors
  touch "$stamp"
fi

PARLIVO_JOBS=${PARLIVO_JOBS:-2} ./scripts/build --target parlivo-speech >/dev/null
for model in HuggingFaceTB/SmolLM2-135M-Instruct HuggingFaceTB/SmolLM2-360M-Instruct; do
  build/bin/parlivo-speech models pull "$model" >/dev/null
done

cpus=${BENCH_CPUS:-0,1}
pin=()
if command -v taskset >/dev/null && [[ -n $cpus ]]; then pin=(taskset -c "$cpus"); fi
export OMP_NUM_THREADS=$threads OPENBLAS_NUM_THREADS=$threads MKL_NUM_THREADS=$threads
exec "${pin[@]}" "$venv/bin/python" tests/bench/chat_peers.py --bench "$(pwd)/build/bin/parlivo-speech" "$@"
