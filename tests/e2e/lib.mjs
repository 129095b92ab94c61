// Shared helpers of the browser tests: start a program of the build, open Chromium,
// wait for conditions with a time limit, write screenshots under the build folder.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

// Skip (exit 77) when the browser pieces are not installed.
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  console.log('playwright-core is not installed (run ./scripts/install-node); skipping');
  process.exit(77);
}
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
if (!fs.existsSync(chromiumPath)) {
  console.log(`${chromiumPath} is not installed; skipping`);
  process.exit(77);
}

export const buildDir = process.env.PARLIVO_BUILD_DIR || path.resolve('build');
export const shotDir = path.join(buildDir, 'e2e-screenshots');
fs.mkdirSync(shotDir, { recursive: true });

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
    s.on('error', reject);
  });
}

// Temporary folders (profiles, Chromium's user data, devserver data) go when the test ends
// well; a failed test leaves them to be looked at.
const tempDirs = [];
process.on('exit', (code) => {
  if (code !== 0) return;
  for (const dir of tempDirs) {
    try {
      fs.rmSync(dir, { recursive: true, force: true, maxRetries: 2 });
    } catch {
      // a program of the test still writing there: left for the system's own clean-up
    }
  }
});
export function tempDir(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `parlivo-${name}-`));
  tempDirs.push(dir);
  return dir;
}

// Starts a program and waits until its output matches ready; resolves with the process
// and everything it printed so far (kept up to date in proc.output).
export async function startProgram(bin, args, ready, timeoutMs = 15000, env = process.env) {
  const proc = spawn(path.join(buildDir, 'bin', bin), args, { stdio: ['pipe', 'pipe', 'pipe'], env });
  proc.output = '';
  const onData = (d) => { proc.output += d.toString(); };
  proc.stdout.on('data', onData);
  proc.stderr.on('data', onData);
  const exited = new Promise((resolve) => proc.on('exit', (code) => { proc.exitCode_ = code; resolve(code); }));
  proc.exited = exited;
  const start = Date.now();
  while (!ready.test(proc.output)) {
    if (proc.exitCode_ !== undefined) throw new Error(`${bin} exited early:\n${proc.output}`);
    if (Date.now() - start > timeoutMs) throw new Error(`${bin} did not get ready:\n${proc.output}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  return proc;
}

export async function stopProgram(proc) {
  if (!proc) return;
  if (proc.exitCode_ === undefined) {
    proc.kill('SIGTERM');
    const t = setTimeout(() => proc.kill('SIGKILL'), 5000);
    await proc.exited;
    clearTimeout(t);
  }
  // A sanitizer build (PARLIVO_SANITIZE) prints what it found on the program's error output,
  // leaks only as the program exits: such a report fails the test that ran the program.
  const report = proc.output.match(/^.*(ERROR: (Address|Leak|Thread)Sanitizer|WARNING: ThreadSanitizer|runtime error:).*$/m);
  if (report) {
    const at = proc.output.indexOf(report[0]);
    throw new Error(`${path.basename(proc.spawnfile)} reported: ${report[0]}\n${proc.output.slice(at, at + 6000)}`);
  }
}

// Starts parlivo (or parlivo-uitest) with a fresh profile on a free loopback port, with
// the scripted speech engine so that nothing leaves the machine. --verbose puts the log
// lines the tests read ("UI host listening", "connected from") on the terminal too.
// env replaces the program's environment (the tests' own has no model cache and no hub).
export async function startApp(extraArgs = [], { bin = 'parlivo', port, profile, env } = {}) {
  port = port || await freePort();
  profile = profile || tempDir('profile');
  const proc = await startProgram(bin, ['--profile', profile, '--no-browser', '--ui-port', String(port),
    '--speaker', 'none', '--verbose', ...extraArgs], /UI host listening/, 15000, env || process.env);
  const app = { proc, port, profile, url: `http://127.0.0.1:${port}/` };
  // parlivo-uitest reads commands on stdin and answers "done NAME".
  app.command = async (line) => {
    const before = proc.output.length;
    proc.stdin.write(line + '\n');
    const name = line.split(' ')[0];
    await until(`answer to ${name}`, () => proc.output.slice(before).includes(`done ${name}`), 5000);
  };
  app.saw = (text) => proc.output.includes(text);
  app.count = (text) => proc.output.split(text).length - 1;
  return app;
}

export async function launchBrowser(options = {}) {
  const userDataDir = tempDir('chromium');
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    viewport: { width: 390, height: 845 },
    deviceScaleFactor: 2,
    hasTouch: true,
    ignoreHTTPSErrors: true,
    ...options,
  });
  return context;
}

export async function until(what, fn, timeoutMs = 10000) {
  const start = Date.now();
  for (;;) {
    let v;
    try { v = await fn(); } catch { v = false; }
    if (v) return v;
    if (Date.now() - start > timeoutMs) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export async function shot(page, name) {
  await page.screenshot({ path: path.join(shotDir, name + '.png') });
}

export function check(cond, message) { if (!cond) throw new Error(message); }

// Runs named async cases one after another; exits non-zero when one fails.
// PARLIVO_E2E_ONLY (a part of a case's name) runs only the cases whose names contain it.
export async function run(cases) {
  let failed = 0;
  const only = process.env.PARLIVO_E2E_ONLY;
  if (only) cases = Object.fromEntries(Object.entries(cases).filter(([name]) => name.includes(only)));
  for (const [name, fn] of Object.entries(cases)) {
    const t0 = Date.now();
    try {
      await fn();
      console.log(`ok   ${name} (${Date.now() - t0} ms)`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${name}: ${e && e.stack || e}`);
    }
  }
  console.log(`${Object.keys(cases).length - failed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

// Starts parlivo-devserver on a free loopback port with a fresh data folder; the app gets
// its speech region ("offline") and accounts from it.
export async function startBackend() {
  const port = await freePort();
  const data = tempDir('devserver');
  const proc = await startProgram('parlivo-devserver', ['--port', String(port), '--data', data], /listening on/);
  return { proc, port, data, url: `http://127.0.0.1:${port}` };
}

// 16 kHz 16-bit mono samples of a WAV file's data chunk (resampled linearly when needed).
export function wavSamples(wav) {
  const src = fs.readFileSync(wav);
  let at = 12, pcm = null, rate = 16000;
  while (at + 8 <= src.length) {
    const id = src.toString('ascii', at, at + 4), size = src.readUInt32LE(at + 4);
    if (id === 'fmt ') rate = src.readUInt32LE(at + 12);
    if (id === 'data') { pcm = src.subarray(at + 8, at + 8 + Math.min(size, src.length - at - 8)); break; }
    at += 8 + size + (size & 1);
  }
  const input = new Int16Array(pcm.buffer.slice(pcm.byteOffset, pcm.byteOffset + (pcm.length & ~1)));
  if (rate === 16000) return input;
  const out = new Int16Array(Math.floor(input.length * 16000 / rate));
  for (let i = 0; i < out.length; i++) {
    const x = i * rate / 16000, k = Math.floor(x), f = x - k;
    out[i] = Math.round(input[k] * (1 - f) + (input[Math.min(k + 1, input.length - 1)] || 0) * f);
  }
  return out;
}

// A 16 kHz 16-bit mono WAV file of pieces of samples, each followed by seconds of silence.
export function wavOf(pieces, pauseSeconds = 2) {
  const parts = [];
  for (const p of pieces) parts.push(Buffer.from(p.buffer, p.byteOffset, p.byteLength), Buffer.alloc(32000 * pauseSeconds));
  const data = Buffer.concat(parts);
  const head = Buffer.alloc(44);
  head.write('RIFF', 0); head.writeUInt32LE(36 + data.length, 4); head.write('WAVEfmt ', 8);
  head.writeUInt32LE(16, 16); head.writeUInt16LE(1, 20); head.writeUInt16LE(1, 22);
  head.writeUInt32LE(16000, 24); head.writeUInt32LE(32000, 28); head.writeUInt16LE(2, 32); head.writeUInt16LE(16, 34);
  head.write('data', 36); head.writeUInt32LE(data.length, 40);
  const file = path.join(tempDir('speech'), 'speech.wav');
  fs.writeFileSync(file, Buffer.concat([head, data]));
  return file;
}

// Recorded speech of Debian's pocketsphinx-testdata, for Chromium's fake microphone.
export const speechWav = '/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav';

// The recorded speech followed by seconds of silence, as a new 16-bit mono WAV file: the
// fake microphone loops its file, and the pause lets each loop end as one utterance.
export function speechWithPause(seconds = 2, wav = speechWav) {
  const src = fs.readFileSync(wav);
  let at = 12, pcm = null, rate = 16000;
  while (at + 8 <= src.length) {
    const id = src.toString('ascii', at, at + 4), size = src.readUInt32LE(at + 4);
    if (id === 'fmt ') rate = src.readUInt32LE(at + 12);
    if (id === 'data') { pcm = src.subarray(at + 8, at + 8 + size); break; }
    at += 8 + size + (size & 1);
  }
  const data = Buffer.concat([pcm, Buffer.alloc(Math.round(rate * seconds) * 2)]);
  const head = Buffer.alloc(44);
  head.write('RIFF', 0); head.writeUInt32LE(36 + data.length, 4); head.write('WAVEfmt ', 8);
  head.writeUInt32LE(16, 16); head.writeUInt16LE(1, 20); head.writeUInt16LE(1, 22);
  head.writeUInt32LE(rate, 24); head.writeUInt32LE(rate * 2, 28); head.writeUInt16LE(2, 32); head.writeUInt16LE(16, 34);
  head.write('data', 36); head.writeUInt32LE(data.length, 40);
  const out = path.join(tempDir('speech'), 'speech.wav');
  fs.writeFileSync(out, Buffer.concat([head, data]));
  return out;
}

// Chromium's arguments for a page whose microphone plays wav, with audio allowed to play
// unless autoplay is false.
export function micBrowserArgs(wav, { autoplay = true } = {}) {
  return ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--use-fake-device-for-media-stream',
    '--use-fake-ui-for-media-stream', `--use-file-for-fake-audio-capture=${wav}`,
    ...(autoplay ? ['--autoplay-policy=no-user-gesture-required'] : [])];
}

// A browser whose microphone plays wav (granted to the page), with audio allowed to play.
export async function launchBrowserWithMic(wav = null, options = {}) {
  if (!fs.existsSync(speechWav)) {
    console.log(`${speechWav} is not installed; skipping`);
    process.exit(77);
  }
  wav = wav || speechWithPause();
  return launchBrowser({ args: micBrowserArgs(wav), permissions: ['microphone'], ...options });
}

// Screenshots of the page at the phone size it has and at a 1280 x 800 desktop window.
export async function shots(page, name) {
  const phone = page.viewportSize();
  await shot(page, `${name}-phone`);
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.waitForTimeout(300);
  await shot(page, `${name}-desktop`);
  await page.setViewportSize(phone);
  await page.waitForTimeout(300);
}

// Visible texts whose colour on the background drawn behind them is below WCAG AA (4.5:1,
// 3:1 for large text: 24 px, or 18.66 px bold). The background is the nearest ancestor
// with an opaque background colour; texts over an image or a gradient are left out. With
// asDrawn, a translucent text colour is taken as drawn, blended over that background, and a
// coloured run inside a text (a partial result's tint) counts as a text of its own; without
// it such texts are left out.
export async function lowContrastTexts(page, { asDrawn = false } = {}) {
  return page.evaluate((asDrawn) => {
    const parse = (c) => { const m = c.match(/rgba?\(([^)]+)\)/); if (!m) return null; const p = m[1].split(/[ ,/]+/).filter(Boolean).map(Number); return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 }; };
    const lum = ({ r, g, b }) => { const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; }; return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b); };
    const out = [];
    const runs = [];
    for (const t of document.querySelectorAll('.pl-text')) {
      runs.push(t);
      if (asDrawn) for (const s of t.querySelectorAll('span')) runs.push(s);
    }
    for (const t of runs) {
      const text = t.textContent.trim();
      if (!text || t.closest('[inert]') || !t.checkVisibility({ opacityProperty: true, visibilityProperty: true })) continue;
      const r = t.getBoundingClientRect();
      if (r.width < 1 || r.bottom < 0 || r.top > innerHeight) continue;
      const cs = getComputedStyle(t);
      let fg = parse(cs.color);
      let bg = null, skip = false, opacity = 1;
      for (let e = t; e && e !== document.documentElement; e = e.parentElement) {
        const s = getComputedStyle(e);
        if (s.backgroundImage !== 'none') { skip = true; break; }
        const c = parse(s.backgroundColor);
        if (c && c.a >= 0.99) { bg = c; break; }
        opacity *= Number(s.opacity);
      }
      if (skip || !fg || !bg || (!asDrawn && fg.a < 0.99)) continue;
      const a = asDrawn ? fg.a * opacity : 1;
      fg = { r: fg.r * a + bg.r * (1 - a), g: fg.g * a + bg.g * (1 - a), b: fg.b * a + bg.b * (1 - a) };
      const [hi, lo] = [lum(fg), lum(bg)].sort((x, y) => y - x);
      const ratio = (hi + 0.05) / (lo + 0.05);
      // The document is drawn scaled: the size that counts is the one on the screen.
      const layer = t.closest('.pl-layer');
      const scale = layer && getComputedStyle(layer).transform !== 'none' ? new DOMMatrix(getComputedStyle(layer).transform).a : 1;
      const px = parseFloat(cs.fontSize) * scale, bold = Number(cs.fontWeight) >= 700;
      const need = px >= 24 || (bold && px >= 18.66) ? 3 : 4.5;
      if (ratio < need) out.push(`"${text.slice(0, 30)}" ${ratio.toFixed(2)}:1 (needs ${need})`);
    }
    return out;
  }, asDrawn);
}
