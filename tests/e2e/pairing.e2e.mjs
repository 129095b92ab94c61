// Off loopback the UI host speaks HTTPS and refuses pages without the pairing code.
import { startApp, stopProgram, launchBrowser, until, shot, check, run, freePort, tempDir } from './lib.mjs';

const printed = (app, what) => (new RegExp(`${what}: (\\S+)`).exec(app.proc.output) || [])[1];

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

  async 'a paired page survives a restart; after a new code it shows the form, and the new code opens the app'() {
    const port = await freePort();
    const profile = tempDir('profile');
    let app = await startApp(['--ui-listen', '0.0.0.0'], { port, profile });
    const ctx = await launchBrowser({ viewport: { width: 390, height: 844 } });
    try {
      await until('the pairing code', () => printed(app, 'Pairing code'));
      const code = printed(app, 'Pairing code');
      const base = `https://127.0.0.1:${port}/`;
      const page = await ctx.newPage();
      await page.goto(`${base}?code=${code}`);
      const home = page.locator('[data-name="settingsButton"]');
      await until('the home view', () => home.isVisible(), 15000);

      // The same code after a restart: the open page reconnects by itself.
      await stopProgram(app.proc);
      app = await startApp(['--ui-listen', '0.0.0.0'], { port, profile });
      await until('the pairing code again', () => printed(app, 'Pairing code'));
      check(printed(app, 'Pairing code') === code, 'the code is kept across a restart');
      await until('the page reconnected', () => app.saw('connected from'), 15000);
      await until('the home view again', () => home.isVisible(), 15000);

      // A new code: the page stops retrying the old one and shows the pairing form with a
      // line saying why, then the new code, typed there, opens the app.
      await stopProgram(app.proc);
      app = await startApp(['--ui-listen', '0.0.0.0', '--new-pairing-code'], { port, profile });
      await until('the new pairing code', () => printed(app, 'Pairing code'));
      const fresh = printed(app, 'Pairing code');
      check(fresh !== code, 'a new code was made');
      const field = page.getByLabel('Pairing code');
      await until('the pairing form', () => field.isVisible(), 15000);
      check(await page.locator('.pair-error').isVisible(), 'a line says the code is no longer right');
      const fingerprint = printed(app, 'Certificate fingerprint \\(SHA-256\\)');
      check((await page.locator('.pair-fingerprint').textContent()).trim() === fingerprint, 'the page shows the printed fingerprint');
      await page.waitForTimeout(3000); // what a page that kept retrying would have used up
      await shot(page, 'pairing-form-390');
      await page.setViewportSize({ width: 1280, height: 800 });
      await shot(page, 'pairing-form-1280');
      await page.setViewportSize({ width: 390, height: 844 });
      await field.fill(fresh);
      await page.keyboard.press('Enter');
      await until('the home view with the new code', () => home.isVisible(), 15000);
      check(!app.saw('wrong tries'), 'no lock-out: the stale code counted once');
    } finally {
      await ctx.close();
      await stopProgram(app.proc);
    }
  },

  async 'the form says when a code is wrong and, after too many, how long to wait'() {
    const app = await startApp(['--ui-listen', '0.0.0.0']);
    const ctx = await launchBrowser({ viewport: { width: 390, height: 844 } });
    try {
      await until('the pairing code', () => printed(app, 'Pairing code'));
      const code = printed(app, 'Pairing code');
      const page = await ctx.newPage();
      await page.goto(`https://127.0.0.1:${app.port}/`);
      check(!(await page.locator('.pair-error').count()), 'no error before a try');
      for (let i = 1; i <= 6; i++) {
        const wrong = String((Number(code[0]) + i) % 10) + code.slice(1);
        await page.getByLabel('Pairing code').fill(wrong);
        await page.getByRole('button', { name: 'Pair' }).click();
        await page.waitForLoadState();
        const line = (await page.locator('.pair-error').textContent()) || '';
        if (i <= 5) check(/not right/.test(line), `wrong code ${i}: ${line}`);
        else check(/Try again in (59|60|61) s/.test(line), `the lock-out with its time: ${line}`);
      }
      await shot(page, 'pairing-locked-390');
    } finally {
      await ctx.close();
      await stopProgram(app.proc);
    }
  },
});
