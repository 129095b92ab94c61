// Checks the cloud speech stand-in (tests/support/CloudSpeechStandIn) against the service's
// official JavaScript SDK, a client nobody here wrote: the SDK's events for the stand-in's
// script must come out as the script says, and the stand-in must find nothing wrong in
// what the SDK sent.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';

const require = createRequire(import.meta.url);
let sdk;
try {
  sdk = require('microsoft-cognitiveservices-speech-sdk');
} catch {
  console.log('SKIP: microsoft-cognitiveservices-speech-sdk is not installed');
  process.exit(77);
}
const buildDir = process.env.PARLIVO_BUILD_DIR ?? 'build';
const standInProgram = path.join(buildDir, 'bin', 'parlivo-speech-standin');
const key = '0123456789abcdef0123456789abcdef';

async function withStandIn(script, body) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'parlivo-sdk-'));
  const file = path.join(dir, 'script.json');
  fs.writeFileSync(file, JSON.stringify(script));
  const child = spawn(standInProgram, [file], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  const port = await new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /PORT (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', (code) => reject(new Error(`stand-in exited ${code}`)));
  });
  try {
    await body(port);
  } finally {
    child.stdin.end();
    await new Promise((resolve) => child.on('exit', resolve));
    fs.rmSync(dir, { recursive: true, force: true });
  }
  const report = JSON.parse(out.trim().split('\n').pop());
  return report;
}

function recognize(port, { subscriptionKey = key, targets = ['de'], audioMs = 1500 } = {}) {
  const config = sdk.SpeechTranslationConfig.fromEndpoint(
    new URL(`ws://127.0.0.1:${port}/stt/speech/universal/v2`), subscriptionKey);
  config.speechRecognitionLanguage = 'en-US';
  for (const t of targets) config.addTargetLanguage(t);
  const push = sdk.AudioInputStream.createPushStream();
  push.write(new Uint8Array(audioMs * 32).buffer);
  push.close();
  const recognizer = new sdk.TranslationRecognizer(config, sdk.AudioConfig.fromStreamInput(push));
  const events = { recognizing: [], recognized: [], canceled: null };
  return new Promise((resolve) => {
    const timer = setTimeout(() => finish('timeout'), 30000);
    function finish(why) {
      clearTimeout(timer);
      recognizer.stopContinuousRecognitionAsync(() => { recognizer.close(); resolve({ ...events, why }); },
        () => { recognizer.close(); resolve({ ...events, why }); });
    }
    recognizer.recognizing = (_, e) => events.recognizing.push({ text: e.result.text, de: e.result.translations.get('de') });
    recognizer.recognized = (_, e) => events.recognized.push({
      reason: e.result.reason, text: e.result.text, de: e.result.translations?.get('de'), offset: e.result.offset,
    });
    recognizer.canceled = (_, e) => {
      events.canceled = { reason: e.reason, code: e.errorCode, details: e.errorDetails };
      finish('canceled');
    };
    recognizer.startContinuousRecognitionAsync();
  });
}

const utterance = (text, de, audioMs = 500, extra = {}) =>
  ({ audioMs, partials: [text.slice(0, 3)], text, translations: { de }, ...extra });

let failures = 0;
async function check(name, fn) {
  try {
    await fn();
    console.log(`ok - ${name}`);
  } catch (e) {
    failures++;
    console.log(`not ok - ${name}\n${e.stack}`);
  }
}

await check('from-to session: partials, finals with translations, end of stream', async () => {
  let events;
  const report = await withStandIn(
    { key, turns: [{ utterances: [utterance('Hello there.', 'Hallo.'), utterance('Good morning.', 'Guten Morgen.', 700)] }] },
    async (port) => { events = await recognize(port); });
  assert.deepEqual(report.problems, []);
  assert.deepEqual(events.recognizing.map((r) => [r.text, r.de]), [['Hel', 'Hallo.'], ['Goo', 'Guten Morgen.']]);
  assert.deepEqual(events.recognized.filter((r) => r.text).map((r) => [r.reason, r.text, r.de]),
    [[sdk.ResultReason.TranslatedSpeech, 'Hello there.', 'Hallo.'], [sdk.ResultReason.TranslatedSpeech, 'Good morning.', 'Guten Morgen.']]);
  assert.equal(events.recognized.find((r) => r.text === 'Good morning.').offset, 500 * 10000);
  assert.equal(events.canceled?.reason, sdk.CancellationReason.EndOfStream);
});

await check('translation.response form gives the same events', async () => {
  let events;
  await withStandIn(
    { key, turns: [{ utterances: [utterance('Hello there.', 'Hallo.', 500, { form: 'response' })] }] },
    async (port) => { events = await recognize(port, { audioMs: 800 }); });
  console.log(`  # translation.response: ${JSON.stringify(events.recognized)}`);
  assert.deepEqual(events.recognized.filter((r) => r.text).map((r) => [r.text, r.de]), [['Hello there.', 'Hallo.']]);
});

await check('wrong key: canceled with an error', async () => {
  let events;
  await withStandIn({ key }, async (port) => { events = await recognize(port, { subscriptionKey: 'f'.repeat(32) }); });
  assert.equal(events.canceled?.reason, sdk.CancellationReason.Error);
  console.log(`  # 401 details: ${events.canceled.details} code ${events.canceled.code}`);
  assert.match(events.canceled.details, /Unable to contact server.*401/);
});

await check('close code 1007: canceled with the reason and the code', async () => {
  let events;
  await withStandIn(
    { key, turns: [{ utterances: [], end: 'close', closeCode: 1007, closeReason: 'Invalid audio format' }] },
    async (port) => { events = await recognize(port); });
  assert.equal(events.canceled?.reason, sdk.CancellationReason.Error);
  assert.match(events.canceled.details, /1007/);
  console.log(`  # 1007 details: ${events.canceled.details}`);
});

// The SDK keeps the recognised text of a phrase whose translation failed (RecognizedSpeech,
// no translations) and goes on; the engine reports that phrase too and then cancels.
await check('translation failure: the phrase comes as recognised speech without translations', async () => {
  let events;
  await withStandIn(
    { key, turns: [{ utterances: [{ audioMs: 300, text: 'Hi.', translationStatus: 'Error', failureReason: 'Translation service unavailable' }] }] },
    async (port) => { events = await recognize(port, { audioMs: 600 }); });
  console.log(`  # TranslationStatus Error: recognized ${JSON.stringify(events.recognized)} canceled ${JSON.stringify(events.canceled)}`);
  assert.deepEqual(events.recognized.filter((r) => r.text).map((r) => [r.reason, r.text, r.de]),
    [[sdk.ResultReason.RecognizedSpeech, 'Hi.', undefined]]);
});

process.exit(failures ? 1 : 0);
