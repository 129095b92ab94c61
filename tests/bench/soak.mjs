// The soak run of tests/bench/soak: parlivo-uitest signed in to parlivo-devserver, a page
// in headless Chromium, a bilingual meeting on a WAV file at real time with the scripted
// engine (an utterance every few seconds for the whole run), closed at the end. Prints a
// line per sample and a JSON summary; exits non-zero when memory grew by more than 30 MB
// beyond the record's text, open files or threads grew, or the record is incomplete.
import fs from 'node:fs';
import path from 'node:path';
import { startApp, startProgram, stopProgram, launchBrowser, until, tempDir } from '../e2e/lib.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? Number(args[i + 1]) : fallback;
};
const minutes = option('--minutes', 3);
const interval = option('--interval', 10);
const seconds = Math.round(minutes * 60);

const work = tempDir('soak');
// Ten seconds of silence (the file delivers silence past its end), and a script with an
// utterance every 4 s of audio time, alternating languages, until after the run.
function writeWav(file, secs) {
  const bytes = 16000 * 2 * secs;
  const h = Buffer.alloc(44);
  h.write('RIFF', 0); h.writeUInt32LE(36 + bytes, 4); h.write('WAVEfmt ', 8);
  h.writeUInt32LE(16, 16); h.writeUInt16LE(1, 20); h.writeUInt16LE(1, 22); h.writeUInt32LE(16000, 24);
  h.writeUInt32LE(32000, 28); h.writeUInt16LE(2, 32); h.writeUInt16LE(16, 34); h.write('data', 36);
  h.writeUInt32LE(bytes, 40);
  fs.writeFileSync(file, Buffer.concat([h, Buffer.alloc(bytes)]));
}
const wav = path.join(work, 'silence.wav');
writeWav(wav, 10);
const utterances = [];
for (let t = 1, i = 0; t < seconds + 60; t += 4, i++) {
  const zh = i % 2 === 0;
  const text = zh ? `第${i}句话。` : `Sentence number ${i}.`;
  const other = zh ? `Sentence number ${i}.` : `第${i}句话。`;
  const translations = zh ? { 'en-US': other, 'zh-CN': text } : { 'en-US': text, 'zh-CN': other };
  utterances.push({ offset: t, language: zh ? 'zh-CN' : 'en-US', translations,
    partials: [{ at: t + 0.8, text: text.slice(0, 3) }], final: { at: t + 2, text, translations } });
}
const script = path.join(work, 'script.json');
fs.writeFileSync(script, JSON.stringify({ utterances, endOfStream: false }));

function sample(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (key) => Number((status.match(new RegExp(`${key}:\\s+(\\d+)`)) || [0, 0])[1]);
  return { rssMb: kb('VmRSS') / 1024, files: fs.readdirSync(`/proc/${pid}/fd`).length, threads: kb('Threads') };
}

const server = await startProgram('parlivo-devserver', ['--port', '0', '--data', path.join(work, 'server'),
  '--config', 'config/parlivo.conf'], /listening/);
const backend = server.output.match(/listening on (\S+)/)[1].replace(/\/$/, '');
const profile = path.join(work, 'profile');
let app, ctx;
try {
  app = await startApp(['--backend', backend, '--engine', 'scripted', '--script', script, '--mic', wav],
    { bin: 'parlivo-uitest', profile });
  ctx = await launchBrowser();
  const page = await ctx.newPage();
  await page.goto(app.url);
  await until('the home view', () => page.locator('[data-name="settingsButton"]').isVisible(), 20000);
  await app.command('meeting zh-CN,en-US');
  await until('the meeting to start', () => app.saw('event meeting started'), 30000);
  const pid = app.proc.pid;
  const samples = [];
  const t0 = Date.now();
  for (;;) {
    const s = { at: Math.round((Date.now() - t0) / 1000), ...sample(pid), utterances: app.count('event utterance ') };
    samples.push(s);
    console.log(`t=${s.at}s rss=${s.rssMb.toFixed(1)} MB files=${s.files} threads=${s.threads} utterances=${s.utterances}`);
    if (s.at >= seconds) break;
    await new Promise((r) => setTimeout(r, interval * 1000));
    if (!(await page.evaluate(() => window.parlivo.state().connected))) throw new Error('the page lost its connection');
  }
  const before = app.proc.output.length;
  await app.command('meeting stop');
  const saved = app.proc.output.slice(before).match(/event meeting saved (\S+)/);
  const id = saved && saved[1];
  const data = path.join(profile, 'data');
  const records = JSON.parse(fs.readFileSync(path.join(data, 'TranslationRecord'), 'utf8'));
  const record = records.find((r) => r.File === id);
  const messages = record ? JSON.parse(JSON.parse(fs.readFileSync(path.join(data, id), 'utf8')).records) : [];
  const textBytes = record ? fs.statSync(path.join(data, id)).size : 0;
  const audioBytes = record && record.AudioFile ? fs.statSync(path.join(data, record.AudioFile)).size : 0;
  // The first sample is taken as the meeting starts; growth is measured from the one a
  // minute in (half-way in a shorter run), when the pieces a session opens are all there.
  const base = samples.find((s) => s.at >= Math.min(60, seconds / 2)) || samples[0];
  const last = samples[samples.length - 1];
  const shown = app.count('event utterance ');
  const summary = {
    minutes, samples: samples.length, utterances_shown: shown, utterances_saved: messages.length,
    record_text_kb: +(textBytes / 1024).toFixed(1), recording_kb: +(audioBytes / 1024).toFixed(1),
    rss_base_mb: +base.rssMb.toFixed(1), rss_end_mb: +last.rssMb.toFixed(1),
    rss_peak_mb: +Math.max(...samples.map((s) => s.rssMb)).toFixed(1),
    rss_growth_mb: +(last.rssMb - base.rssMb).toFixed(1),
    files_base: base.files, files_end: last.files, threads_base: base.threads, threads_end: last.threads,
  };
  console.log(JSON.stringify(summary));
  const faults = [];
  if (summary.rss_growth_mb > 30 + textBytes / 1048576) faults.push('memory grew by more than 30 MB beyond the text');
  if (last.files > base.files) faults.push('open files grew');
  if (last.threads > base.threads) faults.push('threads grew');
  if (!record) faults.push('no record was saved');
  else if (messages.length < shown) faults.push(`${shown} utterances shown, ${messages.length} saved`);
  // Silence encodes small: at least 4 kbit/s of recording for the time it ran.
  if (record && audioBytes < seconds * 500) faults.push('the recording is short');
  for (const f of faults) console.log(`FAIL ${f}`);
  process.exitCode = faults.length ? 1 : 0;
} finally {
  if (ctx) await ctx.close();
  if (app) await stopProgram(app.proc);
  await stopProgram(server);
}
