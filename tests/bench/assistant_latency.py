#!/usr/bin/env python3
"""The smart assistant's two requests through the devserver's local model, as the app sends
them: the summary and the to-do list of a meeting, streamed. Prints, per transcript and
request, the seconds to the first streamed text, to its first point (a whole line past the
to-do list's heading; "—" when there is none) and to the whole answer, the parts the
transcript was read in, and the answer itself.

  tests/bench/assistant_latency.py [--model REPO] [--threads 2] [--cpus 0,1] [FILE ...]

FILE: transcripts, one utterance a line (default: the ten-minute meeting of
tests/bench/chat-meeting.txt and the LibriVox reading of the browser tests). The devserver
runs pinned to --cpus with --threads generation threads. A benchmark, not a test: ./test
never runs it. Standard library only.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SUMMARY = ("下面是一场会议的说话记录，请提取一下会议摘要, 以-xxx \n 1.xx \n\n -xxx \n 2.xxx的形式列出来，"
           "不需要其他额外的信息，用于文本显示，使用{}做为输出语言")
TODO = ("下面是一场会议的说话记录，请提取一下会议的待办事项，以待办事项如下:\n 1.xxx \n2.xxx\n的形式列出来，"
        "不需要其他额外的信息，用于文本显示，使用{}回答")
HEADINGS = ("To-do items:", "待办事项如下:")
LIBRIVOX = """And Mr. John Dashwood had then leisure to consider how much there might be prudently in his power to do for them.
He was not an ill-disposed young man, unless to be rather cold-hearted and rather selfish is to be ill-disposed.
Had he married a more amiable woman, he might have been made still more respectable than he was.
He might even have been made amiable himself.
"""


def utterances(path):
    """A transcript file as the app's records: one utterance per non-empty line, without the
    speaker's name that a script puts before it ("Anna: ..."): a recognizer writes none."""
    label = re.compile(r"^[A-Z][a-z]+( [A-Z][a-z]+)?: ")
    with open(path, encoding="utf-8") as f:
        return [label.sub("", line.strip()) for line in f if line.strip()]


def start_devserver(model, threads, cpus, data):
    conf = json.load(open(os.path.join(ROOT, "config", "parlivo.conf"), encoding="utf-8"))
    conf["devserver"]["chatModel"] = model
    conf["devserver"]["chatThreads"] = threads
    path = os.path.join(data, "parlivo.conf")
    json.dump(conf, open(path, "w", encoding="utf-8"))
    cmd = [os.path.join(ROOT, "build", "bin", "parlivo-devserver"), "--port", "0", "--data", data, "--config", path]
    if cpus and shutil.which("taskset"):
        cmd = ["taskset", "-c", cpus] + cmd
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    address = None
    ready = threading.Event()

    def read():
        nonlocal address
        for line in proc.stdout:
            lines.append(line)
            m = re.search(r"listening on (http://127\.0\.0\.1:\d+)", line)
            if m:
                address = m.group(1)
            if "devserver chat: loaded" in line or "extractive summariser answers" in line:
                ready.set()

    threading.Thread(target=read, daemon=True).start()
    if not ready.wait(900):
        proc.kill()
        sys.exit("the devserver did not load its model:\n" + "".join(lines))
    return proc, address, conf["chatToken"], lines


def ask(address, token, prompt, records):
    body = json.dumps({"messages": [{"role": "system", "content": prompt},
                                    {"role": "user", "content": "内容如下: " + "".join(r + "\n" for r in records)}],
                       "stream": True}).encode()
    req = urllib.request.Request(address + "/api/openai/v1/chat/completions", data=body, method="POST",
                                 headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    started = time.monotonic()
    first = point = None
    text = ""
    with urllib.request.urlopen(req, timeout=600) as r:
        for raw in r:
            line = raw.decode("utf-8").strip()
            if not line.startswith("data: ") or line == "data: [DONE]":
                continue
            chunk = json.loads(line[6:])
            for choice in chunk.get("choices", []):
                piece = choice.get("delta", {}).get("content") or ""
                if piece and first is None:
                    first = time.monotonic() - started
                text += piece
                # The first whole line that is more than the to-do list's heading.
                lines = [l for l in text.split("\n")[:-1] if l.strip() and l not in HEADINGS]
                if lines and point is None:
                    point = time.monotonic() - started
    return first, point, time.monotonic() - started, text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", default="")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--cpus", default="0,1")
    ap.add_argument("--locale", default="en-US")
    ap.add_argument("files", nargs="*")
    args = ap.parse_args()
    transcripts = [(f, utterances(f)) for f in args.files] or [
        ("ten-minute meeting", utterances(os.path.join(ROOT, "tests", "bench", "chat-meeting.txt"))),
        ("LibriVox reading", [l for l in LIBRIVOX.splitlines() if l])]
    data = tempfile.mkdtemp(prefix="parlivo-assistant-bench-")
    proc, address, token, log = start_devserver(args.model, args.threads, args.cpus, data)
    try:
        print("| transcript | words | request | first text | first point | whole answer | parts |")
        print("|---|---|---|---|---|---|---|")
        answers = []
        for name, records in transcripts:
            words = sum(len(r.split()) for r in records)
            for kind, prompt in (("summary", SUMMARY), ("to-do", TODO)):
                mark = len(log)
                first, point, total, text = ask(address, token, prompt.format(args.locale), records)
                parts = "?"
                for line in log[mark:]:
                    m = re.search(r"(\d+) parts?, ", line)
                    if m:
                        parts = m.group(1)
                seconds = lambda s: "—" if s is None else f"{s:.1f} s"
                print(f"| {name} | {words} | {kind} | {seconds(first)} | {seconds(point)} | {total:.1f} s | {parts} |",
                      flush=True)
                answers.append((name, kind, text))
        for name, kind, text in answers:
            print(f"\n### {name}, {kind}\n{text}")
    finally:
        proc.terminate()
        proc.wait(10)
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
