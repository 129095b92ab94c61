// The phone translation screens in the real page, opened through parlivo-uitest (the home
// screen's phone button comes with the home screen): dial pad, language, a demonstration
// call from dialing to hang-up, the call history, and the contacts of the sample vCard.
import { startApp, stopProgram, launchBrowser, until, shot, check, run, lowContrastTexts } from './lib.mjs';

const VIEWPORTS = [{ width: 390, height: 844 }, { width: 1280, height: 800 }];

async function openPhone(viewport = VIEWPORTS[0]) {
  const app = await startApp([], { bin: 'parlivo-uitest' });
  const ctx = await launchBrowser({ viewport });
  const page = await ctx.newPage();
  await page.goto(app.url);
  await until('the Main state', () => app.saw('event state Main'));
  await app.command('phone');
  const el = (name) => page.locator(`[data-name="${name}"]`).first();
  await until('the dial pad', () => el('num5').isVisible());
  const text = async (name) => ((await el(name).textContent()) || '').trim();
  const tag = `${viewport.width}x${viewport.height}`;
  return {
    app, page, el, text, tag,
    async press(name) { await el(name).click(); },
    async type(keys) {
      for (const k of keys) await el(k === '*' ? 'num10' : k === '#' ? 'num11' : `num${k}`).click();
    },
    async close() { await ctx.close(); await stopProgram(app.proc); },
  };
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

await run({
  async 'type, pick the other language, dial, talk, hang up and find the call in the history'() {
    for (const viewport of VIEWPORTS) {
      const t = await openPhone(viewport);
      try {
        const placeholder = await t.text('num-input');
        await shot(t.page, `phone-dialpad-empty-${t.tag}`);
        await t.type('12*#45678901234'); // fifteen keys: the last is ignored
        await until('fourteen characters', async () => (await t.text('num-input')) === '12*#4567890123');
        await t.press('num-del-btn');
        await until('a digit deleted', async () => (await t.text('num-input')) === '12*#456789012');
        check(placeholder !== '12*#456789012', 'the placeholder is gone');

        await t.press('your-lang-btn');
        await until('the language list', () => t.el('Japanese').isVisible());
        await t.press('Japanese');
        await until('the other party speaks Japanese', async () => (await t.text('your-lang-txt')) === 'Japanese');
        // Picking from the list (a click that brings the item into view first) leaves the
        // screen where it was: the stage itself never scrolls.
        const lang = await t.el('your-lang-btn').boundingBox();
        check(lang.y > 0 && lang.x > 0, `the screen stays in place after the pick: ${JSON.stringify(lang)}`);
        await shot(t.page, `phone-dialpad-${t.tag}`);
        const low = await lowContrastTexts(t.page);
        check(low.length === 0, `texts below AA contrast on the dial pad: ${low.join('; ')}`);

        await t.press('dial-btn');
        const dialedAt = Date.now();
        await until('the dialing view', () => t.el('phone-dialing').isVisible());
        check((await t.text('contact-num-txt')) === '+1 12*#456789012', `dialing number ${await t.text('contact-num-txt')}`);
        check((await t.text('contact-calling-txt')) === 'Calling', 'Calling');
        check((await t.text('demo-notice')) === 'Demonstration: no call is placed', 'the demonstration notice');
        check((await t.text('yourLanguageLabel')) === 'Japanese', 'the call carries the language');
        await shot(t.page, `phone-dialing-${t.tag}`);

        await until('the call view', () => t.el('phone-calling').isVisible(), 6000);
        const waited = Date.now() - dialedAt;
        check(waited > 2500, `the call view came after ${waited} ms`);
        check(await t.el('phone-dialing').count() === 0, 'the dialing view is gone');
        const lines = t.page.locator('[data-name="list-content"] [data-name="face-item-root"]');
        await until('three lines', async () => (await lines.count()) >= 3, 6000);
        // The other party speaks Japanese and the user reads Chinese; the user's lines the reverse.
        const rows = await lines.evaluateAll((els) => els.map((e) => ({
          mine: e.classList.contains('my-side'),
          spoken: e.querySelector('[data-name="first-lang-content"]').textContent,
          heard: e.querySelector('[data-name="second-lang-content"]').textContent,
        })));
        const japanese = ['こんにちは世界', 'こんにちは世界！'.repeat(12)];
        const chinese = ['你好世界', '你好世界!'.repeat(12)];
        for (const r of rows) {
          const [spoken, heard] = r.mine ? [chinese, japanese] : [japanese, chinese];
          const i = spoken.indexOf(r.spoken);
          check(i >= 0 && r.heard === heard[i], `a ${r.mine ? "user's" : "other party's"} line in the call's languages: ${JSON.stringify(r)}`);
        }
        // The call's running time, and a placeholder a user understands.
        check(/^00:0[2-9]$/.test(await t.text('call-timer')), `the call timer ${await t.text('call-timer')}`);
        const hint = (await t.page.locator('[data-name="quick-input"] > .pl-text').textContent()).trim();
        check(hint === 'Type a number, an address or a note', `the message field's placeholder: ${hint}`);
        await pause(500); // the scroll to the newest line
        await shot(t.page, `phone-call-${t.tag}`);
        const lowInCall = await lowContrastTexts(t.page);
        check(lowInCall.length === 0, `texts below AA contrast in the call view: ${lowInCall.join('; ')}`);

        await t.press('btn-stop');
        await until('the call view to close', async () => (await t.el('phone-calling').count()) === 0);
        // A second call: the history lists the newest first.
        await t.press('num-del-btn');
        await t.press('dial-btn');
        await until('the second call view', () => t.el('phone-calling').isVisible(), 6000);
        await t.press('btn-stop');
        await until('the call view to close', async () => (await t.el('phone-calling').count()) === 0);
        await t.press('dial-history');
        await until('the history list', () => t.el('body-container').isVisible());
        const nums = await t.page.locator('[data-name="txt-phonenum"]').allTextContents();
        check(JSON.stringify(nums) === JSON.stringify(['+1 12*#45678901', '+1 12*#456789012']), `history newest first ${nums}`);
        await shot(t.page, `phone-history-${t.tag}`);
      } finally { await t.close(); }
    }
  },

  async 'an Arabic speaker\'s lines read from the right, the Chinese translation from the left'() {
    const t = await openPhone();
    try {
      await t.press('your-lang-btn');
      await until('the language list', () => t.el('Arabic').isVisible());
      await t.press('Arabic');
      await until('the other party speaks Arabic', async () => (await t.text('your-lang-txt')) === 'Arabic');
      await t.type('5');
      await t.press('dial-btn');
      await until('the call view', () => t.el('phone-calling').isVisible(), 6000);
      const arabic = t.page.locator('[data-name="face-item-root"].your-side [data-name="first-lang-content"]');
      const chinese = t.page.locator('[data-name="face-item-root"].your-side [data-name="second-lang-content"]');
      await until('a line of the other party', async () => (await arabic.count()) > 0, 15000);
      // Where the closing "!" is drawn: left of the word it follows in a right-to-left line.
      const endOf = (label) => label.evaluate((el) => {
        const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        let node = null;
        for (let n = walker.nextNode(); n; n = walker.nextNode()) if (n.textContent.length) node = n;
        const box = (i) => { const r = document.createRange(); r.setStart(node, i); r.setEnd(node, i + 1); return r.getBoundingClientRect(); };
        const last = node.textContent.length - 1;
        return { text: node.textContent, mark: box(last), before: box(last - 1) };
      });
      const a = await endOf(arabic.first());
      if (a.text.endsWith('!')) check(a.mark.right <= a.before.left + 1, `the Arabic "!" is drawn left of its word: ${JSON.stringify(a)}`);
      else check(a.text === 'مرحبا بالعالم', `the Arabic greeting: ${a.text}`);
      const c = await endOf(chinese.first());
      if (c.text.endsWith('!')) check(c.mark.left >= c.before.right - 1, `the Chinese "!" follows its word: ${JSON.stringify(c)}`);
      // A long Arabic line, for the picture: the loop picks one within a few seconds.
      await until('a long Arabic line', async () => {
        for (const text of await arabic.allTextContents()) if (text.endsWith('!')) return true;
        return false;
      }, 20000);
      const lines = await arabic.all();
      for (const line of lines) {
        const e = await endOf(line);
        if (e.text.endsWith('!')) check(e.mark.right <= e.before.left + 1, `the Arabic "!" is drawn left of its word: ${JSON.stringify(e)}`);
      }
      await shot(t.page, `phone-call-arabic-${t.tag}`);
    } finally { await t.close(); }
  },

  async 'cancelling within the 3 s leaves no call and no history entry'() {
    const t = await openPhone();
    try {
      await t.type('5550');
      await t.press('dial-btn');
      await until('the dialing view', () => t.el('phone-dialing').isVisible());
      await pause(1000);
      await t.press('dialing-stop');
      await until('the dialing view to close', async () => (await t.el('phone-dialing').count()) === 0);
      await pause(3000);
      check(await t.el('phone-calling').count() === 0, 'no call view');
      await t.press('dial-history');
      await until('the history list', () => t.el('body-container').isVisible());
      const nums = await t.page.locator('[data-name="txt-phonenum"]').allTextContents();
      check(!nums.some((n) => n.includes('5550')), `no entry for the cancelled call: ${nums}`);
      check(nums.length === 3, `only the sample entries: ${nums}`);
    } finally { await t.close(); }
  },

  async 'a sample history entry starts a call with its number, languages and region'() {
    const t = await openPhone();
    try {
      await t.press('dial-history');
      await until('the history list', () => t.el('body-container').isVisible());
      const nums = await t.page.locator('[data-name="txt-phonenum"]').allTextContents();
      check(JSON.stringify(nums) === JSON.stringify(['+1 13664578', '+86 123123', '+33 345345']), `samples ${nums}`);
      await t.page.locator('[data-name="btn-item"]').nth(2).click();
      await until('the dialing view', () => t.el('phone-dialing').isVisible());
      check((await t.text('contact-num-txt')) === '+33 345345', 'number with its calling code');
      check((await t.text('pos-area-txt')) === 'France', 'region');
      check((await t.text('myLanguageLabel')) === 'Russian', 'my language');
      check((await t.text('yourLanguageLabel')) === 'Korean', 'their language');
    } finally { await t.close(); }
  },

  async 'the region picker answers the tapped code, or the default region when closed'() {
    const t = await openPhone();
    try {
      await t.press('region-btn');
      await until('the region list', () => t.el('choose-region').isVisible());
      const names = await t.page.locator('[data-name="region-name"]').allTextContents();
      check(names.length === 18 && names[0] === 'Canada', `regions ${names.length}`);
      await shot(t.page, `phone-region-${t.tag}`);
      await t.page.locator('[data-name="item-btn"]', { hasText: 'Japan' }).click();
      await until('Japan', async () => (await t.text('region-btn-txt')) === '+81');
      await t.press('region-btn');
      await until('the region list', () => t.el('choose-region').isVisible());
      await t.press('choose-region-btnClose');
      await until('the default region', async () => (await t.text('region-btn-txt')) === '+1');
      check(await t.el('choose-region').count() === 0, 'the picker closed');
    } finally { await t.close(); }
  },

  async 'the demonstration notice in Chinese'() {
    const t = await openPhone();
    try {
      await t.app.command('lang zh');
      await t.type('1');
      await t.press('dial-btn');
      await until('the dialing view', () => t.el('phone-dialing').isVisible());
      await until('the notice in Chinese', async () => (await t.text('demo-notice')) === '演示：不会拨打真实电话');
      check((await t.text('contact-calling-txt')) === '正在呼叫', 'Calling in Chinese');
      // The call view's message field is explained in the interface language.
      await until('the call view', () => t.el('phone-calling').isVisible(), 6000);
      await until('the placeholder in Chinese', async () =>
        ((await t.page.locator('[data-name="quick-input"] > .pl-text').textContent()) || '').trim() === '在此输入号码、地址或备注');
      await t.press('btn-stop');
      await until('the call view to close', async () => (await t.el('phone-calling').count()) === 0);
      // The regions are named in the interface language too.
      await t.press('region-btn');
      await until('the region list', () => t.el('choose-region').isVisible());
      const names = await t.page.locator('[data-name="region-name"]').allTextContents();
      check(names[0] === '加拿大' && names.includes('日本') && names.includes('美国'), `region names in Chinese: ${names.join(',')}`);
    } finally { await t.close(); }
  },

  async 'fast typing keeps every character in the search, contact name and call message fields'() {
    const t = await openPhone();
    try {
      // Keys with no pause between them: the app's answer to one key must not undo the next.
      const typeFast = async (name, text) => {
        const input = t.page.locator(`[data-name="${name}"] input`);
        await input.click();
        await t.page.keyboard.type(text, { delay: 0 });
        await t.page.waitForTimeout(400); // every answer of the app has come back
        const value = await input.inputValue();
        check(value === text, `${name} kept "${text}", shows "${value}"`);
      };
      await t.press('addressbook-tab');
      await until('the contacts', async () => (await t.page.locator('[data-name="txt-name"]').count()) === 4, 8000);
      await typeFast('input-search', 'Claire Moreau 5550123');
      await t.press('dial-tab');
      await until('the dial pad', () => t.el('num5').isVisible());
      await t.type('5550123');
      await t.press('add-contact-btn');
      await until('the add-contact sheet', () => t.el('input-contact-name').isVisible());
      await typeFast('input-contact-name', 'Zoë Van der Berg 5550123');
      await t.press('btnClose');
      await until('the sheet to close', async () => !(await t.el('input-contact-name').isVisible()));
      await t.press('dial-btn');
      await until('the call view', () => t.el('phone-calling').isVisible(), 8000);
      await typeFast('quick-input', 'Where is the station 5550123?');
    } finally { await t.close(); }
  },

  async 'add contact saves the number under a name; the saved contact is called and deleted from its sheet'() {
    for (const viewport of VIEWPORTS) {
      const t = await openPhone(viewport);
      try {
        await t.type('5550199');
        await t.press('add-contact-btn');
        await until('the add-contact sheet', () => t.el('btn-save').isVisible());
        check((await t.text('txt-contact-num')) === '+1 5550199', 'the number with its calling code');
        // Without a name, Save says what is missing and keeps the sheet.
        await t.press('btn-save');
        await until('the missing name line', async () => (await t.text('add-contact-error')) === 'Enter a name to save the contact');
        check(await t.el('btn-save').isVisible(), 'the sheet stays open');
        await shot(t.page, `phone-add-contact-error-${t.tag}`);
        const lowSheet = await lowContrastTexts(t.page);
        check(lowSheet.length === 0, `texts below AA contrast on the add-contact sheet: ${lowSheet.join('; ')}`);
        const name = t.page.locator('[data-name="input-contact-name"] input');
        await name.click();
        await t.page.keyboard.type('Zoë Berg', { delay: 0 });
        // From the keyboard: Tab from the field reaches Save, and Enter presses it.
        await t.page.keyboard.press('Tab');
        check(await t.page.evaluate(() => document.activeElement?.dataset?.name) === 'btn-save', 'Tab reaches Save');
        await t.page.keyboard.press('Enter');
        await until('the sheet to close', async () => (await t.el('btn-save').count()) === 0);

        await t.press('addressbook-tab');
        const listed = t.page.locator('[data-name="contact-scrollview"] [data-name="txt-name"]');
        await until('the contacts', async () => (await listed.count()) === 5, 8000);
        const names = await listed.allTextContents();
        check(names[0] === 'Zoë Berg', `the saved contact heads the list: ${names}`);
        check((await t.page.locator('[data-name="txt-phone"]').first().textContent()) === '+1 5550199', 'its number');
        await shot(t.page, `phone-contacts-saved-${t.tag}`);

        // Call dials the saved number.
        await t.page.locator('[data-name="btn-right-detail"]').first().click();
        await until('the contact sheet', () => t.el('btn-call').isVisible());
        check(await t.el('btn-del').isVisible(), 'Delete is offered for a saved contact');
        await shot(t.page, `phone-contact-saved-sheet-${t.tag}`);
        await t.press('btn-call');
        await until('the dialing view', () => t.el('phone-dialing').isVisible());
        check((await t.text('contact-num-txt')) === '+1 5550199', `dialing ${await t.text('contact-num-txt')}`);
        await t.press('dialing-stop');
        await until('the dialing view to close', async () => (await t.el('phone-dialing').count()) === 0);

        // Delete asks first with the focus on Cancel; Escape keeps the contact, Delete removes it.
        await t.page.locator('[data-name="btn-right-detail"]').first().click();
        await until('the contact sheet', () => t.el('btn-del').isVisible());
        await t.press('btn-del');
        const dialogButton = (label) => t.page.locator('[data-name="btn-root"]', { hasText: label });
        await until('the confirmation', () => dialogButton('Cancel').isVisible());
        await until('the focus on Cancel', async () =>
          (await t.page.evaluate(() => document.activeElement?.textContent?.trim())) === 'Cancel');
        await t.page.keyboard.press('Escape');
        await until('the confirmation to close', async () => (await dialogButton('Cancel').count()) === 0);
        check((await listed.count()) === 5, 'Escape deleted nothing');
        await t.press('btn-del');
        await until('the confirmation', () => dialogButton('Delete').isVisible());
        await dialogButton('Delete').click();
        await until('the contact to go', async () => (await listed.count()) === 4);
        check(!(await listed.allTextContents()).includes('Zoë Berg'), 'deleted');
      } finally { await t.close(); }
    }
  },

  async 'the contacts tab shows the sample vCard'() {
    for (const viewport of VIEWPORTS) {
      const t = await openPhone(viewport);
      try {
        await t.press('addressbook-tab');
        await until('the contacts', async () => (await t.page.locator('[data-name="txt-name"]').count()) === 4, 8000);
        const names = await t.page.locator('[data-name="txt-name"]').allTextContents();
        check(names.includes('ClaireMoreau') && names.includes('Front Desk'), `names ${names}`);
        const phones = await t.page.locator('[data-name="txt-phone"]').allTextContents();
        check(phones.includes('+81 90 1234 5678'), `numbers ${phones}`);
        check((await t.text('float-txt')) === 'Contacts', 'the indicator names the tab');
        await shot(t.page, `phone-contacts-${t.tag}`);
        // The search narrows the list, by name or by number; emptied, it shows them all.
        const shownNames = async () => {
          const out = [];
          for (const n of await t.page.locator('[data-name="txt-name"]').all()) if (await n.isVisible()) out.push(await n.textContent());
          return out.join(',');
        };
        const search = t.page.locator('[data-name="input-search"] input');
        await search.fill('moreau');
        await until('one contact by name', async () => (await shownNames()) === 'ClaireMoreau');
        await search.fill('90 1234');
        await until('one contact by number', async () => (await shownNames()) === 'HiroshiTanaka');
        await shot(t.page, `phone-contacts-search-${t.tag}`);
        await search.fill('');
        await until('every contact again', async () => (await shownNames()).split(',').length === 4);
        // The detail offers no button that would do nothing.
        await t.page.locator('[data-name="btn-right-detail"]').first().click();
        await until('the contact sheet', () => t.el('btnClose').isVisible());
        check(!(await t.el('btn-del').isVisible()) && !(await t.el('btn-call').isVisible()), 'no dead Call or Delete');
        await t.press('btnClose');
      } finally { await t.close(); }
    }
  },
});
