// Off loopback the UI host speaks HTTPS and refuses pages without the pairing code.
import { startApp, stopProgram, launchBrowser, until, shot, check, run } from './lib.mjs';

await run({
  async 'a page without the pairing code is refused; with it the app opens'() {
    const app = await startApp(['--ui-listen', '0.0.0.0']);
    const ctx = await launchBrowser();
    try {
      await until('the pairing code', () => /Pairing code: (\d+)/.test(app.proc.output));
      const code = /Pairing code: (\d+)/.exec(app.proc.output)[1];
      check(!/Pairing code|code=/.test(app.proc.output.split('\n').filter((l) => /^\d{4}-/.test(l)).join('\n')), 'code not in the log');
      const base = `https://127.0.0.1:${app.port}/`;
      const page = await ctx.newPage();
      const res = await page.goto(base);
      check(res.status() === 403, `status ${res.status()}`);
      check((await page.content()).includes('pairing code'), 'pairing page shown');
      const assets = await page.request.get(base + 'app.js');
      check(assets.status() === 403, 'scripts refused too');
      // A socket without the code is refused and the app's tree never reaches the page.
      const refused = await page.evaluate((url) => new Promise((resolve) => {
        const ws = new WebSocket(url);
        ws.onopen = () => { ws.send(JSON.stringify({ t: 'hello', w: 100, h: 200, code: 'wrong' })); };
        ws.onmessage = (e) => { if (JSON.parse(e.data).t === 'snapshot') resolve('snapshot'); };
        ws.onclose = () => resolve('closed');
        ws.onerror = () => resolve('error');
      }), `wss://127.0.0.1:${app.port}/ws`);
      check(refused !== 'snapshot', `socket without code: ${refused}`);
      await shot(page, 'pairing-refused');

      await page.goto(`${base}?code=${code}`);
      await until('the home view', () => page.locator('[data-name="settingsButton"]').isVisible(), 15000);
      await shot(page, 'pairing-accepted');
    } finally {
      await ctx.close();
      await stopProgram(app.proc);
    }
  },
});
