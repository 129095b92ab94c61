// The open page across an app restart: it lets go of the microphone and the speaker while
// the app is away, and comes back with one connection, as the same window.
import { startApp, stopProgram, launchBrowser, until, shot, check, run } from './lib.mjs';

const APP_ARGS = ['--mic', 'page', '--speaker', 'page'];

// Installed before the page's own scripts: keeps the microphone tracks the page asked for
// and the audio sources it started, so the test sees what the page holds on to.
function recordMediaUse() {
  const probe = { tracks: [], sources: new Set() };
  window.mediaProbe = probe;
  const getUserMedia = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
  navigator.mediaDevices.getUserMedia = async (constraints) => {
    const stream = await getUserMedia(constraints);
    probe.tracks.push(...stream.getTracks());
    return stream;
  };
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (...args) {
    probe.sources.add(this);
    this.addEventListener('ended', () => probe.sources.delete(this));
    return start.apply(this, args);
  };
}

const liveTracks = (page) => page.evaluate(() => window.mediaProbe.tracks.filter((t) => t.readyState === 'live').length);
const playing = (page) => page.evaluate(() => window.mediaProbe.sources.size);
const status = async (page) => (await page.locator('#status').textContent()) || '';

async function openPage(app) {
  const ctx = await launchBrowser({
    permissions: ['microphone'],
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'],
  });
  await ctx.addInitScript(recordMediaUse);
  const page = await ctx.newPage();
  await page.goto(app.url);
  await until('the home view', () => page.locator('[data-name="settingsButton"]').isVisible());
  await until('the Main state', () => app.saw('event state Main'));
  return { ctx, page };
}

await run({
  async 'a restarted app gets one connection back, and the page holds no device while it is away'() {
    let app = await startApp(APP_ARGS, { bin: 'parlivo-uitest' });
    const { ctx, page } = await openPage(app);
    try {
      await app.command('mic on');
      await until('the microphone to be open', async () => (await liveTracks(page)) > 0);
      await app.command('speaker 30');
      await until('the tone to play', async () => (await playing(page)) > 0);
      await shot(page, 'restart-before');

      const { port, profile } = app;
      await stopProgram(app.proc);
      const down = Date.now();
      await until('the page to notice', async () => (await status(page)).includes('Reconnecting'), 5000);
      await until('the microphone to be let go', async () => (await liveTracks(page)) === 0, 2000);
      await until('the tone to stop', async () => (await playing(page)) === 0, 2000);
      await shot(page, 'restart-away');
      await new Promise((r) => setTimeout(r, Math.max(0, 3000 - (Date.now() - down))));

      app = await startApp(APP_ARGS, { bin: 'parlivo-uitest', port, profile });
      await until('the page to reconnect by itself', () => page.locator('#status').isHidden(), 15000);
      await until('the home view after the restart', () => page.locator('[data-name="settingsButton"]').isVisible());
      // A page that reconnects more than once shows it within a few retry steps.
      await new Promise((r) => setTimeout(r, 3000));
      check(app.count('connected from') === 1, `the restarted app saw ${app.count('connected from')} connections`);
      check(!(await status(page)).includes('another window'), `status "${await status(page)}"`);
      check(await page.locator('#status').isHidden(), `status "${await status(page)}" shown`);
      check((await page.evaluate(() => window.parlivo.state().connected)), 'the page is connected');
      check((await liveTracks(page)) === 0, 'nothing asked the new app for the microphone');
      await shot(page, 'restart-after');
    } finally {
      await ctx.close();
      await stopProgram(app.proc);
    }
  },
});
