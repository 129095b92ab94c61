#!/usr/bin/env python3
"""How long after the end of each utterance its final text comes, with the neural engine
fed in real time: the LibriVox recordings of pocketsphinx-testdata, two seconds of silence
after each, through `parlivo-speech recognize` (no --fast), pinned to the given cores.

    tests/bench/neural_latency.py [--cpus 0,1] [--threads 2] [--to de-DE] MODEL...
                                   (MODEL: tiny, base, small, org/name or a folder)

With --to, each final carries its translation into that language (the device's translation
models), so the latency includes it.

A final's latency is its wall time since the feed began minus the end of the speech in the
stream (the utterance's end less the 200 ms of silence the voice detection keeps after it).
"""
import argparse, json, os, statistics, subprocess, sys, tempfile, wave

LIBRIVOX = '/usr/share/pocketsphinx/test/data/librivox'
TAIL = 0.2  # seconds of silence an utterance keeps after its last speech


def recording(path):
    names = sorted(f for f in os.listdir(LIBRIVOX) if f.endswith('.wav'))
    out = wave.open(path, 'wb')
    out.setnchannels(1); out.setsampwidth(2); out.setframerate(16000)
    for name in names:
        w = wave.open(os.path.join(LIBRIVOX, name))
        assert w.getframerate() == 16000 and w.getnchannels() == 1
        out.writeframes(w.readframes(w.getnframes()))
        out.writeframes(b'\0\0' * 32000)
    out.close()
    return len(names)


def main():
    p = argparse.ArgumentParser()
    p.add_argument('models', nargs='+')
    p.add_argument('--cpus', default='0,1')
    p.add_argument('--threads', type=int, default=2)
    p.add_argument('--to', default='en-US', help='the other language of the pair')
    p.add_argument('--build', default=os.environ.get('PARLIVO_BUILD_DIR', 'build'))
    a = p.parse_args()
    short = {'tiny': 'openai/whisper-tiny', 'base': 'openai/whisper-base', 'small': 'openai/whisper-small'}
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, 'librivox.wav')
        count = recording(wav)
        print(f'English speech, translated into {a.to}:' if a.to != 'en-US' else 'English speech:')
        print(f'| model | utterances | final after the speech ended: median | max | partials per utterance |')
        print('|---|---|---|---|---|')
        for model in a.models:
            model = short.get(model, model)
            cmd = ['taskset', '-c', a.cpus, os.path.join(a.build, 'bin', 'parlivo-speech'), 'recognize',
                   '--engine', 'neural', '--model', model, '--threads', str(a.threads), '--from', 'en-US', '--to', a.to, wav]
            out = subprocess.run(cmd, capture_output=True, text=True)
            if out.returncode != 0:
                print(f'{model}: parlivo-speech failed: {out.stderr.strip()[-300:]}', file=sys.stderr)
                continue
            lines = [json.loads(l) for l in out.stdout.splitlines() if l.startswith('{')]
            finals = [l for l in lines if l['kind'] == 'recognized']
            partials = [l for l in lines if l['kind'] == 'recognizing']
            latencies = [l['elapsed'] - ((l['offset'] + l['duration']) / 1e7 - TAIL) for l in finals]
            if not latencies:
                print(f'{model}: no finals', file=sys.stderr)
                continue
            print(f'| {model} | {len(finals)} of {count} | {statistics.median(latencies):.2f} s | {max(latencies):.2f} s '
                  f'| {len(partials) / len(finals):.1f} |')


if __name__ == '__main__':
    main()
