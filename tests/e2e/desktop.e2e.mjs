// The app in a desktop window opened at 1280 x 800: the face-to-face screen, the meeting
// and the records list grow to a reading width (about 720 CSS px), the other screens keep
// the phone column, and around every column the window shows the screen's own surface, not
// the page's black. A phone window keeps the layout it had.
import fs from 'node:fs';
import path from 'node:path';
import { startApp, stopProgram, launchBrowser, until, check, run, tempDir, shot } from './lib.mjs';

const RECORD = '20261230100000';

function writeProfile() {
  const profile = tempDir('desktop');
  const data = path.join(profile, 'data');
  fs.mkdirSync(data, { recursive: true });
  const start = Math.floor(new Date('2026-12-30T10:00:00').getTime() / 1000);
  fs.writeFileSync(path.join(data, 'TranslationRecord'), JSON.stringify([
    { Name: null, Type: 2, AudioFile: '', StartTime: start, EndTime: start + 60, File: RECORD }]));
  const records = [{ Source: 'Good morning everyone.', Translate: '大家早上好。', SourceLanguage: 'en-US', TranslateLanguage: 'zh-CN', Duration: 1200 }];
  fs.writeFileSync(path.join(data, RECORD), JSON.stringify({ records: JSON.stringify(records), tasks: '[]', summary: '' }));
  return profile;
}

// What the window shows at a point: the element of the app whose opaque background or image
// is drawn there, or "the page" when only the page's own background is behind it.
async function drawnAt(page, x, y) {
  return page.evaluate(([x, y]) => {
    for (let e = document.elementFromPoint(x, y); e && e.closest('.pl-layer'); e = e.parentElement) {
      const s = getComputedStyle(e);
      const m = /rgba?\(([^)]+)\)/.exec(s.backgroundColor);
      const alpha = m ? m[1].split(/[ ,/]+/).filter(Boolean)[3] : '0';
      if (s.backgroundImage !== 'none' || alpha === undefined || Number(alpha) >= 0.99) return s.backgroundImage !== 'none' ? 'image' : s.backgroundColor;
    }
    return 'the page';
  }, [x, y]);
}

// The width on the screen of the shown element with that name, and the buttons that lie
// across the window's edges.
async function measure(page, name) {
  return page.evaluate((name) => {
    const el = [...document.querySelectorAll(`[data-name="${name}"]`)].find((e) => e.checkVisibility());
    const outside = [...document.querySelectorAll('[role="button"]')].filter((b) => b.checkVisibility({ visibilityProperty: true }))
      .filter((b) => { const r = b.getBoundingClientRect(); return r.width > 0 && (r.left < -0.5 || r.right > innerWidth + 0.5); })
      .map((b) => b.dataset.name);
    return { width: el ? Math.round(el.getBoundingClientRect().width) : 0, outside };
  }, name);
}

await run({
  async 'at 1280 x 800 the conversation screens and the records list take a reading width on their own surface'() {
    const profile = writeProfile();
    const app = await startApp(['--engine', 'offline'], { bin: 'parlivo-uitest', profile });
    const ctx = await launchBrowser({ viewport: { width: 1280, height: 800 } });
    try {
      const page = await ctx.newPage();
      await page.goto(app.url);
      await until('the Main state', () => app.saw('event state Main'));
      const side = async () => [await drawnAt(page, 20, 400), await drawnAt(page, 1260, 400)];
      const reading = (w) => w >= 640 && w <= 800;

      // Home keeps the phone column on its own surface.
      await until('the home screen', () => page.locator('[data-name="faceTranslation"]').isVisible());
      let m = await measure(page, 'translation-page');
      check(m.width > 300 && m.width < 420, `home keeps the phone column: ${m.width} px`);
      check((await side()).every((s) => s !== 'the page'), `home: the page's black beside the column: ${await side()}`);
      await shot(page, 'desktop-home');

      // Face to face: the halves at a reading width, the screen's surface around them.
      await page.locator('[data-name="faceTranslation"]').click();
      await until('the face-to-face screen', () => page.locator('[data-name="face-si-root"]').isVisible());
      await page.waitForTimeout(500);
      m = await measure(page, 'face-si-root');
      check(reading(m.width), `face to face at a reading width: ${m.width} px`);
      check(m.outside.length === 0, `face to face: buttons across the window's edge: ${m.outside}`);
      check((await side()).every((s) => s !== 'the page'), `face to face: the page's black beside the halves: ${await side()}`);
      await shot(page, 'desktop-face');
      await page.locator('[data-name="btn-title-back"]').click();
      await until('the home screen again', async () => (await page.locator('[data-name="face-si-root"]').count()) === 0);
      m = await measure(page, 'translation-page');
      check(m.width > 300 && m.width < 420, `home is a column again after face to face: ${m.width} px`);

      // The records list at a reading width; the record's detail keeps the column on its own
      // dark surface; back on the Translation tab the column is the phone's again.
      await page.locator('[data-name="recordsButton"]').click();
      await until('the record', () => page.locator('[data-name="translateItem"]').first().isVisible());
      m = await measure(page, 'records-list');
      check(reading(m.width), `the records list at a reading width: ${m.width} px`);
      check(m.outside.length === 0, `records: buttons across the window's edge: ${m.outside}`);
      check((await side()).every((s) => s !== 'the page'), `records: the page's black beside the list: ${await side()}`);
      await shot(page, 'desktop-records');
      await page.locator('[data-name="translateItem"]').first().click();
      await until('the record detail', () => page.locator('[data-name="record-detail"]').isVisible());
      await page.waitForTimeout(300);
      m = await measure(page, 'record-detail');
      check(m.width > 300 && m.width < 420, `the detail keeps the phone column: ${m.width} px`);
      const detailSurface = await page.locator('[data-name="record-detail"]').evaluate((e) => getComputedStyle(e).backgroundColor);
      check((await side()).every((s) => s === detailSurface), `the detail's surface around its column: ${await side()} (the detail: ${detailSurface})`);
      await shot(page, 'desktop-record-detail');
      await page.locator('[data-name="record-detail"] [data-name="btn-back"]').click();
      await until('the detail closed', async () => (await page.locator('[data-name="record-detail"]').count()) === 0);
      await page.locator('[data-name="translationButton"]').click();
      await until('the home screen', () => page.locator('[data-name="faceTranslation"]').isVisible());
      m = await measure(page, 'translation-page');
      check(m.width > 300 && m.width < 420, `the Translation tab is a column again after the records: ${m.width} px`);

      // The meeting: its list at a reading width on the meeting's surface.
      await app.command('meeting');
      await until('the meeting', () => page.locator('[data-name="meeting-translation"]').isVisible());
      await page.waitForTimeout(500);
      const meeting = await page.locator('[data-name="meeting-translation"]').evaluate((e) => [Math.round(e.getBoundingClientRect().width), getComputedStyle(e).backgroundColor]);
      check(reading(meeting[0]), `the meeting at a reading width: ${meeting[0]} px`);
      check((await side()).every((s) => s === meeting[1]), `the meeting's surface around its column: ${await side()} (the meeting: ${meeting[1]})`);
      m = await measure(page, 'scrollView');
      check(reading(m.width) || m.width > 600, `the meeting's list grows with it: ${m.width} px`);
      check(m.outside.length === 0, `meeting: buttons across the window's edge: ${m.outside}`);
      await shot(page, 'desktop-meeting');
    } finally {
      await ctx.close();
      await stopProgram(app.proc);
    }
  },

  async 'a phone window keeps the full-width layout on every one of those screens'() {
    const profile = writeProfile();
    const app = await startApp(['--engine', 'offline'], { bin: 'parlivo-uitest', profile });
    const ctx = await launchBrowser({ viewport: { width: 390, height: 844 } });
    try {
      const page = await ctx.newPage();
      await page.goto(app.url);
      await until('the Main state', () => app.saw('event state Main'));
      await page.locator('[data-name="faceTranslation"]').click();
      await until('the face-to-face screen', () => page.locator('[data-name="face-si-root"]').isVisible());
      let m = await measure(page, 'face-si-root');
      check(m.width >= 388, `face to face fills the phone: ${m.width} px`);
      await page.locator('[data-name="btn-title-back"]').click();
      await until('the home screen again', async () => (await page.locator('[data-name="face-si-root"]').count()) === 0);
      await page.locator('[data-name="recordsButton"]').click();
      await until('the record', () => page.locator('[data-name="translateItem"]').first().isVisible());
      m = await measure(page, 'records-list');
      check(m.width >= 388, `the records list fills the phone: ${m.width} px`);
      check(m.outside.length === 0, `records: buttons across the window's edge: ${m.outside}`);
      await shot(page, 'desktop-records-phone');
    } finally {
      await ctx.close();
      await stopProgram(app.proc);
    }
  },
});
