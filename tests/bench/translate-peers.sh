#!/usr/bin/env bash
# Text translation side by side in one run: Parlivo's neural translator (parlivo-speech
# translate) against transformers (PyTorch CPU, fp32) and CTranslate2 (the checkpoint
# converted by its own converter), on the same sentences and model, each engine with the
# same number of threads. Prints markdown tables; keeps them, the converted models and the
# raw figures in build/bench-translate/.
#   tests/bench/translate-peers.sh                  every default model, 2 threads
#   tests/bench/translate-peers.sh --check          also greedy tokens against transformers'
#   tests/bench/translate-peers.sh --models google-t5/t5-small:en-de --engines parlivo,transformers
# The peers go into build/bench-venv (made here, from PyPI); models come from the hub by
# name, and one it does not serve is reported as such. Every engine runs pinned to the same
# cores (BENCH_CPUS, default 0,1) so that figures from a machine with more cores stay
# comparable. A benchmark, not a test: ./test never runs it.
set -euo pipefail
cd "$(dirname "$0")/../.."
venv=${BENCH_VENV:-build/bench-venv}

if [[ ! -x $venv/bin/python ]]; then
  python3 -m venv "$venv"
fi
stamp=$venv/.translate-peers-installed
if [[ ! -f $stamp ]]; then
  "$venv/bin/pip" install --quiet torch transformers sentencepiece ctranslate2 sacrebleu safetensors huggingface_hub
  touch "$stamp"
fi

PARLIVO_JOBS=${PARLIVO_JOBS:-2} ./scripts/build --target parlivo-speech >/dev/null

cpus=${BENCH_CPUS:-0,1}
pin=()
if command -v taskset >/dev/null && [[ -n $cpus ]]; then pin=(taskset -c "$cpus"); fi
exec "${pin[@]}" "$venv/bin/python" tests/bench/translate_peers.py --cpus "$cpus" --ours "$(pwd)/build/bin/parlivo-speech" "$@"
