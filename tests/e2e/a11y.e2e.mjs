// Keyboard use and accessible names on every screen the home page reaches, in the real page:
// each visible control (button, check item, field, slider, toggle, picker wheel) has a name
// in Chromium's own accessibility tree that says something (not just a glyph such as "‹" or
// "*"), Tab reaches it and nothing that a pop-up or page covers, Escape closes the pop-ups,
// sheets and pickers, and Shift+F10 long-presses a bubble. Scrims that close a sheet on a
// tap stay out of the focus order and the accessibility tree.
import fs from 'node:fs';
import path from 'node:path';
import { buildDir, startApp, startBackend, stopProgram, launchBrowser, micBrowserArgs, tempDir, until, shot, check, run } from './lib.mjs';

const source = process.env.PARLIVO_SOURCE_DIR || path.resolve('.');
const RECORD = '20261222141500';
const FACE_RECORD = '20261221141500';

// A profile with one meeting record (a transcript and a short recording) for the Records
// tab, the record's detail and its smart assistant.
function writeProfile() {
  const profile = tempDir('a11y');
  const data = path.join(profile, 'data');
  fs.mkdirSync(data, { recursive: true });
  const start = Math.floor(new Date('2026-12-22T14:15:00').getTime() / 1000);
  // And a face-to-face record, whose detail names a longer record type.
  fs.writeFileSync(path.join(data, 'TranslationRecord'), JSON.stringify([
    { Name: null, Type: 3, AudioFile: '', StartTime: start - 86400, EndTime: start - 86400 + 30, File: FACE_RECORD },
    { Name: null, Type: 1, AudioFile: 'meeting.wav', StartTime: start, EndTime: start + 60, File: RECORD }]));
  fs.writeFileSync(path.join(data, FACE_RECORD), JSON.stringify({ records: JSON.stringify([{ Source: 'Where is the station?', Translate: '车站在哪里？',
    SourceLanguage: 'en-US', TranslateLanguage: 'zh-CN', Duration: 1200 }]), tasks: '[]', summary: '' }));
  const lines = [['Good morning everyone.', '大家早上好。'], ['Let us start with the budget.', '我们先从预算开始。'],
    ['The report is due on Friday.', '报告周五截止。']]
    .map(([s, t]) => ({ Source: s, Translate: t, SourceLanguage: 'en-US', TranslateLanguage: 'zh-CN', Duration: 1200 }));
  fs.writeFileSync(path.join(data, RECORD), JSON.stringify({ records: JSON.stringify(lines), tasks: '[]', summary: '' }));
  fs.writeFileSync(path.join(data, 'meeting.wav'), tone(2));
  return profile;
}

// A 16 kHz mono WAV: a tone with pauses, for the recording and Chromium's fake microphone.
function tone(seconds) {
  const rate = 16000, n = seconds * rate;
  const buf = Buffer.alloc(44 + n * 2);
  buf.write('RIFF', 0); buf.writeUInt32LE(36 + n * 2, 4); buf.write('WAVEfmt ', 8);
  buf.writeUInt32LE(16, 16); buf.writeUInt16LE(1, 20); buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24); buf.writeUInt32LE(rate * 2, 28); buf.writeUInt16LE(2, 32); buf.writeUInt16LE(16, 34);
  buf.write('data', 36); buf.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) {
    const v = (i / rate) % 2 < 1.2 ? 0.3 * Math.sin(i * 2 * Math.PI * 220 / rate) : 0;
    buf.writeInt16LE(Math.round(v * 32767), 44 + i * 2);
  }
  return buf;
}

// The visible controls of the page, each tagged with data-a11y-probe for the lookups below.
const CONTROLS = '[role="button"], [role="checkbox"], input, textarea, [data-kind="ScrollView"][tabindex="0"]';
async function tagControls(page) {
  return page.evaluate((selector) => {
    for (const el of document.querySelectorAll('[data-a11y-probe]')) el.removeAttribute('data-a11y-probe');
    const found = [];
    for (const el of document.querySelectorAll(selector)) {
      if (!el.checkVisibility({ visibilityProperty: true })) continue;
      // What a pop-up or a page covers is inert: out of reach, as it is for a finger.
      if (el.closest('[aria-hidden="true"], [inert]')) continue;
      // Controls inside a control (a field's input inside its element) count once.
      const owner = el.parentElement && el.parentElement.closest('[role="button"], [role="checkbox"]');
      if (owner && el.matches('[role]')) continue;
      const i = found.length;
      el.setAttribute('data-a11y-probe', String(i));
      const holder = el.closest('[data-name]');
      // A disabled control (the current tab, a button waiting for input) keeps its name
      // but leaves the focus order.
      const disabled = el.disabled || el.getAttribute('aria-disabled') === 'true';
      found.push({ i, disabled, what: `${holder ? holder.dataset.name : el.tagName}${el.type ? ' ' + el.type : ''}` });
    }
    return found;
  }, CONTROLS);
}

// Chromium's computed name and role for every tagged control.
async function axNames(cdp, controls) {
  const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
  const out = [];
  for (const c of controls) {
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: `[data-a11y-probe="${c.i}"]` });
    const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false });
    const node = nodes[0] || {};
    out.push({ ...c, name: (node.name && node.name.value || '').trim(), role: node.role && node.role.value, ignored: !!node.ignored });
  }
  return out;
}

const meaningful = (name) => /[\p{L}\p{N}]/u.test(name) && !name.includes('<LNG>');

// Checks one screen: names, the focus order (which reaches every control and nothing that a
// pop-up or page covers), and that scrims are left out of both.
async function audit(t, where, { minControls = 1 } = {}) {
  const { page, cdp } = t;
  await page.waitForTimeout(250); // the frame's changes and the observer's dressing
  const controls = await tagControls(page);
  check(controls.length >= minControls, `${where}: only ${controls.length} controls found`);
  const named = await axNames(cdp, controls);
  const bad = named.filter((c) => c.ignored || !meaningful(c.name)).map((c) => `${c.what} (${c.role}) "${c.name}"`);
  check(bad.length === 0, `${where}: controls without a useful accessible name: ${bad.join(', ')}`);

  // Tab from the start of the page until every control has had the focus.
  await page.evaluate(() => { if (document.activeElement) document.activeElement.blur(); });
  const focusable = controls.filter((c) => !c.disabled);
  const seen = new Set();
  const hidden = new Set();
  const limit = (await page.evaluate(() => document.querySelectorAll('[tabindex], input, textarea').length)) + 10;
  for (let n = 0; n < limit && focusable.some((c) => !seen.has(c.i)); n++) {
    await page.keyboard.press('Tab');
    const at = await page.evaluate(() => {
      const a = document.activeElement;
      if (!a || a === document.body) return null;
      // The focus is where a finger could tap: nothing covers the focused control (a link
      // that wraps is one box per line).
      const open = [...a.getClientRects()].some((r) => {
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return !hit || a.contains(hit) || hit.contains(a);
      });
      const holder = a.closest('[data-name]');
      const tagged = a.closest('[data-a11y-probe]');
      return { probe: tagged ? tagged.getAttribute('data-a11y-probe') : null, covered: !open, what: holder ? holder.dataset.name : a.tagName };
    });
    if (!at) continue;
    if (at.probe !== null) seen.add(Number(at.probe));
    if (at.covered) hidden.add(at.what);
  }
  check(hidden.size === 0, `${where}: Tab lands on covered controls: ${[...hidden].join(', ')}`);
  const missed = focusable.filter((c) => !seen.has(c.i)).map((c) => c.what);
  check(missed.length === 0, `${where}: Tab never reaches ${missed.join(', ')}`);

  // Every control lies inside the window, at the phone size and on a desktop window: across
  // fully, and down too unless a scroll view holds it (it scrolls into view there).
  for (const size of [{ width: 390, height: 844 }, { width: 1280, height: 800 }]) {
    const before = page.viewportSize();
    if (before.width !== size.width || before.height !== size.height) {
      await page.setViewportSize(size);
      await page.waitForTimeout(300);
    }
    const outside = await page.evaluate(() => [...document.querySelectorAll('[data-a11y-probe]')].filter((el) => {
      if (!el.checkVisibility({ visibilityProperty: true })) return false;
      const r = el.getBoundingClientRect();
      const across = r.left < -0.5 || r.right > innerWidth + 0.5;
      const scrolled = el.parentElement && el.parentElement.closest('[data-kind="ScrollView"]');
      const down = !scrolled && (r.top < -0.5 || r.bottom > innerHeight + 0.5);
      return across || down;
    }).map((el) => { const r = el.getBoundingClientRect(); const h = el.closest('[data-name]'); return `${h ? h.dataset.name : el.tagName} at x ${Math.round(r.left)}–${Math.round(r.right)}, y ${Math.round(r.top)}–${Math.round(r.bottom)}`; }));
    if (before.width !== size.width || before.height !== size.height) {
      await page.setViewportSize(before);
      await page.waitForTimeout(300);
    }
    check(outside.length === 0, `${where}: controls outside the ${size.width}×${size.height} window: ${outside.join(', ')}`);
  }

  const scrims = await page.evaluate(() => [...document.querySelectorAll('[data-decorative="true"][role="button"]')]
    .filter((s) => s.checkVisibility() && (s.tabIndex >= 0 || s.getAttribute('aria-hidden') !== 'true')).map((s) => s.dataset.name));
  check(scrims.length === 0, `${where}: scrims in the focus order: ${scrims.join(', ')}`);
  t.audited.push(`${where}: ${controls.length}`);
}

// Opens a pop-up, audits it, presses Escape and waits for it to go. name is an element name
// or a selector.
async function popUp(t, where, open, name, { screenshot } = {}) {
  await open();
  const loc = t.page.locator(name.startsWith('[') ? name : `[data-name="${name}"]`).first();
  await until(`${where} to open`, () => loc.isVisible());
  if (screenshot) await shots(t, screenshot);
  await audit(t, where);
  await t.page.keyboard.press('Escape');
  await until(`Escape to close ${where}`, async () => !(await loc.isVisible()), 5000);
}

async function shots(t, name) {
  await t.page.waitForTimeout(400);
  await shot(t.page, `a11y-${name}-390`);
  await t.page.setViewportSize({ width: 1280, height: 800 });
  await t.page.waitForTimeout(400);
  await shot(t.page, `a11y-${name}-1280`);
  await t.page.setViewportSize({ width: 390, height: 844 });
  await t.page.waitForTimeout(300);
}

async function withApp(fn) {
  const backend = await startBackend();
  const dir = tempDir('a11y-mic');
  const mic = path.join(dir, 'speech.wav');
  fs.writeFileSync(mic, tone(6));
  // A host with a platform sign-in, so that the sign-in screen shows its Google button.
  const plugins = path.join(dir, 'plugins.json');
  const base = JSON.parse(fs.readFileSync(path.join(buildDir, 'bin', 'plugins.json'), 'utf8'));
  base.assetsDir = path.join(buildDir, 'bin', base.assetsDir || 'plugins-assets');
  if (base.contactsFile) base.contactsFile = path.join(buildDir, 'bin', base.contactsFile);
  base.signIn = { token: 'desktop-google-id-token-for-tests', name: 'Test User' };
  fs.writeFileSync(plugins, JSON.stringify(base));
  process.env.PARLIVO_PLUGINS_CONFIG = plugins;
  const app = await startApp(['--backend', backend.url, '--mic', 'page', '--engine', 'scripted', '--script',
    path.join(source, 'tests/fixtures/speech/bilingual-demo.json')], { bin: 'parlivo-uitest', profile: writeProfile() });
  const ctx = await launchBrowser({
    permissions: ['microphone'],
    args: micBrowserArgs(mic, { autoplay: false }),
    viewport: { width: 390, height: 844 },
    hasTouch: false,
  });
  const page = await ctx.newPage();
  page.setDefaultTimeout(10000);
  const cdp = await ctx.newCDPSession(page);
  await cdp.send('DOM.enable');
  await cdp.send('Accessibility.enable');
  const el = (name) => page.locator(`[data-name="${name}"]`).first();
  const t = { app, page, cdp, el, audited: [] };
  try {
    await page.goto(app.url);
    await until('the Main state', () => app.saw('event state Main'), 15000);
    await until('the home view', () => el('faceTranslation').isVisible());
    await fn(t);
    console.log(`audited (screen: controls) ${t.audited.join('; ')}`);
  } catch (e) {
    console.log(app.proc.output.split('\n').filter((l) => / [EW] /.test(l)).slice(-20).join('\n'));
    await shot(page, 'a11y-failure').catch(() => {});
    throw e;
  } finally {
    await ctx.close();
    await stopProgram(app.proc);
    await stopProgram(backend.proc);
  }
}

await run({
  async 'home tabs, settings, sign-in and the message boxes'() {
    await withApp(async (t) => {
      const { app, page, el } = t;
      await audit(t, 'home: Translation', { minControls: 7 });
      await el('recordsButton').click();
      await until('the records list', () => el('translateItem').isVisible());
      await audit(t, 'home: Records');
      await el('finderButton').click();
      await until('the find page', () => el('finder-page').isVisible());
      await audit(t, 'home: Find');
      await el('settingsButton').click();
      await until('the settings page', () => el('btn-account').isVisible());
      await audit(t, 'home: Settings');
      await shots(t, 'settings');
      // From the keyboard: the focus moves into the chooser and comes back when it closes.
      const focusedName = () => page.evaluate(() => { const a = document.activeElement; const h = a && a.closest('[data-name]'); return h ? h.dataset.name : ''; });
      const focusIn = (name) => page.evaluate((n) => !!document.activeElement && !!document.activeElement.closest(`[data-name="${n}"]`), name);
      await popUp(t, 'the interface language chooser', async () => {
        await el('btn-language-set').focus();
        await page.keyboard.press('Enter');
        await until('the focus in the chooser', () => focusIn('choose-i18n'));
      }, 'i18nList', { screenshot: 'language' });
      await until('the focus back on the row that opened it', async () => (await focusedName()) === 'btn-language-set');
      await el('btn-privacy').click();
      await until('the privacy page', () => el('settings-privacy').isVisible());
      await audit(t, 'settings: privacy');
      await page.locator('[data-name="settings-privacy"] [data-name="btn-page-lefttop"]').click();
      await until('the privacy page to close', async () => !(await el('settings-privacy').isVisible()));

      await el('avatar-profile-login').click();
      await until('the sign-in screen', () => el('input-phone').isVisible());
      await audit(t, 'sign-in', { minControls: 8 });
      await shots(t, 'sign-in');
      await popUp(t, 'the region sheet', () => el('select-region').click(), 'choose-region');
      await page.locator('[data-name="input-phone"] input').fill('5550100');
      await popUp(t, 'the agreement pop-up', () => el('btn-send-code').click(), 'agree-pop');
      await el('btn-send-code').click();
      await until('the agreement pop-up', () => el('agree-pop').isVisible());
      await el('agree-pop-agree').click();
      await until('the code page', () => el('sendcode-root').isVisible(), 10000);
      await audit(t, 'sign-in: code page');
      await page.locator('[data-name="sendcode-root"] [data-name="btn-page-lefttop"]').click();
      await until('the number page', async () => !(await el('sendcode-root').isVisible()));
      await el('btn-page-lefttop').click();
      await until('the sign-in screen to close', async () => !(await el('input-phone').isVisible()));

      await app.command('toast Copy successful');
      await until('the toast', () => el('pop-message').isVisible(), 3000);
      check((await el('pop-message').getAttribute('aria-live')) === 'polite', 'the toast is announced');
      await app.command('confirm');
      await until('the dialog', () => el('confirm-dialog').isVisible());
      await audit(t, 'the confirm dialog');
      await page.locator('[data-name="pop-bottom"] [data-name="btn-root"]').nth(1).click();
      await until('the dialog to close', async () => (await el('confirm-dialog').count()) === 0);
      await popUp(t, 'the menu grid', () => app.command('grid'), 'confirm-pop-grid');
      await until('the grid closed by Escape', () => app.saw('event grid-close'));
    });
  },

  async 'face to face, meeting, pickers, the record detail and the smart assistant'() {
    await withApp(async (t) => {
      const { page, el } = t;
      await el('faceTranslation').click();
      await until('the face-to-face screen', () => el('face-si-root').isVisible(), 15000);
      await audit(t, 'face to face');
      await popUp(t, 'the pair picker', () => el('firstLanguage').click(), 'new-choose-language');
      await page.keyboard.press('Escape');
      await until('Escape to leave face to face', async () => (await el('face-si-root').count()) === 0, 10000);

      await until('the mode buttons back', async () => (await el('meetingTranslation').getAttribute('data-disabled')) === null, 10000);
      await el('meetingTranslation').click();
      await until('the meeting screen', () => el('meeting-translation').isVisible(), 15000);
      await audit(t, 'meeting');
      await popUp(t, 'the meeting language picker', () => el('language').click(), 'new-choose-language');
      await page.locator('[data-name="meeting-translation"] [data-name="btn-back"]').click();
      await until('the meeting to close', async () => (await el('meeting-translation').count()) === 0, 10000);
      // Leaving a meeting that heard something opens its record's detail; back to the list.
      await page.waitForTimeout(1500);
      if (await el('record-detail').isVisible()) {
        await page.locator('[data-name="record-detail"] [data-name="btn-back"]').click();
        await until('the detail to close', async () => (await el('record-detail').count()) === 0);
      }

      await el('recordsButton').click();
      await page.locator('[data-name="translateItem"]', { hasText: 'Where is the station' }).click();
      await until('the face-to-face record', () => el('btn-play').isVisible());
      await audit(t, 'record detail: face to face');
      await page.locator('[data-name="record-detail"] [data-name="btn-back"]').click();
      await until('the detail to close', async () => (await el('record-detail').count()) === 0);
      await page.locator('[data-name="translateItem"]', { hasText: 'Good morning' }).click();
      await until('the record detail', () => el('btn-play').isVisible());
      await audit(t, 'record detail');
      await shots(t, 'record-detail');
      await popUp(t, 'the record menu', () => el('btn-right-more').click(), 'pop-menu');
      // A bubble's copy menu comes with a long press; from the keyboard, Shift+F10.
      await popUp(t, 'the copy menu', async () => {
        await page.locator('[data-name="record-detail"] [data-name="btn-long-press"]').first().focus();
        await page.keyboard.press('Shift+F10');
      }, 'confirm-pop-grid');
      await el('btn-smart-assistant').click();
      await until('the smart assistant', () => el('btn-todo-do').isVisible());
      await audit(t, 'smart assistant');
      await el('btn-todo-do').click();
      const todo = page.locator('[data-name="smart-content"] [data-name="item"]');
      await until('the to-do list', async () => (await todo.count()) > 0 && await todo.first().isVisible(), 15000);
      await audit(t, 'smart assistant: to-do list');
      const task = ((await todo.first().textContent()) || '').trim();
      check(task && (await page.getByRole('checkbox', { name: task, exact: true }).count()) === 1, `the to-do "${task}" names its check box`);
      await shots(t, 'todo');
      await popUp(t, 'the assistant menu', () => el('btn-more').click(), '[data-name="smart-assistant"] [data-name="pop-more"]');
      await page.locator('[data-name="smart-assistant"] [data-name="btn-back"]').click();
      await until('the assistant to close', async () => (await el('smart-assistant').count()) === 0);
    });
  },

  async 'the phone screen: dial pad, sheets, pickers, contacts, history and a call'() {
    await withApp(async (t) => {
      const { page, el } = t;
      await el('phoneTranslation').click();
      await until('the dial pad', () => el('num5').isVisible(), 15000);
      await audit(t, 'phone: dial pad', { minControls: 19 });
      check((await page.getByRole('button', { name: 'Region +1', exact: true }).count()) === 1, 'the region button says what it is');
      await shots(t, 'dial-pad');
      // The dial pad from the keyboard: the star key and a digit, then the delete key.
      await el('num10').focus();
      await page.keyboard.press('Enter');
      await el('num1').focus();
      await page.keyboard.press(' ');
      await until('two characters typed', async () => (await el('num-input').textContent()).trim() === '*1');
      await el('num-del-btn').focus();
      // The dark screen's focus ring is the light one the design system keeps for dark surfaces.
      const ring = await page.evaluate(() => getComputedStyle(document.activeElement).outlineColor);
      check(ring === 'rgb(255, 209, 102)', `the focus ring on the dark phone screen: ${ring}`);
      await page.keyboard.press('Enter');
      await until('one character deleted', async () => (await el('num-input').textContent()).trim() === '*');
      await el('num-del-btn').click();
      await popUp(t, 'the region sheet', () => el('region-btn').click(), 'choose-region');
      await popUp(t, 'the language list', () => el('your-lang-btn').click(), 'choose-language');
      for (const k of ['5', '5', '5', '0']) await el(`num${k}`).click();
      await popUp(t, 'the add-contact sheet', () => el('add-contact-btn').click(), 'add-contact');
      await el('dial-history').click();
      await until('the history', () => el('body-container').isVisible());
      await audit(t, 'phone: history');
      await page.locator('[data-name="phone-history"] [data-name="btn-page-lefttop"]').click();
      await until('the history to close', async () => !(await el('phone-history').isVisible()));
      await el('addressbook-tab').click();
      await until('the contacts', async () => (await page.locator('[data-name="txt-name"]').count()) > 0, 8000);
      await audit(t, 'phone: contacts');
      await popUp(t, 'the contact sheet', () => el('btn-right-detail').click(), 'contact-detail');
      await el('dial-tab').click();
      await until('the dial pad again', () => el('dial-btn').isVisible());
      await el('dial-btn').click();
      await until('the dialing view', () => el('phone-dialing').isVisible());
      await audit(t, 'phone: dialing');
      await until('the call view', () => el('phone-calling').isVisible(), 8000);
      await audit(t, 'phone: call');
      await shots(t, 'call');
      await el('btn-stop').click();
      await until('the call to end', async () => (await el('phone-calling').count()) === 0);
    });
  },
});
