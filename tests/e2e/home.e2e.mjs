// The home view in the real page, reloads and app restarts.
import fs from 'node:fs';
import path from 'node:path';
import { startApp, stopProgram, launchBrowser, until, shot, shots, check, run, freePort, tempDir } from './lib.mjs';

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
  async 'each tab switches, keeps its view, and is reachable with the keyboard'() {
    await withHome(async ({ app, openHome }) => {
      const page = await openHome();
      const tab = (name) => page.locator(`[data-name="${name}"]`);
      await until('the translation tab', () => tab('faceTranslation').isVisible());
      await page.waitForTimeout(300);
      await shots(page, 'home-translation');
      await tab('recordsButton').click();
      await tab('recordsButton').click({ force: true }); // the active tab: nothing happens
      await until('the records tab', () => tab('record-layout').isVisible());
      check(await tab('record-layout').count() === 1, 'Records pressed twice makes one view');
      check(app.count('OnPressRecordsButton') === 1, 'the second press landed on a disabled button');
      check(!(await tab('main-bg').isVisible()), 'no main background outside the Translation tab');
      check((await page.locator('.main-ui [data-name="title"]').textContent()) === 'Record', 'title of the tab');
      await shots(page, 'home-records');
      await tab('finderButton').click();
      await until('the find tab', () => tab('finder-page').isVisible());
      check((await tab('finder-page').textContent()).includes('--ui-listen'), 'the find page says how to pair a phone');
      await shots(page, 'home-find');
      await tab('settingsButton').click();
      await until('the settings tab', () => tab('settings').isVisible());
      await shots(page, 'home-settings');
      await tab('recordsButton').click();
      await until('the records tab again', () => tab('record-layout').isVisible());
      check(await tab('record-layout').count() === 1 && await tab('finder-page').count() === 1, 'views kept, not remade');
      check(!(await tab('finder-page').isVisible()) && !(await tab('translation-page').isVisible()), 'one tab shown');
      // Keyboard: Tab reaches the tab buttons, Enter presses one, the focus ring shows.
      await tab('translationButton').focus();
      await page.keyboard.press('Enter');
      await until('the translation tab by keyboard', () => tab('translation-page').isVisible());
      await page.keyboard.press('Tab');
      const focused = await page.evaluate(() => document.activeElement && document.activeElement.dataset.name);
      check(focused === 'recordsButton', `Tab moves to the next tab button (${focused})`);
      const ring = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
      check(ring === 'solid', `a visible focus ring (${ring})`);
      await shot(page, 'home-focus-ring');
      const named = await page.evaluate(() => [...document.querySelectorAll('[role=button]')]
        .filter((b) => b.offsetParent !== null && !b.textContent.trim()).map((b) => b.dataset.name));
      check(named.length === 0, `every visible button has a name: ${named}`);
      check(await page.evaluate(() => !!document.querySelector('link[rel=icon]')), 'favicon');
    });
  },

  async 'the Translation tab shows the pair the modes start with, one tap from its picker'() {
    await withHome(async ({ openHome }) => {
      const page = await openHome();
      const q = (name) => page.locator(`[data-name="${name}"]`).first();
      const pair = async () => [await q('home-pair-first').textContent(), await q('home-pair-second').textContent()];
      await until('the default pair', async () => (await pair()).join() === 'Chinese (Simplified),English');
      await shots(page, 'home-pair');
      await q('home-pair').click();
      await until('the pair picker', () => q('new-choose-language').isVisible());
      await page.waitForTimeout(500);
      for (const [wheel, lang] of [['secondList', 'Spanish'], ['firstList', 'English']]) {
        await q(wheel).locator(`[data-name="${lang}0"]`).click();
        await page.waitForTimeout(900);
      }
      await q('new-choose-language').locator('.esc-close').click();
      await until('the picker closed', async () => !(await q('new-choose-language').isVisible()));
      await until('the chosen pair', async () => (await pair()).join() === 'English,Spanish');
      // The pair is the user's: a new page shows it too.
      const again = await openHome();
      await until('the pair on a new page', async () => [await again.locator('[data-name="home-pair-first"]').textContent(),
        await again.locator('[data-name="home-pair-second"]').textContent()].join() === 'English,Spanish');
    });
  },

  async 'a desktop window shows the phone layout in the middle'() {
    const app = await startApp();
    const ctx = await launchBrowser({ viewport: { width: 1280, height: 800 }, deviceScaleFactor: 1, hasTouch: false });
    try {
      const page = await ctx.newPage();
      await page.goto(app.url);
      await until('the home view', () => homeShown(page));
      const box = await page.locator('.main-ui').boundingBox();
      check(Math.abs(box.x + box.width / 2 - 640) < 2 && box.width < 400, `phone-wide column in the middle: ${JSON.stringify(box)}`);
      await page.locator('[data-name="finderButton"]').click();
      await until('the find tab', () => page.locator('[data-name="finder-page"]').isVisible());
      await shot(page, 'home-find-desktop-start');
    } finally {
      await ctx.close();
      await stopProgram(app.proc);
    }
  },

  async 'a mode press without the configuration shows the failure toast and stays home'() {
    const closed = await freePort(); // nothing listens there
    // A configuration without a fallback speech region: nothing to fall back on.
    const conf = JSON.parse(fs.readFileSync(path.join(process.env.PARLIVO_SOURCE_DIR || '.', 'config', 'parlivo.conf'), 'utf8'));
    conf.fallbackSpeechRegion = '';
    const confFile = path.join(tempDir('conf'), 'parlivo.conf');
    fs.writeFileSync(confFile, JSON.stringify(conf));
    const app = await startApp(['--config', confFile, '--backend', `http://127.0.0.1:${closed}`]);
    const ctx = await launchBrowser();
    try {
      const page = await ctx.newPage();
      await page.goto(app.url);
      const face = page.locator('[data-name="faceTranslation"]');
      await until('the home view', () => face.isVisible());
      await face.click();
      const toast = page.locator('[data-name="inputphone-error-tip"]');
      await until('the failure toast', async () => (await toast.isVisible()) &&
        (await toast.textContent()) === 'Failed to get configuration, please try again later', 15000);
      check(!(await page.locator('[data-name="face-si-root"]').count()), 'no face-to-face screen');
      await until('the mode buttons back', async () => (await face.getAttribute('data-disabled')) === null, 10000);
      check(await page.locator('[data-name="translation-page"]').isVisible(), 'the home screen as it was');
    } finally {
      await ctx.close();
      await stopProgram(app.proc);
    }
  },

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

  async 'a newer page takes over from an older one, which can take it back'() {
    await withHome(async ({ openHome }) => {
      const first = await openHome('first page');
      const second = await openHome('second page');
      const notice = (p) => p.locator('#replaced');
      await until('the first page to step back', async () => (await notice(first).textContent()).includes('open in another window'));
      // The notice stands in place of the dead screen: no banner over its title.
      check(!(await first.locator('#stage').isVisible()) && !(await first.locator('#status').isVisible()), 'nothing is covered');
      const back = first.getByRole('button', { name: 'Use Parlivo here' });
      check(await back.evaluate((b) => document.activeElement === b), 'the button has the focus');
      await shot(first, 'replaced-window-390');
      await first.setViewportSize({ width: 1280, height: 800 });
      await shot(first, 'replaced-window-1280');
      await first.setViewportSize({ width: 390, height: 844 });
      await back.click();
      await until('the first page back', () => first.locator('[data-name="settingsButton"]').isVisible(), 10000);
      check(!(await notice(first).isVisible()), 'the notice is gone');
      await until('the second page to step back', async () => (await notice(second).textContent()).includes('open in another window'));
    });
  },
});
