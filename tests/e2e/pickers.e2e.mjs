// The one-list language picker in the real page, opened through parlivo-uitest: the
// current language disabled, a tap picks and closes, the keyboard works, Escape closes.
import { startApp, stopProgram, launchBrowser, until, shots, check, run } from './lib.mjs';

async function open() {
  const app = await startApp([], { bin: 'parlivo-uitest' });
  const ctx = await launchBrowser();
  const page = await ctx.newPage();
  await page.goto(app.url);
  await until('the Main state', () => app.saw('event state Main'));
  await until('the home view', () => page.locator('[data-name="settingsButton"]').isVisible());
  return { app, page, async close() { await ctx.close(); await stopProgram(app.proc); } };
}

const item = (page, name) => page.locator(`[data-name="languageList"] [data-name="${name}"]`);

await run({
  async 'a tap picks a language and closes the list'() {
    const t = await open();
    try {
      await t.app.command('pick Your language');
      await until('the picker', () => item(t.page, 'Japanese').isVisible());
      check((await t.page.locator('[data-name="choose-language"] [data-name="txt-title"]').textContent()) === 'Your language', 'the title given');
      check(await item(t.page, 'English').getAttribute('data-disabled') !== null, 'the current language is disabled');
      check(await item(t.page, 'Japanese').getAttribute('data-disabled') === null, 'the others are enabled');
      await t.page.waitForTimeout(300);
      await shots(t.page, 'picker-single');
      await item(t.page, 'Japanese').click();
      await until('the answer', () => t.app.saw('event pick Japanese'));
      await until('the picker to close', async () => (await t.page.locator('[data-name="choose-language"]').count()) === 0);
    } finally { await t.close(); }
  },

  async 'the keyboard picks with Enter and Escape closes with the current language'() {
    const t = await open();
    try {
      await t.app.command('pick');
      await until('the picker', () => item(t.page, 'Korean').isVisible());
      await item(t.page, 'Korean').focus();
      await t.page.keyboard.press('Tab');
      const next = await t.page.evaluate(() => document.activeElement.dataset.name);
      check(next === 'Arabic', `Tab moves down the list (${next})`);
      await t.page.keyboard.press('Enter');
      await until('the keyboard answer', () => t.app.saw('event pick Arabic'));
      await t.app.command('pick');
      await until('the picker again', () => item(t.page, 'Korean').isVisible());
      await t.page.keyboard.press('Escape');
      await until('Escape answers with the language it was opened with', () => t.app.saw('event pick English'));
    } finally { await t.close(); }
  },
});
