"""Whisper side by side: Parlivo's recognizer (tests/bench/bench_whisper) against transformers
(PyTorch, CPU, fp32), faster-whisper (CTranslate2, fp32 and int8) and whisper.cpp where its
model can be had, on the same WAV files, with the same number of threads, in one run.

Each engine runs as a process of its own, so that its peak resident memory is its own; it
writes its figures and transcripts as JSON, and this script prints them as markdown tables.
With --check, Parlivo's transcripts are compared with transformers' (greedy, the language
given, no timestamps, the full 30 s window), and where they differ the log-mel and the
encoder output are compared tensor by tensor to find where the two part.

Run through tests/bench/whisper-peers.sh, which makes the environment.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
import wave
from pathlib import Path

POCKETSPHINX = Path("/usr/share/pocketsphinx/test/data")
ENGINES = ["parlivo", "transformers", "faster-whisper-fp32", "faster-whisper-int8", "whisper.cpp"]


# ---------------------------------------------------------------------------------------
# The recordings and their references

def prepare_audio(work):
    """The LibriVox recordings with their transcription, and goforward.raw as a WAV file."""
    audio_dir = work / "audio"
    audio_dir.mkdir(parents=True, exist_ok=True)
    references = {}
    librivox = POCKETSPHINX / "librivox"
    for line in (librivox / "transcription").read_text().splitlines():
        m = re.match(r"\s*<s>(.*)</s>\s*\((\S+)\)", line)
        if m:
            references[m.group(2)] = m.group(1).strip()
    files = []
    for stem in sorted(references):
        source = librivox / f"{stem}.wav"
        if source.exists():
            target = audio_dir / source.name
            if not target.exists():
                shutil.copyfile(source, target)
            files.append(target)
    raw = POCKETSPHINX / "goforward.raw"
    if raw.exists():
        target = audio_dir / "goforward.wav"
        with wave.open(str(target), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(16000)
            w.writeframes(raw.read_bytes())
        files.append(target)
        references["goforward"] = "go forward ten meters"
    if not files:
        sys.exit("no recordings: install Debian's pocketsphinx-testdata")
    return files, references


def read_audio(path):
    import numpy as np
    import soundfile as sf
    samples, rate = sf.read(str(path), dtype="float32")
    if rate != 16000 or samples.ndim != 1:
        sys.exit(f"{path}: needs 16 kHz mono")
    return np.ascontiguousarray(samples)


# ---------------------------------------------------------------------------------------
# Workers: one engine in this process, figures and transcripts to a JSON file

def timed_encoder(run, repeat):
    run()  # warm-up
    runs = []
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        runs.append(time.perf_counter() - start)
    return statistics.median(runs)


def transcribe_all(files, transcribe):
    audio = [read_audio(f) for f in files]
    transcribe(audio[0])  # warm-up
    results, wall = [], 0.0
    for path, samples in zip(files, audio):
        start = time.perf_counter()
        text = transcribe(samples)
        elapsed = time.perf_counter() - start
        wall += elapsed
        results.append({"file": path.name, "seconds": len(samples) / 16000, "text": text.strip(), "wall_s": elapsed})
    seconds = sum(r["seconds"] for r in results)
    return {"audio_s": seconds, "wall_s": wall, "rtf": wall / seconds, "files": results}


def worker_transformers(args, files):
    import torch
    from transformers import WhisperForConditionalGeneration, WhisperProcessor
    torch.set_num_threads(args.threads)
    processor = WhisperProcessor.from_pretrained(args.model)
    model = WhisperForConditionalGeneration.from_pretrained(args.model, dtype=torch.float32).eval()
    first = read_audio(files[0])
    features = processor(first, sampling_rate=16000, return_tensors="pt").input_features
    with torch.inference_mode():
        encode = timed_encoder(lambda: model.model.encoder(features), args.repeat)

    def transcribe(samples):
        inputs = processor(samples, sampling_rate=16000, return_tensors="pt").input_features
        with torch.inference_mode():
            out = model.generate(inputs, language=args.language, task="transcribe", return_timestamps=False,
                                 do_sample=False, num_beams=1)
        return processor.batch_decode(out, skip_special_tokens=True)[0]

    report = {"encode_30s_window_s": encode}
    report.update(transcribe_all(files, transcribe))
    return report


def worker_faster_whisper(args, files, compute_type):
    import ctranslate2
    import numpy as np
    from faster_whisper import WhisperModel
    from faster_whisper.audio import pad_or_trim
    model = WhisperModel(args.model, device="cpu", compute_type=compute_type, cpu_threads=args.threads, num_workers=1)
    # The extractor gives the recording's own frames; transcribe pads them to the window.
    features = pad_or_trim(model.feature_extractor(read_audio(files[0])))[np.newaxis]
    features = ctranslate2.StorageView.from_array(np.ascontiguousarray(features, dtype=np.float32))
    encode = timed_encoder(lambda: model.model.encode(features, to_cpu=True), args.repeat)

    def transcribe(samples):
        segments, _ = model.transcribe(samples, language=args.language, task="transcribe", beam_size=1,
                                       without_timestamps=True, vad_filter=False)
        return "".join(s.text for s in segments)

    report = {"encode_30s_window_s": encode}
    report.update(transcribe_all(files, transcribe))
    return report


def worker_whisper_cpp(args, files):
    import numpy as np
    from pywhispercpp.model import Model
    model = Model(args.model, n_threads=args.threads, print_progress=False, print_realtime=False,
                  redirect_whispercpp_logs_to=None)

    def transcribe(samples):
        segments = model.transcribe(samples, language=args.language, no_timestamps=True, single_segment=False)
        return "".join(s.text for s in segments)

    # The encoder alone, on the log-mel of the first recording padded to 30 s: whisper.cpp
    # always encodes the whole window.
    import _pywhispercpp as pw
    window = np.zeros(30 * 16000, dtype=np.float32)
    first = read_audio(files[0])[: len(window)]
    window[: len(first)] = first
    pw.whisper_pcm_to_mel(model._ctx, window, len(window), args.threads)
    encode = timed_encoder(lambda: pw.whisper_encode(model._ctx, 0, args.threads), args.repeat)
    report = {"encode_30s_window_s": encode}
    report.update(transcribe_all(files, transcribe))
    return report


def peak_rss_mib():
    """This process's peak resident memory since its exec (Linux's VmHWM): ru_maxrss would
    also hold the peak of the parent's copy it was forked as."""
    try:
        for line in Path("/proc/self/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    import resource
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def run_worker(args):
    files = [Path(f) for f in args.files]
    if args.worker == "transformers":
        report = worker_transformers(args, files)
    elif args.worker == "faster-whisper-fp32":
        report = worker_faster_whisper(args, files, "float32")
    elif args.worker == "faster-whisper-int8":
        report = worker_faster_whisper(args, files, "int8")
    elif args.worker == "whisper.cpp":
        report = worker_whisper_cpp(args, files)
    else:
        sys.exit(f"unknown worker {args.worker}")
    report["engine"] = args.worker
    report["peak_rss_mib"] = peak_rss_mib()
    Path(args.json).write_text(json.dumps(report, indent=1))


# ---------------------------------------------------------------------------------------
# The models

def snapshot(name):
    from huggingface_hub import snapshot_download
    return Path(snapshot_download(f"openai/whisper-{name}"))


def ctranslate2_model(folder, work, name):
    """faster-whisper's CTranslate2 form of the same checkpoint, converted once."""
    target = work / f"ct2-whisper-{name}"
    if not (target / "model.bin").exists():
        from ctranslate2.converters import TransformersConverter
        copy = [f for f in ("tokenizer.json", "preprocessor_config.json") if (folder / f).exists()]
        TransformersConverter(str(folder), copy_files=copy).convert(str(target), force=True)
    return target


def ggml_model(name, folder, work):
    """whisper.cpp's ggml file: from its own hub repository where that is served, else
    converted from the same checkpoint the other engines load, the way whisper.cpp's
    convert-h5-to-ggml.py writes it (f16 matrices, f32 vectors and embeddings of positions:
    the form of whisper.cpp's published models). None with the reason when neither works."""
    try:
        from huggingface_hub import hf_hub_download
        return Path(hf_hub_download("ggerganov/whisper.cpp", f"ggml-{name}.bin")), "ggerganov/whisper.cpp"
    except Exception as error:  # noqa: BLE001 - any failure means: not available here
        cause = error.__cause__ or error.__context__ or error
        served = f"ggerganov/whisper.cpp ggml-{name}.bin not served here ({str(cause).splitlines()[0][:60]})"
    target = work / f"ggml-whisper-{name}-converted.bin"
    try:
        if not target.exists():
            convert_to_ggml(folder, target)
        return target, f"converted from openai/whisper-{name}; {served}"
    except Exception as error:  # noqa: BLE001
        return None, f"{served}; conversion failed: {error}"


def convert_to_ggml(folder, target):
    import struct
    import numpy as np
    from safetensors.numpy import load_file
    from transformers import WhisperFeatureExtractor
    config = json.loads((folder / "config.json").read_text())
    vocab = json.loads((folder / "vocab.json").read_text())
    # GPT-2's byte-to-character table, inverted: vocab.json spells bytes as characters.
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + \
        list(range(ord("®"), ord("ÿ") + 1))
    chars, n = printable[:], 0
    for b in range(256):
        if b not in printable:
            printable.append(b)
            chars.append(256 + n)
            n += 1
    byte_of = {chr(c): b for b, c in zip(printable, chars)}
    filters = WhisperFeatureExtractor.from_pretrained(str(folder)).mel_filters.T.astype(np.float32)  # [bins, 201]
    names = {"self_attn.k_proj": "attn.key", "self_attn.q_proj": "attn.query", "self_attn.v_proj": "attn.value",
             "self_attn.out_proj": "attn.out", "self_attn_layer_norm": "attn_ln",
             "encoder_attn.k_proj": "cross_attn.key", "encoder_attn.q_proj": "cross_attn.query",
             "encoder_attn.v_proj": "cross_attn.value", "encoder_attn.out_proj": "cross_attn.out",
             "encoder_attn_layer_norm": "cross_attn_ln", "fc1": "mlp.0", "fc2": "mlp.2", "final_layer_norm": "mlp_ln",
             "encoder.layer_norm.bias": "encoder.ln_post.bias", "encoder.layer_norm.weight": "encoder.ln_post.weight",
             "encoder.embed_positions.weight": "encoder.positional_embedding",
             "decoder.layer_norm.bias": "decoder.ln.bias", "decoder.layer_norm.weight": "decoder.ln.weight",
             "decoder.embed_positions.weight": "decoder.positional_embedding",
             "decoder.embed_tokens.weight": "decoder.token_embedding.weight"}
    tensors = load_file(str(folder / "model.safetensors"))
    partial = target.with_suffix(".partial")
    with open(partial, "wb") as out:
        out.write(struct.pack("i", 0x67676D6C))
        for key in ("vocab_size", "max_source_positions", "d_model", "encoder_attention_heads", "encoder_layers",
                    "max_target_positions", "d_model", "decoder_attention_heads", "decoder_layers", "num_mel_bins"):
            out.write(struct.pack("i", config[key]))
        out.write(struct.pack("i", 1))  # f16
        out.write(struct.pack("ii", *filters.shape))
        out.write(filters.tobytes())
        out.write(struct.pack("i", len(vocab)))
        for token, _ in sorted(vocab.items(), key=lambda item: item[1]):
            text = bytes(byte_of[c] for c in token)
            out.write(struct.pack("i", len(text)))
            out.write(text)
        for key, data in tensors.items():
            parts = key.split(".")
            if parts[0] == "model":
                parts = parts[1:]
            if parts[0] == "proj_out":  # tied to the token embedding
                continue
            if parts[1] == "layers":
                name = ".".join([parts[0], "blocks", parts[2], names[".".join(parts[3:-1])], parts[-1]])
            else:
                name = ".".join(parts)
                name = names.get(name, name)
            data = data.squeeze()
            if name in ("encoder.conv1.bias", "encoder.conv2.bias"):
                data = data.reshape(data.shape[0], 1)
            small = data.ndim < 2 or name in ("encoder.conv1.bias", "encoder.conv2.bias",
                                              "encoder.positional_embedding", "decoder.positional_embedding")
            data = data.astype(np.float32 if small else np.float16)
            encoded = name.encode()
            out.write(struct.pack("iii", data.ndim, len(encoded), 0 if small else 1))
            for size in reversed(data.shape):
                out.write(struct.pack("i", size))
            out.write(encoded)
            out.write(data.tobytes())
    partial.rename(target)


# ---------------------------------------------------------------------------------------
# Running the engines, each in a process of its own

def run_measured(command, env):
    """Runs a command; its exit status and its peak resident memory in MiB as rusage has it."""
    process = subprocess.Popen(command, env=env)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return process.returncode, usage.ru_maxrss / 1024.0


def thread_env(threads):
    env = dict(os.environ)  # the HF_HUB_* variables go through to every download
    for key in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[key] = str(threads)
    return env


def run_engine(engine, model_arg, files, args, out):
    env = thread_env(args.threads)
    if engine == "parlivo":
        command = [args.bench, str(model_arg), *map(str, files), "--threads", str(args.threads), "--language",
                   args.language, "--repeat", str(args.repeat), "--json", str(out)]
        if args.dump:
            command += ["--dump", str(args.dump)]
    else:
        command = [sys.executable, __file__, "--worker", engine, "--model", str(model_arg), "--threads",
                   str(args.threads), "--language", args.language, "--repeat", str(args.repeat), "--json", str(out),
                   *map(str, files)]
    start = time.perf_counter()
    code, rss = run_measured(command, env)
    if code != 0:
        return {"engine": engine, "error": f"exit status {code}"}
    report = json.loads(Path(out).read_text())
    report["engine"] = engine
    # The engine's own figure where it gives one (see peak_rss_mib); the rusage of the
    # child, which can hold this harness's size at the fork, only where it does not.
    report.setdefault("peak_rss_mib", rss)
    report["peak_rss_rusage_mib"] = rss
    report["process_s"] = time.perf_counter() - start
    return report


# ---------------------------------------------------------------------------------------
# Word error rate

def make_normalisers(model_folder):
    """Whisper's English normaliser (numbers, spellings, titles: what its published WERs
    use), and a plain one that only folds case and drops punctuation."""
    def plain(text):
        text = text.lower().replace("-", " ")
        text = re.sub(r"[^\w\s']", " ", text)
        return " ".join(text.split())
    whisper = plain
    try:
        from transformers import WhisperTokenizer
        tokenizer = WhisperTokenizer.from_pretrained(str(model_folder))
        whisper = tokenizer.normalize
    except Exception:  # noqa: BLE001
        pass
    return whisper, plain


def wer(references, hypotheses, normalise):
    import jiwer
    refs = [normalise(r) for r in references]
    hyps = [normalise(h) for h in hypotheses]
    return jiwer.wer(refs, hyps)


# ---------------------------------------------------------------------------------------
# The reference check

def check(name, folder, files, parlivo, args):
    """Parlivo's full-window transcripts against transformers', tensor by tensor where they part."""
    import numpy as np
    import torch
    from transformers import WhisperForConditionalGeneration, WhisperProcessor
    torch.set_num_threads(args.threads)
    processor = WhisperProcessor.from_pretrained(str(folder))
    model = WhisperForConditionalGeneration.from_pretrained(str(folder), dtype=torch.float32).eval()
    eot = model.generation_config.eos_token_id
    d = model.config.d_model
    ours = {r["file"]: r for r in parlivo["files"]}
    lines = [f"### Reference check, whisper-{name}: Parlivo (full window) against transformers", "",
             "| file | same tokens | same text | trimmed same | max abs diff log-mel | max abs diff encoder | "
             "first differing token |", "|---|---|---|---|---|---|---|"]
    differences = []
    for path in files:
        samples = read_audio(path)
        features = processor(samples, sampling_rate=16000, return_tensors="pt").input_features
        with torch.inference_mode():
            generated = model.generate(features, language=args.language, task="transcribe", return_timestamps=False,
                                       do_sample=False, num_beams=1)[0].tolist()
            encoder = model.model.encoder(features).last_hidden_state[0].numpy()
        # The sampled tokens: after the start sequence, up to the end of text.
        start = 0
        while start < len(generated) and generated[start] >= eot:
            start += 1
        theirs = [t for t in generated[start:] if t < eot]
        text = processor.decode(theirs, skip_special_tokens=True).strip()
        r = ours[path.name]
        mine = [t for t in r["tokens_full"] if t < eot]
        stem = path.stem
        mel_diff = enc_diff = "n/a"
        if args.dump:
            mel = np.fromfile(args.dump / f"{stem}.mel.f32", dtype=np.float32).reshape(features.shape[1], -1)
            enc = np.fromfile(args.dump / f"{stem}.encoder.f32", dtype=np.float32).reshape(-1, d)
            mel_diff = f"{np.abs(mel - features[0].numpy()).max():.2e}"
            enc_diff = f"{np.abs(enc - encoder).max():.2e}"
        first = "-"
        if mine != theirs:
            i = next((i for i, (a, b) in enumerate(zip(mine, theirs)) if a != b), min(len(mine), len(theirs)))
            # transformers' own logits at that step, on the shared prefix: a near tie says
            # the two part on rounding, a wide gap says a fault.
            prefix = generated[:start] + theirs[:i]
            with torch.inference_mode():
                logits = model(input_features=features, decoder_input_ids=torch.tensor([prefix])).logits[0, -1]
            a = mine[i] if i < len(mine) else eot
            b = theirs[i] if i < len(theirs) else eot
            margin = float(logits[b] - logits[a])
            first = (f"#{i}: ours {processor.decode([a])!r} vs {processor.decode([b])!r}, "
                     f"transformers' logit margin {margin:.3f}")
            differences.append((path.name, r["text_full"], text, first))
        lines.append(f"| {path.name} | {'yes' if mine == theirs else 'NO'} | "
                     f"{'yes' if r['text_full'] == text else 'NO'} | {'yes' if r['text'] == r['text_full'] else 'NO'} | "
                     f"{mel_diff} | {enc_diff} | {first} |")
    lines.append("")
    if differences:
        for fname, a, b, first in differences:
            lines += [f"- {fname}: Parlivo: {a!r}", f"  transformers: {b!r}", f"  {first}"]
    else:
        lines.append(f"All {len(files)} transcripts are token for token the same as transformers'.")
    trimmed = [r["file"] for r in parlivo["files"] if r["text"] != r["text_full"]]
    if trimmed:
        lines.append("")
        lines.append("With the encoder trimmed (the default), these differ from the full window:")
        for r in parlivo["files"]:
            if r["text"] != r["text_full"]:
                lines.append(f"- {r['file']}: trimmed {r['text']!r}, full {r['text_full']!r}")
    return lines, len(differences)


# ---------------------------------------------------------------------------------------

def fmt(value, pattern):
    return "n/a" if value is None else format(value, pattern)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--worker")
    parser.add_argument("--model")
    parser.add_argument("--json")
    parser.add_argument("files", nargs="*")
    parser.add_argument("--models", default="tiny,base,small")
    parser.add_argument("--engines", default=",".join(ENGINES))
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--language", default="en")
    parser.add_argument("--repeat", type=int, default=3, help="encoder runs (median) after one warm-up")
    parser.add_argument("--bench", help="the bench_whisper program")
    parser.add_argument("--work", default="build/bench-whisper", help="converted models, audio and results")
    parser.add_argument("--check", action="store_true", help="compare Parlivo's transcripts with transformers'")
    args = parser.parse_args()
    if args.worker:
        run_worker(args)
        return 0

    work = Path(args.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    files, references = prepare_audio(work)
    engines = [e for e in args.engines.split(",") if e]
    out_lines = []
    failures = 0
    for name in [m for m in args.models.split(",") if m]:
        folder = snapshot(name)
        args.dump = work / f"dump-{name}" if args.check else None
        reports = []
        for engine in engines:
            model_arg = folder
            if engine.startswith("faster-whisper"):
                model_arg = ctranslate2_model(folder, work, name)
            elif engine == "whisper.cpp":
                model_arg, origin = ggml_model(name, folder, work)
                print(f"whisper.cpp model: {origin}", file=sys.stderr)
                if model_arg is None:
                    reports.append({"engine": engine, "error": f"no ggml model: {origin}"})
                    continue
            elif engine == "parlivo" and not args.bench:
                sys.exit("--bench PATH_TO_bench_whisper is needed for parlivo")
            print(f"== whisper-{name}: {engine}", file=sys.stderr, flush=True)
            reports.append(run_engine(engine, model_arg, files, args, work / f"{name}-{engine}.json"))
        normalise, plain = make_normalisers(folder)
        stems = [f.stem for f in files]
        refs = [references[s] for s in stems]
        lines = [f"### whisper-{name}, {len(files)} recordings "
                 f"({sum(r.get('audio_s', 0) for r in reports[:1]):.1f} s), {args.threads} threads", "",
                 "| engine | encoder, 30 s window (s) | encoder, trimmed (s) | real-time factor | peak RSS (MiB) | "
                 "WER (Whisper normaliser) | WER (case, punctuation) |",
                 "|---|---|---|---|---|---|---|"]
        for r in reports:
            if "error" in r:
                lines.append(f"| {r['engine']} | {r['error']} | | | | | |")
                continue
            hyps = {x["file"]: x["text"] for x in r["files"]}
            hyp = [hyps[f.name] for f in files]
            lines.append(f"| {r['engine']} | {fmt(r.get('encode_30s_window_s'), '.3f')} | "
                         f"{fmt(r.get('encode_trimmed_window_s'), '.3f')} | {r['rtf']:.3f} | "
                         f"{r['peak_rss_mib']:.0f} | {100 * wer(refs, hyp, normalise):.1f} % | "
                         f"{100 * wer(refs, hyp, plain):.1f} % |")
            if r["engine"] == "parlivo":
                full = {x["file"]: x["text_full"] for x in r["files"]}
                lines.append(f"| parlivo, full window | | | {r['rtf_full']:.3f} | | "
                             f"{100 * wer(refs, [full[f.name] for f in files], normalise):.1f} % | "
                             f"{100 * wer(refs, [full[f.name] for f in files], plain):.1f} % |")
        lines += ["", "Transcripts:", "", "| file | reference | " + " | ".join(r["engine"] for r in reports) + " |",
                  "|---" * (len(reports) + 2) + "|"]
        for f in files:
            cells = []
            for r in reports:
                cells.append("" if "error" in r else next(x["text"] for x in r["files"] if x["file"] == f.name))
            lines.append(f"| {f.name} | {references[f.stem]} | " + " | ".join(cells) + " |")
        lines.append("")
        parlivo = next((r for r in reports if r["engine"] == "parlivo" and "error" not in r), None)
        if args.check and parlivo:
            check_lines, n = check(name, folder, files, parlivo, args)
            failures += n
            lines += check_lines + [""]
        print("\n".join(lines), flush=True)
        out_lines += lines
        (work / f"{name}-report.json").write_text(json.dumps(reports, indent=1))
    (work / "report.md").write_text("\n".join(out_lines) + "\n")
    print(f"written to {work / 'report.md'}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
