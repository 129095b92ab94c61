// End of an utterance to its translation on the face-to-face screen, in Chromium with the
// fake microphone playing LibriVox recordings (two seconds of silence after each), English
// to German with the neural engine: recognition (Whisper) and translation (the device's
// model) together, the app pinned to two cores.
//
//   node tests/bench/face_latency.mjs [--model openai/whisper-base] [--to de-DE] [--cpus 0,1]
//
// The page itself measures: a second analyser on the microphone's stream marks when each
// stretch of speech ends (the loudness falls below a floor for half a second), and an
// observer of the screen marks when each translated line appears. A benchmark, not a
// test: ./test never runs it. Models come from the usual cache (fetched by name first).
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { buildDir, startApp, startBackend, stopProgram, launchBrowserWithMic, until, tempDir, wavOf, wavSamples } from '../e2e/lib.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const model = arg('--model', 'openai/whisper-base');
const target = arg('--to', 'de-DE');
const cpus = arg('--cpus', '0,1');
const targetName = { 'de-DE': 'German', 'fr-FR': 'French' }[target];
if (!targetName) throw new Error('--to is de-DE or fr-FR (the directions the hub serves a model for)');
const librivox = '/usr/share/pocketsphinx/test/data/librivox';
const names = fs.readdirSync(librivox).filter((f) => f.endsWith('.wav')).sort();
const wav = wavOf(names.map((n) => wavSamples(path.join(librivox, n))));

const speech = path.join(buildDir, 'bin', 'parlivo-speech');
execFileSync(speech, ['models', 'pull', model], { stdio: 'inherit' });
execFileSync(speech, ['translate', '--from', 'en-US', '--to', target, 'Hello.'], { stdio: ['ignore', 'ignore', 'inherit'] });

const dir = tempDir('latency');
const conf = path.join(dir, 'parlivo.conf');
const config = JSON.parse(fs.readFileSync(path.join('config', 'parlivo.conf'), 'utf8'));
config.speech = { model, threads: 2 };
fs.writeFileSync(conf, JSON.stringify(config));
const backend = await startBackend();
const app = await startApp(['--backend', backend.url, '--mic', 'page', '--config', conf]);
execFileSync('taskset', ['-a', '-c', '-p', cpus, String(app.proc.pid)], { stdio: 'ignore' });
const ctx = await launchBrowserWithMic(wav);
await ctx.addInitScript(() => {
  window.__ends = [];
  window.__shown = [];
  const get = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
  navigator.mediaDevices.getUserMedia = async (c) => {
    const stream = await get(c);
    const audio = new AudioContext();
    const analyser = audio.createAnalyser();
    analyser.fftSize = 512;
    audio.createMediaStreamSource(stream).connect(analyser);
    const data = new Float32Array(analyser.fftSize);
    let lastLoud = 0, speaking = false;
    setInterval(() => {
      analyser.getFloatTimeDomainData(data);
      let sum = 0;
      for (const v of data) sum += v * v;
      const now = performance.now();
      if (Math.sqrt(sum / data.length) > 0.01) { lastLoud = now; speaking = true; }
      else if (speaking && now - lastLoud > 500) { speaking = false; window.__ends.push(lastLoud); }
    }, 10);
    return stream;
  };
  new MutationObserver(() => {
    for (const el of document.querySelectorAll('[data-name="item-content"]')) {
      const text = el.textContent;
      if (!text || el.querySelector('span[style*="color"]') || el.dataset.seen === text) continue;
      el.dataset.seen = text;
      window.__shown.push({ t: performance.now(), text });
    }
  }).observe(document, { subtree: true, childList: true, characterData: true });
});
const page = await ctx.newPage();
const q = (name) => page.locator(`[data-name="${name}"]`);
try {
  await page.goto(app.url);
  await until('the home view', () => q('faceTranslation').first().isVisible());
  await q('faceTranslation').click();
  await until('the face-to-face screen', () => q('face-si-root').first().isVisible());
  // English and the target language; the session starts again with them.
  await q('firstLanguage').click();
  await until('the pair picker', () => q('new-choose-language').first().isVisible());
  for (const [wheel, lang] of [['secondList', targetName], ['firstList', 'English']]) {
    await q(wheel).locator(`[data-name="${lang}0"]`).click();
    await page.waitForTimeout(900);
  }
  await q('new-choose-language').locator('.esc-close').click();
  await page.waitForTimeout(1000);
  const first = await page.evaluate(() => window.__ends.length);
  // Two rounds of the recordings.
  const seconds = (fs.statSync(wav).size - 44) / 32000;
  await page.waitForTimeout(2 * seconds * 1000);
  const { ends, shown } = await page.evaluate(() => ({ ends: window.__ends, shown: window.__shown }));
  const english = /\b(the|and|of|to)\b/i;
  const latencies = [];
  for (const end of ends.slice(first)) {
    // The first translated line to appear after this end.
    const line = shown.find((s) => s.t > end && !english.test(s.text) && s.text.length > 20);
    if (line && line.t - end < 5000) latencies.push(line.t - end);
  }
  latencies.sort((a, b) => a - b);
  const median = latencies[Math.floor(latencies.length / 2)];
  console.log(`| model | utterances | end of speech → translation on screen: median | max |`);
  console.log(`|---|---|---|---|`);
  console.log(`| ${model} → ${target} | ${latencies.length} of ${ends.length - first} | ${(median / 1000).toFixed(2)} s | ${(latencies.at(-1) / 1000).toFixed(2)} s |`);
} finally {
  await ctx.close();
  await stopProgram(app.proc);
  await stopProgram(backend.proc);
  fs.rmSync(dir, { recursive: true, force: true });
}
