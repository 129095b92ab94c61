// The sign-in screen and the Settings tab in the real page against parlivo-devserver:
// phone sign-in with the code from the outbox, sign-out, account deletion, the interface
// language, Google sign-in through the desktop host plugin.
import fs from 'node:fs';
import path from 'node:path';
import { buildDir, startProgram, startApp, stopProgram, launchBrowser, tempDir, until as untilRaw, shot, check, run, lowContrastTexts } from './lib.mjs';

const t0 = Date.now();
const until = (what, fn, ms) => { if (process.env.PARLIVO_E2E_TRACE) console.log(`${Date.now() - t0} ms: ${what}`); return untilRaw(what, fn, ms); };

const sourceDir = process.env.PARLIVO_SOURCE_DIR || path.resolve('.');
const en = JSON.parse(fs.readFileSync(path.join(sourceDir, 'assets/i18n/en.json'), 'utf8')).dataSet;
const zh = JSON.parse(fs.readFileSync(path.join(sourceDir, 'assets/i18n/zh.json'), 'utf8')).dataSet;

// The desktop host plugin answering Google sign-ins with the identity the devserver's
// configuration accepts.
function pluginConfig({ signIn = true } = {}) {
  const dir = tempDir('plugins');
  const file = path.join(dir, 'plugins.json');
  const base = JSON.parse(fs.readFileSync(path.join(buildDir, 'bin', 'plugins.json'), 'utf8'));
  base.assetsDir = path.join(buildDir, 'bin', base.assetsDir || 'plugins-assets');
  if (signIn) base.signIn = { token: 'desktop-google-id-token-for-tests', name: 'Test User' };
  else delete base.signIn;
  fs.writeFileSync(file, JSON.stringify(base));
  return file;
}

async function withSettings(fn, { signIn = true } = {}) {
  const data = tempDir('devserver');
  const dev = await startProgram('parlivo-devserver', ['--port', '0', '--data', data], /listening on http:\/\/127\.0\.0\.1:\d+/);
  const devUrl = dev.output.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/)[1];
  process.env.PARLIVO_PLUGINS_CONFIG = pluginConfig({ signIn });
  const app = await startApp(['--backend', devUrl], { bin: 'parlivo-uitest' });
  const phone = await launchBrowser({ viewport: { width: 390, height: 844 } });
  let page;
  try {
    page = await phone.newPage();
    page.setDefaultTimeout(10000);
    await page.goto(app.url);
    // The UI is fitted, and the controller started, once a page has laid it out.
    await until('the Main state', () => app.saw('event state Main'), 15000);
    await app.command('login-interval 3');
    const el = (name, p = page) => p.locator(`[data-name="${name}"]`).first();
    await until('the home view', () => el('settingsButton').isVisible());
    await el('settingsButton').click();
    await until('the Settings tab', () => el('btn-account').isVisible());
    // The app serves one page at a time: the same page is photographed at both sizes.
    const shots = async (name, visible) => {
      await page.waitForTimeout(300);
      await shot(page, `${name}-390`);
      await page.setViewportSize({ width: 1280, height: 800 });
      if (visible) await until(`${visible} at 1280 x 800`, () => el(visible).isVisible());
      await page.waitForTimeout(400);
      await shot(page, `${name}-1280`);
      await page.setViewportSize({ width: 390, height: 844 });
      await page.waitForTimeout(300);
    };
    await fn({ app, page, el, shots, outbox: path.join(data, 'outbox.txt'), data, dev, devUrl, phone });
  } catch (e) {
    console.log(app.proc.output.split('\n').filter((l) => / [EW] /.test(l)).slice(-20).join('\n'));
    if (page) await shot(page, 'settings-failure').catch(() => {});
    throw e;
  } finally {
    await phone.close();
    await stopProgram(app.proc);
    await stopProgram(dev);
  }
}

function lastCode(outbox, cellphone) {
  const lines = fs.existsSync(outbox) ? fs.readFileSync(outbox, 'utf8').trim().split('\n') : [];
  for (let i = lines.length - 1; i >= 0; i--) {
    if (!lines[i]) continue;
    const entry = JSON.parse(lines[i]);
    if (entry.cellphone === cellphone) return entry.code;
  }
  return '';
}

// From the Settings tab: the sign-in screen, a number, the agreement, the code from the
// outbox typed digit by digit; the screen closes on the sixth.
async function phoneSignIn({ app, page, el, shots, outbox }, number, { pictures = false } = {}) {
  await el('avatar-profile-login').click();
  await until('the sign-in screen', () => el('input-phone').isVisible());
  check(!(await el('logintype-apple').isVisible()), 'the Apple button is hidden');
  check(await page.getByRole('button', { name: 'Back' }).first().isVisible(), 'the back button has an accessible name');
  if (pictures) {
    await shots('login-number', 'input-phone');
    await el('select-region').click();
    await until('the region list', () => el('choose-region').isVisible());
    check((await page.locator('[data-name="region-name"]').count()) === 18, 'eighteen regions');
    await shots('login-regions', 'choose-region');
    await el('choose-region-btnClose').click();
    await until('the region list to close', async () => !(await el('choose-region').isVisible()));
  }
  await page.locator('[data-name="input-phone"] input').fill(number);
  await until('the send button enabled', async () => !(await el('btn-send-code').getAttribute('data-disabled')));
  await el('btn-send-code').click();
  await until('the agreement pop-up', () => el('agree-pop').isVisible());
  if (pictures) await shots('login-agree-pop', 'agree-pop');
  await el('agree-pop-agree').click();
  await until('the code page', () => el('sendcode-root').isVisible(), 10000);
  const full = '1 ' + number;
  await until('the sent tip', async () => (await el('sendcode-tip1').textContent()) === `Verification code sent to +${full}`);
  const hint = await el('outbox-hint').textContent();
  check(hint.includes(outbox), `the hint names the outbox: ${hint}`);
  check(!(await el('btn-resend').isVisible()), 'no resend button while the countdown runs');
  await until('the code field focused', () => page.evaluate(() => !!document.activeElement
    && !!document.activeElement.closest('[data-name="input-code"]')));
  if (pictures) {
    await shots('login-code', 'sendcode-root');
    // A short interval in this run: the resend button comes when the countdown ends.
    await until('the countdown to end', () => el('btn-resend').isVisible(), 8000);
    check((await el('sendcode-tip2').textContent()) === '', 'countdown text cleared');
    check((await el('sendcode-tip1').textContent()) === `Verification code sent to +${full}`, 'the number the code went to stays');
  }
  const code = lastCode(outbox, full);
  check(/^\d{6}$/.test(code), `a code in the outbox for ${full}`);
  check(!app.proc.output.includes(code), 'the code is not in the app log');
  const field = page.locator('[data-name="input-code"] input');
  await field.fill(code.slice(0, 5));
  await page.waitForTimeout(400);
  check(await el('sendcode-root').isVisible(), 'five digits do nothing');
  await field.fill(code);
  await until('the sign-in screen to close', async () => !(await el('input-phone').isVisible()), 10000);
}

await run({
  async 'phone sign-in, sign-out, account deletion and the language chooser'() {
    await withSettings(async (ctx) => {
      const { app, page, el, shots } = ctx;
      check(await el('avatar-profile-login').isVisible(), 'signed out: the sign-in entry shows');
      await shots('settings-signed-out', 'btn-account');
      await phoneSignIn(ctx, '5550100', { pictures: true });
      // The account's name is its number, masked.
      await until('the account name', async () => (await el('avatar-profile-name').textContent()) === '555****');
      check(!(await el('avatar-profile-login').isVisible()), 'the sign-in entry is gone');
      check(await el('btn-logout').isVisible() && await el('btn-del-account').isVisible(), 'account actions shown');
      await shots('settings-signed-in', 'avatar-profile-name');

      // Sign out: the sign-in entry again, with a visitor signed in behind it.
      await el('btn-logout').click();
      await until('the sign-in entry', () => el('avatar-profile-login').isVisible());
      await until('a visitor sign-in', () => app.saw('== _last_login_type_ visitor'), 10000);
      await until('the account rows hidden', async () => !(await el('btn-logout').isVisible()));

      // Delete an account that has records: confirm, then the local list is empty.
      await phoneSignIn(ctx, '5550199');
      await until('the second account', async () => (await el('avatar-profile-name').textContent()) === '555****');
      await app.command('record-add');
      await app.command('record-add');
      const before = app.proc.output.length;
      await app.command('record-count');
      check(app.proc.output.slice(before).includes('event records 2'), 'two records before');
      // From the keyboard: the dialog opens on Cancel, so Enter keeps the account; Escape
      // is Cancel too.
      const focusedText = () => page.evaluate(() => (document.activeElement && document.activeElement.textContent || '').trim());
      await el('btn-del-account').focus();
      await page.keyboard.press('Enter');
      await until('the confirmation', () => el('confirm-pop-title').isVisible());
      await until('the focus on Cancel', async () => (await focusedText()) === 'Cancel');
      await shots('settings-delete-confirm', 'confirm-pop-title');
      await page.keyboard.press('Enter');
      await until('the confirmation to close on Enter', async () => (await el('confirm-pop-title').count()) === 0);
      check(await el('btn-del-account').isVisible(), 'Enter on the opened dialog kept the account');
      await until('the focus back on the row', async () => (await page.evaluate(() => document.activeElement
        && document.activeElement.getAttribute('data-name'))) === 'btn-del-account');
      await page.keyboard.press('Enter');
      await until('the confirmation again', () => el('confirm-pop-title').isVisible());
      await page.keyboard.press('Escape');
      await until('the confirmation to close on Escape', async () => (await el('confirm-pop-title').count()) === 0);
      check(await el('btn-del-account').isVisible() && !app.saw('Account Delete Success'), 'Escape kept the account');
      await el('btn-del-account').click();
      await until('the confirmation', () => el('confirm-pop-title').isVisible());
      check((await el('confirm-pop-title').textContent()) === 'Delete account', 'confirmation title');
      await page.locator('[data-name="btn-root"]').filter({ hasText: 'Delete' }).click();
      await until('the deletion toast', () => page.getByText('Account Delete Success').isVisible(), 10000);
      await until('signed out after deleting', () => el('avatar-profile-login').isVisible());
      const after = app.proc.output.length;
      await app.command('record-count');
      check(app.proc.output.slice(after).includes('event records 0'), 'the records list is empty');
      // The toast has its time to be read before the interface changes language.
      await until('the toast to go', async () => !(await el('pop-message').isVisible()), 6000);

      // The chooser, used from the keyboard: every visible caption turns Chinese.
      check((await page.locator('.main-ui [data-name="title"]').textContent()) === en.Settings, 'the home title names the tab');
      await el('btn-language-set').click();
      await until('the chooser', () => el('i18nList').isVisible());
      check((await el('en').getAttribute('aria-checked')) === 'true' && (await el('zh').getAttribute('tabindex')) === '0', 'languages are focusable check items');
      await shots('settings-language', 'i18nList');
      await el('zh').focus();
      await page.keyboard.press('Enter');
      await until('the Chinese tab captions', async () => (await page.locator('.tab-bar [data-name="desc"]').allTextContents())
        .join(',') === [zh.Translation, zh.Record, zh.Find, zh.Settings].join(','));
      check(await el('i18nList').isVisible(), 'the chooser stays open');
      check(await el('zh').locator('[data-name="checked"]').isVisible(), 'Chinese is checked');
      check((await el('zh').getAttribute('aria-checked')) === 'true', 'Chinese is checked for assistive technology');
      await until('the current language', async () => (await el('setting-language-cur').textContent()) === '简体中文');
      await until('the home title in Chinese', async () => (await page.locator('.main-ui [data-name="title"]').textContent()) === zh.Settings);
      // Every visible caption that has a Chinese text shows it; the chooser names each
      // language in itself.
      const english = [];
      for (const t of await page.locator('.pl-text').all()) {
        if (!(await t.isVisible())) continue;
        if (await t.evaluate((n) => !!n.closest('[data-name="i18nList"]'))) continue;
        const text = (await t.textContent()).trim();
        const key = Object.keys(en).find((k) => en[k] === text);
        if (key && zh[key] && zh[key] !== text) english.push(text);
      }
      check(english.length === 0, `captions still in English: ${english.join(', ')}`);
      await shots('settings-chinese', 'i18nList');
      await el('btnClose').click();
      await until('the chooser to close', async () => !(await el('i18nList').isVisible()));
      await el('btn-privacy').click();
      await until('the privacy page', () => el('settings-privacy').isVisible());
      await shots('settings-privacy-zh', 'settings-privacy');
      // The legal pages come from the backend the app was pointed at, like the feedback page.
      for (const [button, pagePath] of [['btn-private', '/web/privacy'], ['btn-user', '/web/terms']]) {
        const opened = ctx.phone.waitForEvent('page', { timeout: 10000 });
        await page.locator(`[data-name="settings-privacy"] [data-name="${button}"]`).click();
        const legal = await opened;
        await legal.waitForLoadState();
        check(legal.url() === ctx.devUrl + pagePath, `${button} opened ${legal.url()}, not the backend's ${pagePath}`);
        check(((await legal.textContent('body')) || '').length > 50, `${pagePath} has a text`);
        await legal.close();
      }
      await page.locator('[data-name="settings-privacy"] [data-name="btn-page-lefttop"]').click();
      await until('the privacy page to close', async () => !(await el('settings-privacy').isVisible()));
    });
  },

  async 'fast typing keeps every digit in the number and code fields'() {
    await withSettings(async ({ page, el }) => {
      await el('avatar-profile-login').click();
      await until('the sign-in screen', () => el('input-phone').isVisible());
      const phoneField = page.locator('[data-name="input-phone"] input');
      await phoneField.click();
      await page.keyboard.type('5550123', { delay: 0 });
      await page.waitForTimeout(400);
      check((await phoneField.inputValue()) === '5550123', `the number field shows ${await phoneField.inputValue()}`);
      // The app has every digit too: the code goes to the whole number.
      await el('btn-send-code').click();
      await until('the agreement pop-up', () => el('agree-pop').isVisible());
      await el('agree-pop-agree').click();
      await until('the sent tip', async () => (await el('sendcode-tip1').textContent()) === 'Verification code sent to +1 5550123', 10000);
      const codeField = page.locator('[data-name="input-code"] input');
      await until('the code field focused', () => page.evaluate(() => !!document.activeElement
        && !!document.activeElement.closest('[data-name="input-code"]')));
      check(await codeField.evaluate((i) => i.inputMode === 'numeric' && i.autocomplete === 'one-time-code'),
        'the code field asks for the number pad and the code of the text message');
      // Letters are dropped, and not one digit is lost to the app's correction.
      await page.keyboard.type('12ab3x45', { delay: 0 });
      await page.waitForTimeout(400);
      check((await codeField.inputValue()) === '12345', `the code field shows ${await codeField.inputValue()}`);
    });
  },

  async 'sign-in failures leave a lasting line under the field, in the interface language'() {
    await withSettings(async ({ app, page, el, shots, outbox, dev }) => {
      await el('avatar-profile-login').click();
      await until('the sign-in screen', () => el('input-phone').isVisible());
      const phoneField = page.locator('[data-name="input-phone"] input');
      const codeField = page.locator('[data-name="input-code"] input');
      const phoneLine = el('inputphone-error-line');
      const codeLine = el('inputcode-error-tip');
      const text = async (l) => ((await l.textContent()) || '').trim();
      // The desktop host without a test identity has no platform sign-in: no button that
      // could only fail.
      check(!(await el('logintype-google').isVisible()), 'no Google button without platform sign-in');
      const low = await lowContrastTexts(page);
      check(low.length === 0, `texts below AA contrast on the sign-in screen: ${low.join('; ')}`);

      // Asking again for a number that was sent a code a moment ago goes back to its entry.
      await phoneField.fill('5550124');
      await el('btn-send-code').click();
      await until('the agreement pop-up', () => el('agree-pop').isVisible());
      await el('agree-pop-agree').click();
      await until('the code page', () => el('sendcode-root').isVisible(), 10000);
      await page.locator('[data-name="sendcode-root"] [data-name="btn-page-lefttop"]').click();
      await until('the number page', async () => !(await el('sendcode-root').isVisible()));
      await el('btn-send-code').click();
      await until('the code page again', () => el('sendcode-root').isVisible(), 10000);
      await until('the sent tip', async () => (await text(el('sendcode-tip1'))) === 'Verification code sent to +1 5550124');
      check(!(await phoneLine.isVisible()) && !(await codeLine.isVisible()), 'no error for a code already sent');
      check(/Resend in \d+s/.test(await text(el('sendcode-tip2'))), 'the countdown of the code sent before');

      // A wrong code: the line stays under the field after the toast has gone.
      const code = lastCode(outbox, '1 5550124');
      const wrong = code === '000000' ? '111111' : '000000';
      const tryWrong = async () => {
        await codeField.fill(wrong);
        await until('the field emptied by the refusal', async () => (await codeField.inputValue()) === '', 10000);
      };
      await tryWrong();
      await until('the wrong-code line', async () => (await text(codeLine)) === en['The code is wrong or has expired.']);
      check((await text(el('inputphone-error-tip'))) === en['The code is wrong or has expired.'], 'the toast says the same');
      await page.waitForTimeout(2500);
      check(await el('pop-message').isVisible(), 'the toast still shows after 2.5 s');
      await page.waitForTimeout(1500);
      check(await codeLine.isVisible(), 'the line is still there after the toast');
      await shots('login-wrong-code', 'inputcode-error-tip');

      // In Chinese, and then the lock-out with its time left.
      await app.command('lang zh');
      await tryWrong();
      await until('the wrong-code line in Chinese', async () => (await text(codeLine)) === zh['The code is wrong or has expired.']);
      for (let i = 0; i < 3; i++) await tryWrong();
      await until('the lock-out line', async () => (await text(codeLine)) === '验证码错误次数过多，该号码已被锁定，请 10 分钟后再试。');
      await shots('login-locked-zh', 'inputcode-error-tip');
      await page.locator('[data-name="sendcode-root"] [data-name="btn-page-lefttop"]').click();
      await until('the number page', async () => !(await el('sendcode-root').isVisible()));
      await el('btn-send-code').click();
      await until('the lock-out under the number', async () => (await text(phoneLine)) === '验证码错误次数过多，该号码已被锁定，请 10 分钟后再试。');

      // The backend gone: a line saying so, not the transport's words.
      await stopProgram(dev);
      await phoneField.fill('5550125');
      await until('the line cleared by the edit', async () => !(await phoneLine.isVisible()));
      await el('btn-send-code').click();
      await until('the unreachable line', async () => (await text(phoneLine)) === zh['Cannot reach the server. Check the connection and try again.'], 10000);
      await shots('login-unreachable-zh', 'inputphone-error-line');
      for (const t of await page.locator('.pl-text').allTextContents()) {
        check(!/C:\d+|127\.0\.0\.1|Failed to connect/.test(t), `no developer text on screen: ${t}`);
      }
    }, { signIn: false });
  },

  async 'Google sign-in with the host plugin test identity, the account pages'() {
    await withSettings(async ({ app, page, el, shots }) => {
      await el('avatar-profile-login').click();
      await until('the sign-in screen', () => el('logintype-google').isVisible());
      // A number the backend cannot use stays as typed; a line under it says why.
      await page.locator('[data-name="input-phone"] input').fill(' +1 555 0100');
      await el('btn-send-code').click();
      await until('the agreement pop-up', () => el('agree-pop').isVisible());
      await el('agree-pop-agree').click();
      await until('the refusal line', async () => (await el('inputphone-error-line').textContent()) === 'This phone number is not valid.');
      check((await el('inputphone-error-tip').textContent()) === 'This phone number is not valid.', 'the toast says the same');
      check((await page.locator('[data-name="input-phone"] input').inputValue()) === ' +1 555 0100', 'the field keeps the text');
      check(!(await el('sendcode-root').isVisible()), 'no code page for a refused number');
      // Agreed already: Google sign-in starts at once.
      await el('logintype-google').click();
      await until('the sign-in screen to close', async () => !(await el('logintype-google').isVisible()), 15000);
      await until('the Google account name', async () => (await el('avatar-profile-name').textContent()) === 'Test User');
      check(app.saw('logEvent:0,login_event'), 'the login event is tracked');
      await el('btn-account').click();
      await until('the account page', () => el('settings-account-safe').isVisible());
      check((await el('txt-nickname').textContent()) === 'Test User', 'nickname on the account page');
      await shots('settings-account', 'settings-account-safe');
      await el('btn-safe-setting').click();
      await until('the security page', () => el('settings-safe-settings').isVisible());
      await shots('settings-security', 'settings-safe-settings');
      await page.locator('[data-name="settings-safe-settings"] [data-name="btn-del-account"]').click();
      await until('the confirmation', () => el('confirm-pop-title').isVisible());
      await page.locator('[data-name="btn-root"]').filter({ hasText: 'Delete' }).click();
      await until('both pages to close', async () => !(await el('settings-account-safe').isVisible())
        && !(await el('settings-safe-settings').isVisible()), 10000);
      await until('signed out after deleting', () => el('avatar-profile-login').isVisible());
      check(app.saw('Delete Account Success'), 'the sub-page reported the deletion');
    });
  },
});
