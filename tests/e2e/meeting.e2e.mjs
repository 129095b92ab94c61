// The meeting screen in the page, with Chromium's fake microphone playing a recorded WAV into
// the scripted speech engine: speech becomes bubbles with translations, pause stops the
// clock and resume continues it, and closing opens the saved record's detail.
import fs from 'node:fs';
import path from 'node:path';
import { startApp, startBackend, stopProgram, launchBrowser, launchBrowserWithMic, micBrowserArgs, until, check, run, tempDir, shot, shots, lowContrastTexts } from './lib.mjs';

const source = process.env.PARLIVO_SOURCE_DIR || path.resolve('.');

function wav(file, seconds) {
  const rate = 16000, n = seconds * rate;
  const buf = Buffer.alloc(44 + n * 2);
  buf.write('RIFF', 0); buf.writeUInt32LE(36 + n * 2, 4); buf.write('WAVEfmt ', 8);
  buf.writeUInt32LE(16, 16); buf.writeUInt16LE(1, 20); buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24); buf.writeUInt32LE(rate * 2, 28); buf.writeUInt16LE(2, 32); buf.writeUInt16LE(16, 34);
  buf.write('data', 36); buf.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) {
    const speaking = (i / rate) % 2 < 1.2;
    const v = speaking ? 0.4 * Math.sin(i * 2 * Math.PI * 220 / rate) * Math.sin(i * Math.PI / rate * 3) : 0;
    buf.writeInt16LE(Math.round(v * 32767), 44 + i * 2);
  }
  fs.writeFileSync(file, buf);
}

await run({
  async 'a meeting becomes bubbles, pauses its clock and opens its record when closed'() {
    const dir = tempDir('meeting');
    const audio = path.join(dir, 'speech.wav');
    wav(audio, 12);
    const app = await startApp(['--mic', 'page', '--engine', 'scripted', '--script',
      path.join(source, 'tests/fixtures/speech/bilingual-demo.json')], { bin: 'parlivo-uitest' });
    const ctx = await launchBrowser({
      permissions: ['microphone'],
      args: micBrowserArgs(audio),
      viewport: { width: 390, height: 844 },
    });
    try {
      const page = await ctx.newPage();
      await page.goto(app.url);
      await until('the Main state', () => app.saw('event state Main'));
      await app.command('meeting');
      const first = page.locator('[data-name="first-lang-content"]');
      const second = page.locator('[data-name="second-lang-content"]');
      await until('the first utterance with its translation', async () =>
        (await first.allTextContents()).includes('你好。') && (await second.allTextContents()).includes('Hello.'), 20000);

      await page.locator('[data-name="stopRecord"]').click();
      await until('paused', () => page.locator('[data-name="startRecord"]').isVisible());
      const stopped = await page.locator('[data-name="time"]').textContent();
      await new Promise((r) => setTimeout(r, 1500));
      check((await page.locator('[data-name="time"]').textContent()) === stopped, 'the clock stands still while paused');
      await page.locator('[data-name="startRecord"]').click();
      await until('the clock runs again', async () => (await page.locator('[data-name="time"]').textContent()) !== stopped, 3000);
      await until('the second utterance', async () => (await first.allTextContents()).includes('How are you?'), 20000);
      await shot(page, 'meeting-phone');
      await page.setViewportSize({ width: 1280, height: 800 });
      await shot(page, 'meeting-desktop');
      await page.setViewportSize({ width: 390, height: 844 });

      await page.locator('[data-name="meeting-translation"] [data-name="btn-back"]').click();
      await until('the record detail', () => page.locator('[data-name="record-detail"]').isVisible(), 10000);
      await until('its bubbles', async () => (await page.locator('[data-name="record-detail"] [data-name="first-lang-content"]').allTextContents()).includes('How are you?'));
      check((await page.locator('[data-name="meeting-translation"]').count()) === 0, 'the meeting screen closed');
      check((await page.locator('[data-name="middle-bottom-name"]').textContent()) === 'Meeting Translation', 'a meeting record by its own name');
    } finally {
      await ctx.close();
      await stopProgram(app.proc);
    }
  },

  async 'an uncovered pair is said in a notice, the pair reads by name and the forming bubble is marked'() {
    // Recorded English speech into the offline engine, which hears English only and has no
    // English-Chinese translation.
    const backend = await startBackend();
    const app = await startApp(['--backend', backend.url, '--mic', 'page', '--engine', 'offline']);
    const ctx = await launchBrowserWithMic();
    try {
      const page = await ctx.newPage();
      await page.setViewportSize({ width: 390, height: 844 });
      await page.goto(app.url);
      const el = (name) => page.locator(`[data-name="${name}"]`).first();
      await until('the home view', () => el('meetingTranslation').isVisible(), 15000);
      await el('meetingTranslation').click();
      await until('the meeting screen', () => el('meeting-translation').isVisible(), 15000);
      const pair = [await el('firstLanguageLabel').textContent(), await el('secondLanguageLabel').textContent()];
      check(pair[0] === 'Chinese (Simplified)' && pair[1] === 'English', `the pair by the pickers' names: ${pair}`);
      await until('the coverage notice', async () => (await el('meeting-coverage').isVisible()) &&
        /Chinese \(Simplified\) speech cannot be recognised/.test(await el('meeting-coverage').textContent()));
      check(/English is not translated into Chinese \(Simplified\)/.test(await el('meeting-coverage').textContent()),
        `the notice names the missing direction: ${await el('meeting-coverage').textContent()}`);
      // The bubble still forming carries the subtitle window's forming colour; a finished one does not.
      const forming = await until('a forming bubble', () => page.evaluate(() => {
        const b = [...document.querySelectorAll('[data-name="face-item-root"].forming')].find((x) => x.checkVisibility());
        const text = b && b.querySelector('[data-name="first-lang-content"]');
        return text && text.textContent ? getComputedStyle(text).color : null;
      }), 40000);
      check(forming === 'rgb(236, 168, 88)', `the forming bubble's colour: ${forming}`);
      const low = await lowContrastTexts(page, { asDrawn: true });
      check(low.length === 0, `texts below AA: ${low.join('; ')}`);
      await until('a finished bubble', () => page.evaluate(() => [...document.querySelectorAll('[data-name="face-item-root"]:not(.forming) [data-name="first-lang-content"]')]
        .some((t) => /\.$/.test(t.textContent) && getComputedStyle(t).color === 'rgb(255, 255, 255)')), 40000);
      await shots(page, 'meeting-uncovered');
      check(await el('meeting-coverage').isVisible(), 'the notice stays');
    } finally {
      await ctx.close();
      await stopProgram(app.proc);
      await stopProgram(backend.proc);
    }
  },
});
