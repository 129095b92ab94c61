// The home view in the real page, reloads and app restarts.
import { startApp, stopProgram, launchBrowser, until, shot, check, run } from './lib.mjs';

const TABS = ['translationButton', 'recordsButton', 'finderButton', 'settingsButton'];

async function homeShown(page) {
  for (const t of TABS) {
    if (!(await page.locator(`[data-name="${t}"]`).isVisible())) return false;
  }
  return true;
}

// Starts the app, opens a page on it and waits for the home view; fn gets the app, the
// browser context and a page opener; both are closed afterwards.
async function withHome(fn) {
  const app = await startApp();
  const ctx = await launchBrowser();
  const openHome = async (what = 'the home view') => {
    const page = await ctx.newPage();
    await page.goto(app.url);
    await until(what, () => homeShown(page));
    return page;
  };
  try {
    await fn({ app, ctx, openHome });
  } finally {
    await ctx.close();
    await stopProgram(app.proc);
  }
}

await run({
  async 'home view with its title and four tab buttons'() {
    await withHome(async ({ app, openHome }) => {
      const page = await openHome();
      const title = page.locator('.main-ui [data-name="title"]');
      check((await title.textContent()) === 'Translation', 'title is the Translation tab');
      const captions = await page.locator('.tab-bar [data-name="desc"]').allTextContents();
      check(JSON.stringify(captions) === JSON.stringify(['Translation', 'Record', 'Find', 'Settings']), `tab captions ${captions}`);
      check(await page.locator('[data-name="translationButton"] .fy-desc').count() === 1, 'active tab caption marked');
      // The four buttons sit side by side along the bottom of the window.
      const boxes = await Promise.all(TABS.map((t) => page.locator(`[data-name="${t}"]`).boundingBox()));
      for (let i = 1; i < 4; i++) check(boxes[i].x > boxes[i - 1].x && Math.abs(boxes[i].y - boxes[0].y) < 1, 'tabs in one row');
      check(boxes[0].y + boxes[0].height > 845 * 0.85, 'tab bar at the bottom');
      await shot(page, 'home');
      check(app.count('ChangeState Main') === 1, 'Main entered once');
    });
  },

  async 'the page shows the same state after a reload and after the app restarts'() {
    let app = await startApp();
    const ctx = await launchBrowser();
    try {
      const page = await ctx.newPage();
      await page.goto(app.url);
      await until('the home view', () => homeShown(page));
      await page.reload();
      await until('the home view after reload', () => homeShown(page));
      check(app.count('connected from') >= 2, 'the reloaded page connected again');
      const { port, profile } = app;
      await stopProgram(app.proc);
      await until('the page to notice', async () => (await page.locator('#status').textContent()).includes('Reconnecting'));
      app = await startApp([], { port, profile });
      // The old tree stays on screen while the page reconnects; the status bar says when it is back.
      await until('the page to reconnect by itself', () => page.locator('#status').isHidden(), 15000);
      await until('the home view after the restart', () => homeShown(page));
      check(app.count('connected from') >= 1, 'the restarted app saw the page');
      await shot(page, 'home-after-restart');
    } finally {
      await ctx.close();
      await stopProgram(app.proc);
    }
  },

  async 'an oversized message is dropped and the page stays connected'() {
    await withHome(async ({ app, openHome }) => {
      const page = await openHome();
      // A second connection from the page's origin: 2 MB of text, then a hello that must
      // still be answered with a snapshot on the same socket.
      const result = await page.evaluate(() => new Promise((resolve) => {
        const ws = new WebSocket(`ws://${location.host}/ws`);
        let snapshot = false;
        ws.onmessage = (ev) => {
          if (typeof ev.data === 'string' && ev.data.includes('"snapshot"')) {
            snapshot = true;
            setTimeout(() => resolve({ open: ws.readyState === 1, snapshot }), 200);
          }
        };
        ws.onopen = () => {
          ws.send('x'.repeat(2 * 1024 * 1024));
          ws.send(JSON.stringify({ t: 'hello', w: 390, h: 845, safe: { l: 0, t: 0, r: 0, b: 0 }, lang: 'en-US', code: '' }));
          setTimeout(() => resolve({ open: ws.readyState === 1, snapshot }), 10000);
        };
        ws.onclose = () => resolve({ open: false, snapshot });
      }));
      check(result.open, 'the socket stays open');
      check(result.snapshot, 'the message after the dropped one is answered');
      check(app.count('UI page message dropped') === 1, 'one log line');
    });
  },

  async 'a newer page takes over from an older one'() {
    await withHome(async ({ openHome }) => {
      const first = await openHome('first page');
      await openHome('second page');
      await until('the first page to step back', async () => (await first.locator('#status').textContent()).includes('another window'));
    });
  },
});
