// The subtitle window: a meeting runs in the page with Chromium's fake microphone; the
// meeting screen's subtitle button (by keyboard) opens /subtitles as a second window, which
// shows the finished translations while the page keeps its own session. Other web sites get
// no subtitle channel.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { startApp, stopProgram, launchBrowser, micBrowserArgs, until, check, run, tempDir, shot } from './lib.mjs';

const source = process.env.PARLIVO_SOURCE_DIR || path.resolve('.');

// Tone bursts: the scripted engine answers pushed audio by its clock, not by its content.
function wav(file, seconds) {
  const rate = 16000, n = seconds * rate;
  const buf = Buffer.alloc(44 + n * 2);
  buf.write('RIFF', 0); buf.writeUInt32LE(36 + n * 2, 4); buf.write('WAVEfmt ', 8);
  buf.writeUInt32LE(16, 16); buf.writeUInt16LE(1, 20); buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24); buf.writeUInt32LE(rate * 2, 28); buf.writeUInt16LE(2, 32); buf.writeUInt16LE(16, 34);
  buf.write('data', 36); buf.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) {
    const v = (i / rate) % 2 < 1.2 ? 0.4 * Math.sin(i * 2 * Math.PI * 220 / rate) : 0;
    buf.writeInt16LE(Math.round(v * 32767), 44 + i * 2);
  }
  fs.writeFileSync(file, buf);
}

// A WebSocket upgrade of the subtitle channel with the given Origin: the HTTP status answered.
function upgradeStatus(port, origin) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: '/ws/subtitles', headers: {
      Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', Origin: origin } });
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve(res.statusCode); });
    req.on('response', (res) => { res.resume(); resolve(res.statusCode); });
    req.on('error', reject);
    req.end();
  });
}

await run({
  async 'the subtitle window shows finished lines beside the meeting and other sites are refused'() {
    const dir = tempDir('subtitles');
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
      const button = page.getByRole('button', { name: 'Subtitle window' });
      await until('the subtitle button', () => button.isVisible());
      await shot(page, 'subtitles-meeting-button');

      const opened = ctx.waitForEvent('page');
      await button.focus();
      await page.keyboard.press('Enter');
      const subs = await opened;
      await subs.waitForLoadState();
      check(new URL(subs.url()).pathname === '/subtitles', `opened ${subs.url()}`);
      await until('the subtitle window connected', () => app.saw('UI subtitle window'));
      await until('a finished line in the subtitle window', async () => {
        const lines = await subs.locator('#lines .line').allTextContents();
        return lines.includes('你好吗？') || lines.includes('Hello.');
      }, 20000);
      await subs.setViewportSize({ width: 960, height: 300 });
      await shot(subs, 'subtitles-window');

      // The page kept its session: never told it was replaced, and it still follows the meeting.
      check(!(await page.locator('#status').isVisible()), 'the page shows no status line');
      const pageSessions = () => (app.proc.output.match(/UI page \d+ connected/g) || []).length;
      check(pageSessions() === 1, 'one page session only');
      await until('the page still updates', async () =>
        (await page.locator('[data-name="first-lang-content"]').allTextContents()).includes('How are you?'), 20000);

      // A streaming program's browser source: the same lines on a see-through ground.
      const clear = await ctx.newPage();
      await clear.setViewportSize({ width: 960, height: 300 });
      await clear.goto(`${app.url}subtitles?bg=transparent`);
      await until('lines in the transparent window', async () => (await clear.locator('#lines .line').count()) > 0);
      const bg = await clear.evaluate(() => getComputedStyle(document.body).backgroundColor);
      check(bg === 'rgba(0, 0, 0, 0)', `transparent ground, got ${bg}`);
      await shot(clear, 'subtitles-window-transparent');
      await clear.close();

      // Other sites may not listen in; the app's own origin may.
      check(await upgradeStatus(app.port, 'http://evil.example') === 403, 'a foreign Origin is refused');
      check(await upgradeStatus(app.port, `http://127.0.0.1:${app.port}.evil.example`) === 403, 'a look-alike Origin is refused');
      check(await upgradeStatus(app.port, `http://127.0.0.1:${app.port}`) === 101, 'the own Origin is accepted');
      check(app.saw('refused: Origin is not this app\'s'), 'the refusal is logged');

      const before = app.count('disconnected');
      await subs.close();
      await until('the window left', () => app.count('disconnected') > before);
      check(pageSessions() === 1, 'still one page session');
      check(!(await page.locator('#status').isVisible()), 'the page was not told it was replaced');
    } finally {
      await ctx.close();
      await stopProgram(app.proc);
    }
  },
});
