// The page as the device: clipboard, opening an address, share (as a download), system
// language and the microphone (Chromium's fake capture device) as the app's audio source.
import fs from 'node:fs';
import path from 'node:path';
import { startApp, stopProgram, launchBrowser, until, check, run, tempDir } from './lib.mjs';

await run({
  async 'clipboard, address, share, language and microphone go through the page'() {
    const app = await startApp(['--mic', 'page'], { bin: 'parlivo-uitest' });
    const ctx = await launchBrowser({
      locale: 'zh-CN',
      permissions: ['clipboard-read', 'clipboard-write', 'microphone'],
      args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--use-fake-device-for-media-stream',
        '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'],
      acceptDownloads: true,
    });
    try {
      const page = await ctx.newPage();
      await page.goto(app.url);
      await until('the home view', () => page.locator('[data-name="settingsButton"]').isVisible());

      await app.command('system-language');
      check(app.saw('event system-language zh-CN'), 'the page reports its language');
      // Nothing chosen yet in this profile: the interface follows the device's language.
      await until('Chinese tab captions', async () => (await page.locator('[data-name="translationButton"] [data-name="desc"]').textContent()) === '翻译');

      await app.command('copy 复制成功 copied');
      check(app.saw('event copy ok'), 'copy delivered');
      await until('the clipboard', async () => (await page.evaluate(() => navigator.clipboard.readText())) === '复制成功 copied');

      const opened = ctx.waitForEvent('page');
      const address = `${app.url}assets/USS/Common.css?from=open`;
      await app.command(`open ${address}`);
      const tab = await opened;
      await tab.waitForLoadState();
      check(tab.url() === address, `opened ${tab.url()}`);
      await tab.close();
      await app.command('open file:///etc/passwd');
      check(app.saw('event open failed'), 'only web addresses open');

      const file = path.join(tempDir('share'), 'record.zip');
      fs.writeFileSync(file, 'PK zip bytes');
      const download = page.waitForEvent('download');
      await app.command(`share ${file}`);
      const d = await download;
      check(d.suggestedFilename() === 'record.zip', `download ${d.suggestedFilename()}`);
      check(fs.readFileSync(await d.path(), 'utf8') === 'PK zip bytes', 'shared bytes');

      await app.command('mic on');
      await until('microphone samples', async () => {
        await app.command('mic read');
        const m = /event mic page microphone (\d+)\n(?![\s\S]*event mic)/.exec(app.proc.output);
        return m && Number(m[1]) > 16000; // more than a second of 16 kHz audio
      }, 15000);
      await app.command('mic off');
    } finally {
      await ctx.close();
      await stopProgram(app.proc);
    }
  },
});
