"""Text translation side by side: Parlivo's neural translator (`parlivo-speech translate`)
against transformers (PyTorch, CPU, fp32) and CTranslate2 (the same checkpoint converted by
its own ct2-transformers-converter), on the same sentences and model, with the same number
of threads, in one run.

Each engine runs as a process of its own, so that its peak resident memory is its own. For
every model it translates three sets of English sentences (tests/bench/translate_sentences.py)
with beam 1 and beam 4: twenty with German and French translations written for this
benchmark (chrF against those), and ten of about 20 and ten of about 60 tokens (milliseconds
per sentence). With --check, Parlivo's greedy tokens must equal transformers' greedy tokens
on the twenty sentences, and where they part, transformers' logit margin at that step says
whether it is a near tie or a fault.

Models are named REPO:FROM-TO (google-t5/t5-small:en-de); a Marian model's pair comes from
its name (Helsinki-NLP/opus-mt-en-es). A model the hub does not serve is reported as not
served and the run goes on. Run through tests/bench/translate-peers.sh, which makes the
environment.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import translate_sentences  # noqa: E402

ENGINES = ["parlivo", "transformers", "ctranslate2"]
DEFAULT_MODELS = ["google-t5/t5-small:en-de", "google-t5/t5-small:en-fr", "Helsinki-NLP/opus-mt-en-es",
                  "Helsinki-NLP/opus-mt-en-zh", "facebook/m2m100_418M:en-es"]
BEAMS = [1, 4]
LANGUAGE_NAMES = {"en": "English", "de": "German", "fr": "French", "ro": "Romanian", "es": "Spanish"}
# Enough for any of the sentences here; every engine stops at its end token long before.
MAX_NEW_TOKENS = 256
HUMAN = {"de": 1, "fr": 2}


def sentence_sets():
    return {"check": [s[0] for s in translate_sentences.CHECK], "short": list(translate_sentences.SHORT),
            "long": list(translate_sentences.LONG)}


# ---------------------------------------------------------------------------------------
# The models

class Model:
    def __init__(self, entry):
        repo, _, pair = entry.partition(":")
        self.repo = repo
        name = repo.split("/")[-1]
        if not pair and name.startswith("opus-mt-"):
            pair = name[len("opus-mt-"):]
        if "-" not in pair:
            sys.exit(f"{entry}: needs :FROM-TO")
        self.source, self.target = pair.split("-", 1)
        self.family = "t5" if "t5" in name else "m2m100" if "m2m100" in name else "marian"
        self.label = f"{name} {self.source}→{self.target}"
        self.slug = f"{name}-{self.source}-{self.target}"
        self.folder = None

    def prefix(self):
        """T5 reads the task from the text; the other families from their tokens."""
        if self.family != "t5":
            return ""
        return f"translate {LANGUAGE_NAMES[self.source]} to {LANGUAGE_NAMES[self.target]}: "


def snapshot(model):
    """The model's files from the hub, or None and the reason when the hub does not serve it."""
    from huggingface_hub import snapshot_download
    patterns = ["*.json", "*.spm", "*.model", "*.txt", "*.safetensors"]
    try:
        folder = Path(snapshot_download(model.repo, allow_patterns=patterns))
        if not list(folder.glob("*.safetensors")):
            # Many opus-mt repositories keep only the PyTorch file on their main branch.
            folder = Path(snapshot_download(model.repo, allow_patterns=patterns + ["pytorch_model.bin"]))
        return folder, None
    except Exception as error:  # noqa: BLE001 - any refusal means: not served here
        status, cause = None, error
        while cause is not None and status is None:  # the hub client wraps the HTTP error
            status = getattr(getattr(cause, "response", None), "status_code", None)
            cause = cause.__cause__ or cause.__context__
        cause = f"HTTP {status}" if status else type(error).__name__
        return None, f"not served ({cause})"


def ctranslate2_model(model, work):
    """CTranslate2's form of the same checkpoint, by its own converter, converted once."""
    target = work / f"ct2-{model.repo.replace('/', '--')}"
    if not (target / "model.bin").exists():
        converter = Path(sys.executable).with_name("ct2-transformers-converter")
        subprocess.run([str(converter), "--model", str(model.folder), "--output_dir", str(target), "--force"],
                       check=True, stdout=subprocess.DEVNULL)
    return target


# ---------------------------------------------------------------------------------------
# Workers: one engine in this process, tokens and times to a JSON file

def peak_rss_mib(pid="self"):
    """Peak resident memory since the process's exec (Linux's VmHWM): ru_maxrss would also
    hold the peak of the parent's copy it was forked as."""
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return None


def load_tokenizer(model):
    from transformers import AutoTokenizer
    if model.family == "m2m100":
        return AutoTokenizer.from_pretrained(str(model.folder), src_lang=model.source, tgt_lang=model.target)
    return AutoTokenizer.from_pretrained(str(model.folder))


# A multi-target Marian model takes the target as a token before the text: the first of
# these that its vocabulary has.
MARIAN_TARGETS = {"zh": ["cmn_Hans", "zho"], "es": ["spa"], "fr": ["fra"], "de": ["deu"], "ar": ["ara"],
                  "pt": ["por"], "it": ["ita"], "ru": ["rus"], "ja": ["jpn"], "ko": ["kor"], "vi": ["vie"]}


def marian_code(model, tokenizer):
    if model.family != "marian":
        return ""
    codes = set(tokenizer.supported_language_codes)
    for name in [model.target] + MARIAN_TARGETS.get(model.target, []):
        if f">>{name}<<" in codes:
            return f">>{name}<< "
    return ""


def source_ids(model, tokenizer, text):
    return tokenizer(marian_code(model, tokenizer) + model.prefix() + text).input_ids


def end_trimmed(tokens, eos):
    """The ids up to and with the end token: what follows it is padding."""
    return tokens[: tokens.index(eos) + 1] if eos in tokens else tokens


def keep_fastest(results, key, rows):
    """A later pass's times: each sentence keeps its fastest, which is the least disturbed
    by whatever else the machine runs on the same cores."""
    if key not in results:
        results[key] = rows
        return
    for kept, row in zip(results[key], rows):
        kept["ms"] = min(kept["ms"], row["ms"])


def translate_all(sets, translate, passes):
    translate(sets["check"][0], BEAMS[0])  # warm-up
    results = {}
    for beam in BEAMS:
        for _ in range(passes):
            for name, sentences in sets.items():
                rows = []
                for text in sentences:
                    start = time.perf_counter()
                    tokens, output, input_tokens = translate(text, beam)
                    rows.append({"tokens": tokens, "text": output, "inputTokens": input_tokens,
                                 "ms": 1000 * (time.perf_counter() - start)})
                keep_fastest(results, f"{name}-beam{beam}", rows)
    return results


def worker_transformers(args, model):
    import torch
    from transformers import AutoModelForSeq2SeqLM
    torch.set_num_threads(args.threads)
    tokenizer = load_tokenizer(model)
    network = AutoModelForSeq2SeqLM.from_pretrained(str(model.folder), dtype=torch.float32).eval()
    eos = network.generation_config.eos_token_id
    extra = {}
    if model.family == "m2m100":
        extra["forced_bos_token_id"] = tokenizer.get_lang_id(model.target)

    def translate(text, beam):
        ids = torch.tensor([source_ids(model, tokenizer, text)])
        with torch.inference_mode():
            out = network.generate(ids, num_beams=beam, do_sample=False, max_new_tokens=MAX_NEW_TOKENS, **extra)
        tokens = end_trimmed(out[0].tolist()[1:], eos)
        return tokens, tokenizer.decode(tokens, skip_special_tokens=True), ids.shape[1]

    return translate_all(sentence_sets(), translate, args.passes)


def worker_ctranslate2(args, model):
    import ctranslate2
    tokenizer = load_tokenizer(model)
    translator = ctranslate2.Translator(args.model_path, device="cpu", compute_type="float32", inter_threads=1,
                                        intra_threads=args.threads)
    prefix = None
    if model.family == "m2m100":
        prefix = [[tokenizer.lang_code_to_token[model.target]]]

    def translate(text, beam):
        ids = source_ids(model, tokenizer, text)
        result = translator.translate_batch([tokenizer.convert_ids_to_tokens(ids)], target_prefix=prefix,
                                            beam_size=beam, max_decoding_length=MAX_NEW_TOKENS,
                                            return_end_token=True)[0]
        tokens = tokenizer.convert_tokens_to_ids(result.hypotheses[0])
        return tokens, tokenizer.decode(tokens, skip_special_tokens=True), len(ids)

    return translate_all(sentence_sets(), translate, args.passes)


def run_worker(args):
    model = Model(args.worker_model)
    model.folder = Path(args.folder)
    if args.worker == "transformers":
        results = worker_transformers(args, model)
    elif args.worker == "ctranslate2":
        results = worker_ctranslate2(args, model)
    else:
        sys.exit(f"unknown worker {args.worker}")
    Path(args.json).write_text(json.dumps({"results": results, "peak_rss_mib": peak_rss_mib()}, ensure_ascii=False))


# ---------------------------------------------------------------------------------------
# Running the engines, each in a process of its own

def thread_env(threads):
    env = dict(os.environ)  # the HF_HUB_* variables go through to every download
    for key in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[key] = str(threads)
    return env


def run_python_worker(engine, model, args, out, model_path=None):
    command = [sys.executable, __file__, "--worker", engine, "--worker-model", f"{model.repo}:{model.source}-"
               f"{model.target}", "--folder", str(model.folder), "--threads", str(args.threads), "--passes",
               str(args.passes), "--json", str(out)]
    if model_path:
        command += ["--model-path", str(model_path)]
    start = time.perf_counter()
    code = subprocess.run(command, env=thread_env(args.threads)).returncode
    if code != 0:
        return {"engine": engine, "error": f"exit status {code}"}
    report = json.loads(Path(out).read_text())
    report.update(engine=engine, process_s=time.perf_counter() - start)
    return report


def run_parlivo(model, args):
    """Ours, through its command line: one process per beam size, every sentence on its
    stdin, one JSON line back per sentence. Its peak memory is read from /proc while it
    still runs, after the last sentence."""
    sets = sentence_sets()
    results, peaks, start = {}, [], time.perf_counter()
    for beam in BEAMS:
        command = [args.ours, "translate", "--model", str(model.folder), "--from", model.source, "--to",
                   model.target, "--beam", str(beam), "--threads", str(args.threads), "--json", "-"]
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                   env=thread_env(args.threads))
        try:
            process.stdin.write(sets["check"][0] + "\n")  # warm-up, as the other engines have
            process.stdin.flush()
            if not process.stdout.readline():
                raise RuntimeError("no answer to the first sentence")
            for _ in range(args.passes):
                for name, sentences in sets.items():
                    rows = []
                    for text in sentences:
                        process.stdin.write(text + "\n")
                        process.stdin.flush()
                        line = process.stdout.readline()
                        if not line:
                            raise RuntimeError(f"no answer for {text!r}")
                        row = json.loads(line)
                        rows.append({"tokens": row["tokens"], "text": row["text"],
                                     "inputTokens": row["inputTokens"], "ms": float(row["ms"])})
                    keep_fastest(results, f"{name}-beam{beam}", rows)
            peaks.append(peak_rss_mib(process.pid))
        except (RuntimeError, ValueError, KeyError, BrokenPipeError) as error:
            process.kill()
            process.wait()
            return {"engine": "parlivo", "error": f"{type(error).__name__}: {error}"[:200]}
        process.stdin.close()
        code = process.wait()
        if code != 0:
            return {"engine": "parlivo", "error": f"exit status {code}"}
    known = [p for p in peaks if p is not None]
    return {"engine": "parlivo", "results": results, "peak_rss_mib": max(known) if known else None,
            "process_s": time.perf_counter() - start}


# ---------------------------------------------------------------------------------------
# The reference check

def check(model, reports):
    """Parlivo's greedy tokens against transformers' on the check sentences."""
    ours = reports.get("parlivo")
    theirs = reports.get("transformers")
    if not ours or not theirs or "error" in ours or "error" in theirs:
        return [f"Reference check, {model.label}: not run (an engine failed)"], 1
    sentences = sentence_sets()["check"]
    a, b = ours["results"]["check-beam1"], theirs["results"]["check-beam1"]
    lines = [f"### Reference check, {model.label}: Parlivo greedy against transformers greedy", "",
             "| # | words | input tokens (ours / transformers) | same tokens | same text | first differing token |",
             "|---|---|---|---|---|---|"]
    differing, texts = [], []
    for i, (text, x, y) in enumerate(zip(sentences, a, b)):
        first = "-"
        if x["tokens"] != y["tokens"]:
            k = next((k for k, (p, q) in enumerate(zip(x["tokens"], y["tokens"])) if p != q),
                     min(len(x["tokens"]), len(y["tokens"])))
            first = f"#{k}: " + first_difference(model, text, x["tokens"], y["tokens"], k)
            differing.append((i, x["text"], y["text"]))
        elif x["text"] != y["text"]:
            texts.append((i, x["text"], y["text"]))
        lines.append(f"| {i + 1} | {len(text.split())} | {x['inputTokens']} / {y['inputTokens']} | "
                     f"{'yes' if x['tokens'] == y['tokens'] else 'NO'} | {'yes' if x['text'] == y['text'] else 'NO'} | "
                     f"{first} |")
    lines.append("")
    if differing:
        for i, mine, reference in differing:
            lines += [f"- {i + 1}: Parlivo: {mine!r}", f"  transformers: {reference!r}"]
    else:
        lines.append(f"All {len(sentences)} greedy translations are token for token the same as transformers'.")
    if texts:
        # The same ids written out differently: a detokenizer difference, not a model one.
        lines += ["", "Same tokens, different text (transformers' decode skips special tokens):"]
        for i, mine, reference in texts:
            lines += [f"- {i + 1}: Parlivo: {mine!r}", f"  transformers: {reference!r}"]
    return lines, len(differing)


def first_difference(model, text, mine, theirs, k):
    """transformers' own logits at the first step where the two part, on the shared prefix:
    a near tie says rounding, a wide gap says a fault."""
    import torch
    from transformers import AutoModelForSeq2SeqLM
    tokenizer = load_tokenizer(model)
    network = AutoModelForSeq2SeqLM.from_pretrained(str(model.folder), dtype=torch.float32).eval()
    start = network.generation_config.decoder_start_token_id
    eos = network.generation_config.eos_token_id
    ids = torch.tensor([source_ids(model, tokenizer, text)])
    with torch.inference_mode():
        logits = network(input_ids=ids, decoder_input_ids=torch.tensor([[start] + theirs[:k]])).logits[0, -1]
    p = mine[k] if k < len(mine) else eos
    q = theirs[k] if k < len(theirs) else eos
    margin = float(logits[q] - logits[p])
    return (f"ours {tokenizer.convert_ids_to_tokens([p])[0]!r} vs {tokenizer.convert_ids_to_tokens([q])[0]!r}, "
            f"transformers' logit margin {margin:.3f}")


# ---------------------------------------------------------------------------------------
# Tables

def chrf(hypotheses, references):
    import sacrebleu
    return sacrebleu.corpus_chrf(hypotheses, [references]).score


def fmt(value, pattern):
    return "n/a" if value is None else format(value, pattern)


def tables(model, reports, args):
    sets = sentence_sets()
    tokenizer = load_tokenizer(model)
    lengths = {name: [len(source_ids(model, tokenizer, s)) for s in sentences] for name, sentences in sets.items()}
    lines = [f"### {model.label} ({model.repo}), {args.threads} threads on CPUs {args.cpus or 'any'}", "",
             f"Input tokens with the model's tokenizer (with the task prefix and end token): "
             f"short {statistics.mean(lengths['short']):.1f} ({min(lengths['short'])}–{max(lengths['short'])}), "
             f"long {statistics.mean(lengths['long']):.1f} ({min(lengths['long'])}–{max(lengths['long'])}).", "",
             f"Milliseconds per sentence as median (mean) over the ten sentences of each length, each sentence's "
             f"fastest of {args.passes} passes after one warm-up sentence; the speed-up compares medians.", "",
             "| engine | beam | ms/sentence, ~20 tokens | ms/sentence, ~60 tokens | "
             "speed-up vs transformers (20 / 60) | peak RSS (MiB) |", "|---|---|---|---|---|---|"]
    base = reports.get("transformers")
    for engine, r in reports.items():
        if "error" in r:
            lines.append(f"| {engine} | | {r['error']} | | | |")
            continue
        for beam in BEAMS:
            short = [x["ms"] for x in r["results"][f"short-beam{beam}"]]
            long = [x["ms"] for x in r["results"][f"long-beam{beam}"]]
            speed = ""
            if base and "error" not in base and engine != "transformers":
                b_short = statistics.median(x["ms"] for x in base["results"][f"short-beam{beam}"])
                b_long = statistics.median(x["ms"] for x in base["results"][f"long-beam{beam}"])
                speed = f"{b_short / statistics.median(short):.2f}× / {b_long / statistics.median(long):.2f}×"
            lines.append(f"| {engine} | {beam} | {statistics.median(short):.1f} ({statistics.mean(short):.1f}) | "
                         f"{statistics.median(long):.1f} ({statistics.mean(long):.1f}) | {speed} | "
                         f"{fmt(r.get('peak_rss_mib'), '.0f')} |")
    lines.append("")
    human = HUMAN.get(model.target) if model.source == "en" else None
    header = ("| engine | beam | same tokens as transformers (check / timed) | chrF vs transformers, 20 check "
              "sentences | chrF vs transformers, 20 timed sentences |")
    rule = "|---|---|---|---|---|"
    if human:
        header += " chrF vs human references (20 check sentences) |"
        rule += "---|"
    lines += [header, rule]
    references = [s[human] for s in translate_sentences.CHECK] if human else None
    for engine, r in reports.items():
        if "error" in r:
            continue
        for beam in BEAMS:
            row = f"| {engine} | {beam} |"
            if base and "error" not in base:
                same = []
                for group in (("check",), ("short", "long")):
                    pairs = [(x["tokens"], y["tokens"]) for g in group
                             for x, y in zip(r["results"][f"{g}-beam{beam}"], base["results"][f"{g}-beam{beam}"])]
                    same.append(f"{sum(x == y for x, y in pairs)}/{len(pairs)}")
                row += f" {' / '.join(same)} |"
            else:
                row += " n/a |"
            for group in (("check",), ("short", "long")):
                hyp = [x["text"] for g in group for x in r["results"][f"{g}-beam{beam}"]]
                if base and "error" not in base:
                    ref = [x["text"] for g in group for x in base["results"][f"{g}-beam{beam}"]]
                    row += f" {chrf(hyp, ref):.1f} |"
                else:
                    row += " n/a |"
            if human:
                row += f" {chrf([x['text'] for x in r['results'][f'check-beam{beam}']], references):.1f} |"
            lines.append(row)
    lines.append("")
    lines.append("chrF against transformers takes transformers' own output as the reference (the same beam size); "
                 + ("the human references are the German and French of tests/bench/translate_sentences.py."
                    if human else "no human references are written for this pair."))
    lines.append("")
    lines += ["Translations of the first five check sentences, beam 1:", "",
              "| # | " + " | ".join(e for e, r in reports.items() if "error" not in r) + " |",
              "|---" * (1 + sum("error" not in r for r in reports.values())) + "|"]
    for i in range(5):
        cells = [r["results"]["check-beam1"][i]["text"].replace("|", "\\|") for r in reports.values()
                 if "error" not in r]
        lines.append(f"| {i + 1} | " + " | ".join(cells) + " |")
    lines.append("")
    return lines


# ---------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--worker")
    parser.add_argument("--worker-model")
    parser.add_argument("--folder")
    parser.add_argument("--model-path")
    parser.add_argument("--json")
    parser.add_argument("--models", default=",".join(DEFAULT_MODELS),
                        help="REPO[:FROM-TO], comma-separated (a Marian name carries its pair)")
    parser.add_argument("--engines", default=",".join(ENGINES))
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--passes", type=int, default=2,
                        help="passes over the sentences; each sentence's time is its fastest")
    parser.add_argument("--cpus", default=os.environ.get("BENCH_CPUS", ""), help="the cores the run is pinned to")
    parser.add_argument("--ours", default="build/bin/parlivo-speech", help="the parlivo-speech program")
    parser.add_argument("--work", default="build/bench-translate", help="converted models and results")
    parser.add_argument("--check", action="store_true", help="compare Parlivo's greedy tokens with transformers'")
    args = parser.parse_args()
    if args.worker:
        run_worker(args)
        return 0

    import transformers
    transformers.logging.set_verbosity_error()
    work = Path(args.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    engines = [e for e in args.engines.split(",") if e]
    out_lines, failures, checked = [], 0, 0
    for entry in [m for m in args.models.split(",") if m]:
        model = Model(entry)
        model.folder, refusal = snapshot(model)
        if model.folder is None:
            line = f"{model.label} ({model.repo}): {refusal}, left out."
            print(line, file=sys.stderr, flush=True)
            out_lines += [line, ""]
            continue
        reports = {}
        for engine in engines:
            print(f"== {model.label}: {engine}", file=sys.stderr, flush=True)
            out = work / f"{model.slug}-{engine}.json"
            if engine == "parlivo":
                if not Path(args.ours).exists():
                    reports[engine] = {"engine": engine, "error": f"{args.ours} is missing"}
                    continue
                reports[engine] = run_parlivo(model, args)
            elif engine == "ctranslate2":
                try:
                    path = ctranslate2_model(model, work)
                except subprocess.CalledProcessError as error:
                    reports[engine] = {"engine": engine, "error": f"conversion failed ({error.returncode})"}
                    continue
                reports[engine] = run_python_worker(engine, model, args, out, path)
            else:
                reports[engine] = run_python_worker(engine, model, args, out)
            if "error" not in reports[engine]:
                out.write_text(json.dumps(reports[engine], ensure_ascii=False, indent=1))
        lines = tables(model, reports, args)
        if args.check:
            check_lines, n = check(model, reports)
            failures += n
            checked += 1
            lines += check_lines + [""]
        print("\n".join(lines), flush=True)
        out_lines += lines
    (work / "report.md").write_text("\n".join(out_lines) + "\n")
    print(f"written to {work / 'report.md'}", file=sys.stderr)
    if args.check and checked == 0:
        print("no model could be checked", file=sys.stderr)
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
