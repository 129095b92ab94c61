// The speech choices of the Settings tab and the model download sheet in the real page: the
// engine and the model size are picked (one of them from the keyboard), the download sheet
// shows its progress, speed and notice and Cancel stops it; after a restart of the app the
// choices are still there, a face-to-face session on the device's engine shows the sheet
// again, and the download resumes and finishes. The model comes from a loopback stand-in
// hub into a cache folder of the test's own: nothing real is downloaded.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startProgram, startApp, stopProgram, launchBrowserWithMic, tempDir, until, shot, check, run } from './lib.mjs';
import { startHub } from './hub.mjs';

const sourceDir = process.env.PARLIVO_SOURCE_DIR || path.resolve('.');
const en = JSON.parse(fs.readFileSync(path.join(sourceDir, 'assets/i18n/en.json'), 'utf8')).dataSet;
const zh = JSON.parse(fs.readFileSync(path.join(sourceDir, 'assets/i18n/zh.json'), 'utf8')).dataSet;

const WEIGHTS = 4_000_000; // 16 KiB every 40 ms: about 0.4 MB/s, ten seconds for the whole
const tinyFiles = {
  'config.json': '{"model_type": "whisper"}',
  'generation_config.json': '{}',
  'tokenizer.json': '{}',
  'model.safetensors': crypto.randomBytes(WEIGHTS),
};

const el = (page, name) => page.locator(`[data-name="${name}"]`).first();
const text = async (page, name) => ((await el(page, name).textContent()) || '').trim();
const checked = async (page, name) => (await el(page, name).getAttribute('aria-checked')) === 'true';
// Within the page's viewport, whole.
async function inViewport(page, name) {
  const box = await el(page, name).boundingBox();
  const vp = page.viewportSize();
  return box && box.x >= 0 && box.y >= 0 && box.x + box.width <= vp.width + 0.5 && box.y + box.height <= vp.height + 0.5;
}
// Focus a control the way a keyboard user reaches it, and press Enter.
async function pressWithKeyboard(page, name) {
  await el(page, name).focus();
  check(await el(page, name).evaluate((e) => e === document.activeElement), `${name} takes the focus`);
  await page.keyboard.press('Enter');
}

async function openSettings(page, app) {
  await page.goto(app.url);
  await until('the Main state', () => app.saw('event state Main'), 15000);
  await until('the home view', () => el(page, 'settingsButton').isVisible());
  await el(page, 'settingsButton').click();
  await until('the speech rows', () => el(page, 'speech-engine-neural').isVisible());
}

async function sheetShots(page, name, parts = ['btn-download-cancel', 'model-download-bar', 'model-download-notice']) {
  await page.waitForTimeout(300);
  await shot(page, `${name}-390`);
  for (const part of parts) {
    check(await inViewport(page, part), `${part} lies in the 390 x 844 viewport`);
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.waitForTimeout(400);
  await shot(page, `${name}-1280`);
  for (const part of parts) {
    check(await inViewport(page, part), `${part} lies in the 1280 x 800 viewport`);
  }
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForTimeout(300);
}

await run({
  async 'engine and model size survive a restart; the download sheet shows progress, cancels and resumes'() {
    const hub = await startHub({ 'openai/whisper-tiny': tinyFiles });
    const hfHome = tempDir('hf');
    // The app's model store reads these: the stand-in hub, a cache of this test's own.
    process.env.HF_ENDPOINT = hub.url;
    process.env.HF_HOME = hfHome;
    delete process.env.HF_HUB_CACHE;
    delete process.env.HF_HUB_OFFLINE;
    const data = tempDir('devserver');
    // A backend whose region is "offline": the user's pick is what brings the device's engine.
    const source = process.env.PARLIVO_SOURCE_DIR || '.';
    const config = JSON.parse(fs.readFileSync(path.join(source, 'config', 'parlivo.conf'), 'utf8'));
    config.devserver.speechRegion = 'offline';
    const conf = path.join(data, 'offline-region.conf');
    fs.writeFileSync(conf, JSON.stringify(config));
    const dev = await startProgram('parlivo-devserver', ['--port', '0', '--data', data, '--config', conf], /listening on http:\/\/127\.0\.0\.1:\d+/);
    const devUrl = dev.output.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/)[1];
    const args = ['--backend', devUrl, '--mic', 'page'];
    let app = await startApp(args, { bin: 'parlivo-uitest' });
    const ctx = await launchBrowserWithMic(null, { viewport: { width: 390, height: 844 } });
    const page = await ctx.newPage();
    page.setDefaultTimeout(10000);
    try {
      await openSettings(page, app);
      // The backend's region is "offline" and nothing is picked yet.
      await until('the engine in use', async () => (await text(page, 'speech-engine-now')) === en['Basic offline']);
      check(await checked(page, 'speech-engine-offline'), 'the region\'s engine is the one checked');
      check(await checked(page, 'speech-model-base'), 'the default model is checked');
      // The hub answers for the tiny model only: its size is the hub's, the others' the known ones.
      await until('the tiny model\'s size from the hub', async () =>
        (await text(page, 'speech-model-tiny')).startsWith('tiny · 4 MB · fastest, least accurate'));
      check((await text(page, 'speech-model-base')).startsWith('base · 290 MB · fast, accurate'), await text(page, 'speech-model-base'));
      check((await text(page, 'speech-model-small')).startsWith('small · 967 MB · slowest, most accurate'), await text(page, 'speech-model-small'));
      check((await text(page, 'speech-model-tiny')).includes(en['Not downloaded yet']), 'not on the device');
      check(hub.gets('model.safetensors').length === 0, 'sizes are asked without downloading');
      const neural = page.getByRole('checkbox', { name: /On this device/ });
      check(await neural.count() === 1, 'the engine row has a name and a checked state');
      await shot(page, 'speech-settings-390');

      await el(page, 'speech-model-tiny').click();
      await until('tiny checked', () => checked(page, 'speech-model-tiny'));
      check(!(await checked(page, 'speech-model-base')), 'one model at a time');
      check(!(await el(page, 'model-download').isVisible()), 'no download while the offline engine serves');

      // The device's engine, from the keyboard: its model is missing, so the sheet comes.
      await pressWithKeyboard(page, 'speech-engine-neural');
      await until('the download sheet', () => el(page, 'model-download').isVisible());
      await until('neural checked', () => checked(page, 'speech-engine-neural'));
      check((await text(page, 'model-download-name')) === 'whisper-tiny · 4 MB', await text(page, 'model-download-name'));
      check((await text(page, 'model-download-notice')) === en['Until the download is done, the basic offline engine recognises speech'],
        'the notice says the basic offline engine serves meanwhile');
      const bar = page.getByRole('progressbar', { name: en['Download progress'] });
      await until('the progress to move', async () => Number(await bar.getAttribute('aria-valuenow')) >= 10, 15000);
      const amount = await text(page, 'model-download-amount');
      check(/^\d+\.\d MB of 4 MB · \d+\.\d MB\/s$/.test(amount), `MB done of total and the speed: ${amount}`);
      check(await page.getByRole('button', { name: en.Cancel }).isVisible(), 'Cancel has its name');
      check(await page.getByRole('button', { name: en.Hide }).isVisible(), 'the hide button has its name');
      await sheetShots(page, 'speech-download');

      const before = Number(await bar.getAttribute('aria-valuenow'));
      check(before < 100, 'still downloading when cancelled');
      await pressWithKeyboard(page, 'btn-download-cancel');
      await until('the sheet to close', async () => !(await el(page, 'model-download').isVisible()));
      await until('the hub to stop sending', () => hub.open === 0, 5000);
      const sent = hub.bytesSent;
      await page.waitForTimeout(600);
      check(hub.bytesSent === sent, 'nothing more arrives after Cancel');
      check(sent < WEIGHTS, 'the download stopped before its end');
      await until('the row to say it is not here', async () => (await text(page, 'speech-model-tiny')).includes(en['Not downloaded yet']));
      check((await text(page, 'speech-engine-now')) === en['Basic offline, until the model is downloaded'], await text(page, 'speech-engine-now'));
      await shot(page, 'speech-settings-cancelled-390');

      // A restart of the app with the same profile: the choices come back.
      const { port, profile } = app;
      await stopProgram(app.proc);
      app = await startApp(args, { bin: 'parlivo-uitest', port, profile });
      await openSettings(page, app);
      await until('neural checked after the restart', () => checked(page, 'speech-engine-neural'));
      check(await checked(page, 'speech-model-tiny'), 'tiny checked after the restart');
      check(!(await checked(page, 'speech-engine-offline')) && !(await checked(page, 'speech-model-base')), 'only the choices are checked');
      check(!(await el(page, 'model-download').isVisible()), 'opening Settings downloads nothing');
      // Applied at start-up, not only shown: the engine in use is the device's, served offline for now.
      check((await text(page, 'speech-engine-now')) === en['Basic offline, until the model is downloaded'], await text(page, 'speech-engine-now'));

      // A face-to-face session on the device's engine without its model shows the sheet.
      await el(page, 'translationButton').click();
      await until('the face-to-face entry', () => el(page, 'faceTranslation').isVisible());
      await el(page, 'faceTranslation').click();
      await until('the download sheet over the session', () => el(page, 'model-download').isVisible(), 10000);
      await until('the download to resume', () => hub.gets('model.safetensors').some((r) => r.range.startsWith('bytes=')), 10000);
      const resumed = hub.gets('model.safetensors').filter((r) => r.range).pop().range;
      check(Number(resumed.slice(6, -1)) > 0, `resumed where it stopped: ${resumed}`);
      await sheetShots(page, 'speech-download-face');
      hub.delayMs = 2;
      await until('the sheet to close once the model is here', async () => !(await el(page, 'model-download').isVisible()), 20000);
      await until('the ready toast', () => page.getByText(en['The speech model is ready; new conversations use it']).isVisible(), 3000);
      check(app.saw('openai/whisper-tiny downloaded'), 'the app logged the download');
      check(fs.readdirSync(path.join(hfHome, 'hub', 'models--openai--whisper-tiny', 'snapshots')).length === 1, 'the model is in the test\'s cache');
    } catch (e) {
      console.log(app.proc.output.split('\n').filter((l) => / [EW] /.test(l)).slice(-20).join('\n'));
      await shot(page, 'speech-failure').catch(() => {});
      throw e;
    } finally {
      await ctx.close();
      await stopProgram(app.proc);
      await stopProgram(dev);
      await hub.close();
    }
  },

  async 'a model the hub does not have: the sheet shows the failure in one line, Retry asks again, Close closes'() {
    const hub = await startHub({});
    process.env.HF_ENDPOINT = hub.url;
    process.env.HF_HOME = tempDir('hf');
    const app = await startApp([], { bin: 'parlivo-uitest' });
    const ctx = await launchBrowserWithMic(null, { viewport: { width: 390, height: 844 } });
    const page = await ctx.newPage();
    page.setDefaultTimeout(10000);
    try {
      await openSettings(page, app);
      await el(page, 'speech-engine-neural').click();
      await until('the download sheet', () => el(page, 'model-download').isVisible());
      await until('the failure line', () => el(page, 'model-download-error').isVisible(), 10000);
      const line = await text(page, 'model-download-error');
      check(line.includes('openai/whisper-base') && line.includes('not available from this hub'), `the line names the model and why: ${line}`);
      check((await text(page, 'model-download-title')) === en['The download failed'], await text(page, 'model-download-title'));
      check(!(await el(page, 'model-download-notice').isVisible()), 'no notice about a download that is not running');
      const retry = page.getByRole('button', { name: en.Retry });
      check(await retry.isVisible(), 'Retry is offered');
      await sheetShots(page, 'speech-download-failed', ['btn-download-cancel', 'btn-download-retry', 'model-download-error']);
      const asked = hub.requests.length;
      await pressWithKeyboard(page, 'btn-download-retry');
      await until('the hub asked again', () => hub.requests.length > asked);
      await until('the failure again', () => el(page, 'model-download-error').isVisible());
      await page.getByRole('button', { name: en.Close }).click();
      await until('the sheet to close', async () => !(await el(page, 'model-download').isVisible()));
      check((await text(page, 'speech-model-base')).includes(en['Not downloaded yet']), 'nothing arrived');

      // The section in the other interface language.
      await pressWithKeyboard(page, 'btn-language-set');
      await until('the language chooser', () => el(page, 'zh').isVisible());
      await el(page, 'zh').click();
      await el(page, 'btnClose').click();
      await until('the rows in Chinese', async () => (await text(page, 'speech-model-tiny')).startsWith(`${zh.tiny} · 151 MB · ${zh['fastest, least accurate']}`));
      check((await text(page, 'speech-engine-neural')).startsWith(zh['On this device']), await text(page, 'speech-engine-neural'));
      await shot(page, 'speech-settings-zh-390');
    } finally {
      await ctx.close();
      await stopProgram(app.proc);
      await hub.close();
    }
  },
});
