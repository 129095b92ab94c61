"""The chat model side by side: Parlivo's (parlivo-speech chat --json) against transformers
(PyTorch, CPU, fp32) on the same prompts, with the same number of threads, in one run.

With --check, Parlivo's greedy tokens are compared with transformers' greedy tokens, token
for token, for 64 new tokens on each prompt, and the prompts' ids (the ChatML template and
the tokenizer) are compared too. Without it, the speeds are measured: prompt tokens per
second and generated tokens per second on a short prompt and on a meeting transcript of
about 1,500 words (tests/bench/chat-meeting.txt), the time to the first streamed text and
to the whole summary, and each engine's peak resident memory (each engine runs as a
process of its own).

llama.cpp is left out: PyPI has no wheel of llama-cpp-python that installs without a
compiler (tried once, January 2027).

Run through tests/bench/chat-peers.sh, which makes the environment.
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent

# Prompts for the reference check: English, a list, code, Chinese, and a system message.
CHECK_PROMPTS = [
    {"user": "What is the capital of France?"},
    {"user": "Give me three tips for staying focused while working from home."},
    {"user": "Write a Python function that returns the n-th Fibonacci number."},
    {"user": "请用一句话介绍一下长城。"},
    {"system": "You are a concise assistant. Answer in one sentence.", "user": "Why is the sky blue?"},
]
SHORT_PROMPT = {"user": "Write a short paragraph about the history of Paris."}
# After the transcript: with the instruction first, SmolLM2-360M went on with the
# transcript instead of summarising it.
SUMMARY_INSTRUCTION = "Write a summary of this meeting in three sentences."


def messages_of(prompt):
    out = []
    if "system" in prompt:
        out.append({"role": "system", "content": prompt["system"]})
    out.append({"role": "user", "content": prompt["user"]})
    return out


def summary_prompt():
    return {"user": (HERE / "chat-meeting.txt").read_text().strip() + "\n\n" + SUMMARY_INSTRUCTION}


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


# ---------------------------------------------------------------------------------------
# Engines

def run_parlivo(binary, model, prompt, max_tokens, threads):
    command = [binary, "chat", "--model", model, "--json", "--threads", str(threads), "--max-tokens", str(max_tokens)]
    if "system" in prompt:
        command += ["--system", prompt["system"]]
    command.append(prompt["user"])
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"parlivo-speech chat failed ({done.returncode}): {done.stderr.strip()}")
    j = json.loads(done.stdout)
    return {
        "prompt_ids": j["prompt_ids"],
        "ids": j["ids"],
        "text": j["text"],
        "prompt_tokens": j["prompt_tokens"],
        "completion_tokens": j["completion_tokens"],
        "prompt_seconds": j["prompt_seconds"],
        "generate_seconds": j["generate_seconds"],
        "first_text_seconds": j["first_text_seconds"],
        "total_seconds": j["prompt_seconds"] + j["generate_seconds"],
        "peak_rss_mib": j["peak_rss_mb"],
    }


def worker_transformers(args):
    """Runs in its own process: every prompt of --prompts through transformers."""
    import torch
    from transformers import AutoModelForCausalLM, AutoTokenizer

    torch.set_num_threads(args.threads)
    tokenizer = AutoTokenizer.from_pretrained(args.model)
    model = AutoModelForCausalLM.from_pretrained(args.model, torch_dtype=torch.float32)
    model.eval()
    results = []
    for prompt in json.loads(Path(args.prompts).read_text()):
        ids = tokenizer.apply_chat_template(messages_of(prompt), add_generation_prompt=True, return_tensors="pt")
        if not torch.is_tensor(ids):
            ids = ids["input_ids"]
        with torch.inference_mode():
            began = time.perf_counter()
            model(ids)  # the prompt pass alone
            prompt_seconds = time.perf_counter() - began
            began = time.perf_counter()
            out = model.generate(ids, attention_mask=torch.ones_like(ids), max_new_tokens=args.max_tokens,
                                 do_sample=False, pad_token_id=tokenizer.eos_token_id)
            total = time.perf_counter() - began
        new = out[0, ids.shape[1]:].tolist()
        if new and new[-1] in (model.generation_config.eos_token_id if isinstance(model.generation_config.eos_token_id, list)
                               else [model.generation_config.eos_token_id]):
            new = new[:-1]
        results.append({
            "prompt_ids": ids[0].tolist(),
            "ids": new,
            "text": tokenizer.decode(new, skip_special_tokens=True),
            "prompt_tokens": ids.shape[1],
            "completion_tokens": len(new),
            "prompt_seconds": prompt_seconds,
            "generate_seconds": max(total - prompt_seconds, 1e-9),
            "first_text_seconds": prompt_seconds,
            "total_seconds": total,
        })
    rss = peak_rss_mib()
    for r in results:
        r["peak_rss_mib"] = rss
    Path(args.json).write_text(json.dumps(results))


def run_transformers(model, prompts, max_tokens, threads, work):
    work.mkdir(parents=True, exist_ok=True)
    prompts_file, out = work / "prompts.json", work / "transformers.json"
    prompts_file.write_text(json.dumps(prompts, ensure_ascii=False))
    command = [sys.executable, __file__, "--worker", "transformers", "--model", model, "--prompts", str(prompts_file),
               "--json", str(out), "--max-tokens", str(max_tokens), "--threads", str(threads)]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"transformers failed: {done.stderr.strip()[-2000:]}")
    return json.loads(out.read_text())


# ---------------------------------------------------------------------------------------
# The reference check and the figures

def check(args, models):
    failures = 0
    for model in models:
        reference = run_transformers(model, CHECK_PROMPTS, 64, args.threads, Path(args.work))
        for prompt, ref in zip(CHECK_PROMPTS, reference):
            ours = run_parlivo(args.bench, model, prompt, 64, args.threads)
            same_prompt = ours["prompt_ids"] == ref["prompt_ids"]
            n = min(len(ours["ids"]), len(ref["ids"]), 64)
            first_difference = next((i for i in range(n) if ours["ids"][i] != ref["ids"][i]), None)
            same = same_prompt and first_difference is None and len(ours["ids"]) == len(ref["ids"])
            failures += not same
            label = prompt["user"][:48]
            if same:
                print(f"{model}: same {len(ours['ids'])} tokens: {label}")
            else:
                where = "prompt ids differ" if not same_prompt else (
                    f"first difference at token {first_difference}" if first_difference is not None
                    else f"lengths {len(ours['ids'])} and {len(ref['ids'])}")
                print(f"{model}: DIFFERENT ({where}): {label}\n  ours:         {ours['text']!r}\n  transformers: {ref['text']!r}")
    print("reference check:", "passed" if failures == 0 else f"{failures} prompt(s) differ")
    return 1 if failures else 0


def fmt(value, pattern="{:.1f}"):
    return "-" if value is None else pattern.format(value)


def bench(args, models):
    rows = []
    for model in models:
        for label, prompt, max_tokens in (("short prompt", SHORT_PROMPT, 128), ("meeting summary", summary_prompt(), 256)):
            engines = []
            if "parlivo" in args.engines:
                # One warm-up run so that the weights are in the page cache for both engines.
                if label == "short prompt":
                    run_parlivo(args.bench, model, SHORT_PROMPT, 4, args.threads)
                engines.append(("parlivo", run_parlivo(args.bench, model, prompt, max_tokens, args.threads)))
            if "transformers" in args.engines:
                engines.append(("transformers", run_transformers(model, [prompt], max_tokens, args.threads, Path(args.work))[0]))
            for engine, r in engines:
                gen = (r["completion_tokens"] - 1) / r["generate_seconds"] if r["completion_tokens"] > 1 else None
                rows.append((model.split("/")[-1], label, engine, r["prompt_tokens"], r["prompt_tokens"] / r["prompt_seconds"],
                             r["completion_tokens"], gen, r["first_text_seconds"], r["total_seconds"], r["peak_rss_mib"]))
                if label == "meeting summary" and engine == "parlivo":
                    print(f"\n{model} summary ({r['completion_tokens']} tokens):\n{r['text']}\n")
    print(f"\n{args.threads} threads\n")
    print("| model | prompt | engine | prompt tokens | prompt tokens/s | new tokens | generated tokens/s | first text s | total s | peak RSS MiB |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for m, label, engine, pt, pts, ct, gts, first, total, rss in rows:
        print(f"| {m} | {label} | {engine} | {pt} | {fmt(pts)} | {ct} | {fmt(gts)} | {fmt(first, '{:.2f}')} | "
              f"{fmt(total, '{:.1f}')} | {fmt(rss, '{:.0f}')} |")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--worker")
    parser.add_argument("--model")
    parser.add_argument("--prompts")
    parser.add_argument("--json")
    parser.add_argument("--max-tokens", type=int, default=64)
    parser.add_argument("--models", default="HuggingFaceTB/SmolLM2-135M-Instruct,HuggingFaceTB/SmolLM2-360M-Instruct")
    parser.add_argument("--engines", default="parlivo,transformers")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--bench", help="the parlivo-speech program")
    parser.add_argument("--work", default="build/bench-chat")
    parser.add_argument("--check", action="store_true", help="compare Parlivo's greedy tokens with transformers'")
    args = parser.parse_args()
    if args.worker == "transformers":
        return worker_transformers(args)
    models = [m for m in args.models.split(",") if m]
    return check(args, models) if args.check else bench(args, models)


if __name__ == "__main__":
    sys.exit(main() or 0)
