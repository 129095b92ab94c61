// Behaviours that no screen reaches yet, driven through parlivo-uitest (the app's own
// start-up plus commands on stdin): toast, screen lock, confirm dialog, language switch,
// long press, rich text.
import { startApp, stopProgram, launchBrowser, until, shot, check, run } from './lib.mjs';

async function open() {
  const app = await startApp([], { bin: 'parlivo-uitest' });
  const ctx = await launchBrowser();
  const page = await ctx.newPage();
  await page.goto(app.url);
  await until('the home view', () => page.locator('[data-name="settingsButton"]').isVisible());
  await until('the Main state', () => app.saw('event state Main'));
  return { app, ctx, page, async close() { await ctx.close(); await stopProgram(app.proc); } };
}

await run({
  async 'a toast appears, stays about 3 s and disappears'() {
    const t = await open();
    try {
      const toast = t.page.locator('[data-name="pop-message"]');
      check(await toast.isHidden(), 'no toast at first');
      const t0 = Date.now();
      await t.app.command('toast Copy successful');
      await until('the toast', () => toast.isVisible(), 3000);
      check((await t.page.locator('[data-name="inputphone-error-tip"]').textContent()) === 'Copy successful', 'toast text');
      await shot(t.page, 'toast');
      await until('the toast to go', () => toast.isHidden(), 6000);
      const shown = Date.now() - t0;
      check(shown > 3000 && shown < 4500, `toast shown for ${shown} ms`);
    } finally { await t.close(); }
  },

  async 'the idle page hears nothing of the hidden screen lock; shown, its spinner turns'() {
    const t = await open();
    try {
      const lastSeq = () => t.page.evaluate(() => window.parlivo.state().lastSeq);
      const lock = t.page.locator('[data-name="common-lock"]');
      const spinner = t.page.locator('[data-name="loading"]');
      const angle = () => spinner.evaluate((el) => parseFloat(getComputedStyle(el).rotate) || 0);
      await new Promise((r) => setTimeout(r, 1000)); // start-up settles
      const idle = await lastSeq();
      await new Promise((r) => setTimeout(r, 3000));
      check((await lastSeq()) === idle, `the idle page got ${(await lastSeq()) - idle} batches`);
      check(await lock.isHidden(), 'no lock at first');

      await t.app.command('lock 4');
      await until('the lock', () => lock.isVisible(), 3000);
      // Each second's new target restarts the 2 s transition, so the first turn is slower.
      const a = await angle();
      await new Promise((r) => setTimeout(r, 1200));
      const b = await angle();
      await new Promise((r) => setTimeout(r, 1200));
      const c = await angle();
      check(b > a + 30 && c > b + 30, `the spinner turned from ${a} to ${b} to ${c} degrees`);
      await shot(t.page, 'screen-lock');
      await until('the lock to lift by itself', () => lock.isHidden(), 5000);
    } finally { await t.close(); }
  },

  async 'a confirm dialog shows its buttons in order and reports the pressed index'() {
    const t = await open();
    try {
      await t.app.command('confirm');
      const buttons = t.page.locator('[data-name="pop-bottom"] [data-name="btn-root"]');
      await until('the dialog', () => buttons.first().isVisible());
      check(JSON.stringify(await buttons.allTextContents()) === '["Delete","Cancel"]', 'button order');
      check((await t.page.locator('[data-name="confirm-pop-title"]').textContent()) === 'Delete this record?', 'title');
      await shot(t.page, 'confirm-dialog');
      await buttons.nth(1).click();
      await until('the action', () => t.app.saw('event dialog 1'));
      await until('the dialog to close', async () => (await t.page.locator('[data-name="confirm-dialog"]').count()) === 0);
      check(!t.app.saw('event dialog 0'), 'only the pressed button ran');
    } finally { await t.close(); }
  },

  async 'switching the language re-translates the visible texts'() {
    const t = await open();
    try {
      const captions = t.page.locator('.tab-bar [data-name="desc"]');
      await t.app.command('lang zh');
      await until('Chinese captions', async () => JSON.stringify(await captions.allTextContents()) === '["翻译","记录","发现","设置"]');
      await shot(t.page, 'home-zh');
      await t.app.command('lang en');
      await until('English captions', async () => JSON.stringify(await captions.allTextContents()) === '["Translation","Record","Find","Settings"]');
    } finally { await t.close(); }
  },

  async 'a long press with one finger, none with two, and sliding off'() {
    const t = await open();
    try {
      await t.app.command('longpress');
      const button = t.page.locator('[data-name="probe-press"]');
      await until('the control', () => button.isVisible());
      const box = await button.boundingBox();
      const x = box.x + box.width / 2, y = box.y + box.height / 2;
      const cdp = await t.ctx.newCDPSession(t.page);
      const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points });
      await touch('touchStart', [{ x, y, id: 1 }]);
      await until('pressed', () => t.app.saw('event pressed'));
      await until('pressed look', async () => (await button.getAttribute('class')).includes('pressed'));
      await until('the long press', () => t.app.saw('event longPressed'), 3000);
      await touch('touchEnd', []);
      await until('raised', () => t.app.saw('event raised'));
      check(t.app.count('event longPressed') === 1, 'one long press');

      await touch('touchStart', [{ x, y, id: 1 }, { x: x + 40, y, id: 2 }]);
      await new Promise((r) => setTimeout(r, 1500));
      await touch('touchEnd', []);
      await until('raised again', () => t.app.count('event raised') === 2);
      check(t.app.count('event longPressed') === 1, 'no long press with two fingers');

      // A mouse pressed on the control and moved off it: the press ends without raised.
      const pressesBefore = t.app.count('event pressed');
      const raisesBefore = t.app.count('event raised');
      await t.page.mouse.move(x, y);
      await t.page.mouse.down();
      await until('pressed by the mouse', () => t.app.count('event pressed') > pressesBefore);
      await t.page.mouse.move(x, box.y + box.height + 200, { steps: 5 });
      await until('normal look', async () => (await button.getAttribute('class')).includes('normal'));
      await t.page.mouse.up();
      await new Promise((r) => setTimeout(r, 300));
      check(t.app.count('event raised') === raisesBefore, 'sliding off does not raise');
    } finally { await t.close(); }
  },

  async 'rich text shows markup from outside literally'() {
    const t = await open();
    const dialogs = [];
    t.page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
    try {
      await t.app.command('label <img src=x onerror=alert(1)>');
      await t.app.command('label <b>bold</b> and <color=#ff0000>red</color> <script>x</script>');
      const labels = t.page.locator('[data-name="probe-label"]');
      await until('both labels', async () => (await labels.count()) === 2);
      check((await labels.nth(0).textContent()) === '<img src=x onerror=alert(1)>', 'shown as typed');
      check((await t.page.locator('[data-name="probe-label"] img').count()) === 0, 'no image element');
      check((await labels.nth(1).textContent()) === 'bold and red <script>x</script>', 'tags of the rich-text set become spans');
      const styles = await labels.nth(1).locator('span span').evaluateAll((s) => s.map((e) => e.style.cssText));
      check(styles.some((s) => s.includes('bold')) && styles.some((s) => s.includes('255, 0, 0')), `span styles ${styles}`);
      await new Promise((r) => setTimeout(r, 300));
      check(dialogs.length === 0, 'no script ran');
      await shot(t.page, 'rich-text');
    } finally { await t.close(); }
  },
});
