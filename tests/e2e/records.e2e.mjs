// The Records tab and a record's detail in the page: the list newest first with durations,
// the waveform, playback to the page's speaker with the seek slider, copy, export as a zip
// download and delete. The records are fixture files written into a fresh profile.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, startProgram, stopProgram, launchBrowser, until, check, run, tempDir, shot, shots, lowContrastTexts } from './lib.mjs';

const OLD = '20261220093000', NEW = '20261222141500';

function wav(seconds) {
  const n = seconds * 16000;
  const buf = Buffer.alloc(44 + n * 2);
  buf.write('RIFF', 0); buf.writeUInt32LE(36 + n * 2, 4); buf.write('WAVEfmt ', 8);
  buf.writeUInt32LE(16, 16); buf.writeUInt16LE(1, 20); buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(16000, 24); buf.writeUInt32LE(32000, 28); buf.writeUInt16LE(2, 32); buf.writeUInt16LE(16, 34);
  buf.write('data', 36); buf.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) {
    const env = 0.2 + 0.8 * Math.abs(Math.sin(i / 16000 * 2.3));
    buf.writeInt16LE(Math.round(0.6 * env * Math.sin(i * 2 * Math.PI * 330 / 16000) * 32767), 44 + i * 2);
  }
  return buf;
}

function messages(list) {
  const records = list.map(([s, t]) => ({ Source: s, Translate: t, SourceLanguage: 'en-US', TranslateLanguage: 'zh-CN', Duration: 1200 }));
  return JSON.stringify({ records: JSON.stringify(records), tasks: '[]', summary: '' });
}

function writeProfile() {
  const profile = tempDir('records');
  const data = path.join(profile, 'data');
  fs.mkdirSync(data, { recursive: true });
  const start = (id) => Math.floor(new Date(`${id.slice(0, 4)}-${id.slice(4, 6)}-${id.slice(6, 8)}T${id.slice(8, 10)}:${id.slice(10, 12)}:${id.slice(12, 14)}`).getTime() / 1000);
  const records = [
    { Name: null, Type: 2, AudioFile: '', StartTime: start(OLD), EndTime: start(OLD) + 30, File: OLD },
    { Name: null, Type: 1, AudioFile: '221222-141500-000.wav', StartTime: start(NEW), EndTime: start(NEW) + 190, File: NEW },
  ];
  fs.writeFileSync(path.join(data, 'TranslationRecord'), JSON.stringify(records));
  fs.writeFileSync(path.join(data, OLD), messages([['Where is the station?', '车站在哪里？']]));
  fs.writeFileSync(path.join(data, NEW), messages([['Good morning everyone.', '大家早上好。'], ['Let us start with the budget.', '我们先从预算开始。'], ['The report is due on Friday.', '报告周五截止。']]));
  fs.writeFileSync(path.join(data, '221222-141500-000.wav'), wav(4));
  return profile;
}

function zipEntries(file) {
  const out = execFileSync('python3', ['-c', `import sys, zipfile, json
z = zipfile.ZipFile(sys.argv[1])
print(json.dumps([[i.filename, z.read(i).decode('utf-8', 'replace') if i.filename.endswith('.txt') else len(z.read(i))] for i in z.infolist()]))`, file]);
  return JSON.parse(out.toString());
}

// For each tile: whether an icon is drawn in it, as an image of its own or a visible child
// whose mask is an SVG file that the page can load.
async function iconsDrawn(page, selector) {
  return page.evaluate(async (sel) => {
    const out = [];
    for (const tile of document.querySelectorAll(sel)) {
      const urls = [];
      for (const e of [tile, ...tile.querySelectorAll('*')]) {
        if (!e.checkVisibility()) continue;
        const cs = getComputedStyle(e);
        for (const v of [cs.backgroundImage, cs.webkitMaskImage, cs.maskImage]) {
          const m = /url\("?([^")]+)"?\)/.exec(v || '');
          if (m) urls.push(m[1]);
        }
      }
      let ok = false;
      for (const u of urls) {
        const r = await fetch(u);
        if (r.ok && (await r.text()).includes('<svg')) ok = true;
      }
      out.push({ ok, urls });
    }
    return out;
  }, selector);
}


// The colour an element is drawn on: its own background or the nearest opaque one behind it.
async function surfaceOf(page, selector) {
  return page.locator(selector).first().evaluate((el) => {
    for (let e = el; e; e = e.parentElement) {
      const c = getComputedStyle(e).backgroundColor;
      const m = /rgba?\(([^)]+)\)/.exec(c);
      const alpha = m ? m[1].split(/[ ,/]+/).filter(Boolean)[3] : '0';
      if (alpha === undefined || Number(alpha) >= 0.99) return c;
    }
    return null;
  });
}

// Visible texts inside root (outside the parts skip names) drawn on a light surface: the
// nearest opaque background behind them has a relative luminance above 0.2. A dark screen's
// own panels and its action colour are below it; white and the light page greys are far above.
async function textsOnLight(page, root, skip) {
  return page.evaluate(([root, skip]) => {
    const lum = (c) => {
      const p = /rgba?\(([^)]+)\)/.exec(c)[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      return { a: p.length > 3 ? p[3] : 1, l: 0.2126 * f(p[0]) + 0.7152 * f(p[1]) + 0.0722 * f(p[2]) };
    };
    const out = [];
    for (const t of document.querySelector(root).querySelectorAll('.pl-text')) {
      if (!t.textContent.trim() || (skip && t.closest(skip)) || !t.checkVisibility({ opacityProperty: true, visibilityProperty: true })) continue;
      for (let e = t; e; e = e.parentElement) {
        const c = lum(getComputedStyle(e).backgroundColor);
        if (c.a < 0.99) continue;
        if (c.l > 0.2) out.push(`"${t.textContent.trim().slice(0, 30)}" on ${getComputedStyle(e).backgroundColor}`);
        break;
      }
    }
    return out;
  }, [root, skip]);
}

await run({
  async 'records list, waveform, playback, seek, copy, export and delete'() {
    const profile = writeProfile();
    const dev = await startProgram('parlivo-devserver', ['--port', '0', '--data', tempDir('dev')], /listening on http:\/\/127\.0\.0\.1:\d+/);
    const devAddress = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(dev.output)[1];
    const chats = () => dev.output.split('devserver POST /api/openai/v1/chat/completions ').length - 1;
    const app = await startApp(['--speaker', 'page', '--backend', devAddress], { bin: 'parlivo-uitest', profile });
    const ctx = await launchBrowser({
      permissions: ['clipboard-read', 'clipboard-write'],
      args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
      acceptDownloads: true,
      viewport: { width: 390, height: 844 },
    });
    try {
      const page = await ctx.newPage();
      // Count what reaches the page's speaker: the loudest sample of every buffer started.
      await page.addInitScript(() => {
        window.__played = { buffers: 0, peak: 0 };
        const start = AudioBufferSourceNode.prototype.start;
        AudioBufferSourceNode.prototype.start = function (...args) {
          if (this.buffer) {
            const d = this.buffer.getChannelData(0);
            let m = 0;
            for (let i = 0; i < d.length; i++) m = Math.max(m, Math.abs(d[i]));
            window.__played.buffers++;
            window.__played.peak = Math.max(window.__played.peak, m);
          }
          return start.apply(this, args);
        };
      });
      await page.goto(app.url);
      await until('the Main state', () => app.saw('event state Main'));
      await app.command('records');
      const items = page.locator('[data-name="translateItem"]');
      await until('two entries', async () => (await items.count()) === 2);
      const durations = await page.locator('[data-name="duration"]').allTextContents();
      check(durations[0] === '4 minutes' && durations[1] === '< 1 minute', `durations ${durations}`);
      const msgs = await page.locator('[data-name="msg"]').allTextContents();
      check(msgs[0].startsWith('Good morning everyone.') && msgs[1] === 'Where is the station? ', `newest first: ${msgs}`);
      check((await page.locator('[data-name="startTime"]').first().textContent()) === '12/22 14:15', 'start time');
      check(await page.locator('[data-name="zwjl-view"]').isHidden(), 'no empty notice');
      await shot(page, 'records-list-phone');
      await page.setViewportSize({ width: 1280, height: 800 });
      await shot(page, 'records-list-desktop');
      await page.setViewportSize({ width: 390, height: 844 });
      // The phone translation tab says where the calls are kept, instead of "No records".
      await page.locator('[data-name="button2"]').click();
      await until('the phone tab line', async () => (await page.locator('[data-name="zwjl-text"]').textContent())
        === 'Phone translation calls are listed under History on the phone translation screen');
      check((await items.count()) === 0, 'no translation records on the phone tab');
      const emptyIcon = await iconsDrawn(page, '[data-name="zwjl-view"]');
      check(emptyIcon.length === 1 && emptyIcon[0].ok, `the empty list shows an icon above its line: ${JSON.stringify(emptyIcon)}`);
      await shot(page, 'records-phone-tab-phone');
      await page.locator('[data-name="button1"]').click();
      await until('the records again', async () => (await items.count()) === 2);
      check(await page.locator('[data-name="zwjl-view"]').isHidden(), 'no empty notice on the records tab');

      await items.first().click();
      const bars = page.locator('[data-name="wavMiddle"] > div');
      await until('the waveform', async () => (await bars.count()) > 20);
      check((await page.locator('[data-name="wav-end"]').textContent()) === '00:04', 'recording length');
      check((await page.locator('[data-name="first-lang-content"]').count()) === 3, 'three bubbles');
      check((await page.locator('[data-name="second-lang-content"]').first().textContent()) === '大家早上好。', 'translation shown');

      await page.locator('[data-name="btn-play"]').click();
      await until('audio at the page', () => page.evaluate(() => window.__played.peak > 0.1));
      const slider = page.locator('[data-name="wavSlider"] input');
      await until('the slider follows playback', async () => Number(await slider.inputValue()) > 5);
      const elapsed = page.locator('[data-name="wav-begin"]');
      await until('the time played counts up', async () => (await elapsed.textContent()) === '00:01', 3000);
      await shot(page, 'record-detail-playing-phone');
      await page.setViewportSize({ width: 1280, height: 800 });
      await shot(page, 'record-detail-playing-desktop');
      // Every layer ends on a whole pixel: a fractional edge blends with the layer below it
      // into a light hairline down the side of the dark detail.
      const edges = await page.evaluate(() => [...document.querySelectorAll('.pl-layer')].map((l) => l.getBoundingClientRect().right));
      check(edges.every((r) => Math.abs(r - Math.round(r)) < 0.01), `layer edges on whole pixels: ${edges}`);
      await page.setViewportSize({ width: 390, height: 844 });
      // On a phone, whose shape is within a pixel of the layout's, the layers cover the whole
      // window: no sliver of the page shows along an edge.
      await until('the layers to cover the phone\'s window', () => page.evaluate(() => [...document.querySelectorAll('.pl-layer')]
        .every((l) => {
          const r = l.getBoundingClientRect();
          return r.left <= 0 && r.top <= 0 && r.right >= innerWidth && r.bottom >= innerHeight;
        })), 3000);
      const litBars = () => page.evaluate(() => [...document.querySelectorAll('[data-name="wavMiddle"] > div')]
        .filter((b) => getComputedStyle(b).backgroundColor === 'rgb(255, 255, 255)').length);
      const total = await bars.count();
      check(await litBars() < total / 2, 'less than half played before the seek');
      await slider.evaluate((e) => { e.value = '75'; e.dispatchEvent(new Event('input', { bubbles: true })); });
      await until('played bars past the seek point', async () => (await litBars()) >= total * 0.74, 3000);
      await until('the time played at the seek point', async () => (await elapsed.textContent()) === '00:03', 3000);
      // Playing to the end returns to the paused look.
      await until('the end of the recording', () => page.locator('[data-name="icon-play"]').isVisible(), 5000);

      await page.locator('[data-name="btn-right-more"]').click();
      await page.locator('[data-name="func-copy"]').click();
      const expected = 'Good morning everyone.\n大家早上好。\n\nLet us start with the budget.\n我们先从预算开始。\n\nThe report is due on Friday.\n报告周五截止。\n\n';
      await until('the export text on the clipboard', async () => (await page.evaluate(() => navigator.clipboard.readText())) === expected);
      await until('the menu closed after copy', () => page.locator('[data-name="pop-more"]').isHidden());

      await page.locator('[data-name="btn-right-more"]').click();
      const download = page.waitForEvent('download');
      await page.locator('[data-name="func-export"]').click();
      const d = await download;
      check(d.suggestedFilename() === `${NEW}_export.zip`, `zip name ${d.suggestedFilename()}`);
      const entries = zipEntries(await d.path());
      check(entries.length === 2 && entries[0][0] === `${NEW}_export.txt` && entries[0][1] === expected, `text entry ${JSON.stringify(entries[0])}`);
      check(entries[1][0] === `${NEW}_export.wav` && entries[1][1] === fs.statSync(path.join(profile, 'data', '221222-141500-000.wav')).size, `audio entry ${JSON.stringify(entries[1])}`);

      // The smart assistant: a to-do list and a summary from the devserver's summariser.
      await page.locator('[data-name="btn-smart-assistant"]').click();
      await until('the assistant', () => page.locator('[data-name="btn-todo-do"]').isVisible());
      await shot(page, 'assistant-tips-phone');
      await page.locator('[data-name="btn-todo-do"]').click();
      const checks = page.locator('[data-name="smart-content"] [data-name="item"]');
      await until('the to-do list', async () => (await checks.count()) > 0 && await checks.first().isVisible(), 15000);
      const todoTexts = await checks.allTextContents();
      check(todoTexts.length > 0 && todoTexts.every((t) => /budget|report|morning/.test(t)), `to-do items from the transcript: ${todoTexts}`);
      await checks.first().locator('input').check();
      await shot(page, 'assistant-todo-phone');
      await page.setViewportSize({ width: 1280, height: 800 });
      await shot(page, 'assistant-todo-desktop');
      await page.setViewportSize({ width: 390, height: 844 });
      await page.locator('[data-name="btn-summary"]').click();
      await page.locator('[data-name="btn-summary-do"]').click();
      const lines = page.locator('[data-name="smart-content"] [data-name="item"]');
      await until('the summary', async () => (await lines.count()) > 0 && (await lines.first().getAttribute('data-kind')) === 'Label', 15000);
      const summaryTexts = await lines.allTextContents();
      check(/budget|report|morning/.test(summaryTexts.join('\n')), `summary from the transcript: ${summaryTexts}`);
      await shot(page, 'assistant-summary-phone');
      await page.setViewportSize({ width: 1280, height: 800 });
      await shot(page, 'assistant-summary-desktop');
      await page.setViewportSize({ width: 390, height: 844 });
      check(chats() === 2, `two chat requests, saw ${chats()}`);
      await page.locator('[data-name="smart-assistant"] [data-name="btn-back"]').click();
      await until('the assistant closed', async () => (await page.locator('[data-name="smart-assistant"]').count()) === 0);
      await page.locator('[data-name="btn-smart-assistant"]').click();
      await until('the stored to-do list', async () => (await checks.count()) === todoTexts.length);
      check(JSON.stringify(await checks.allTextContents()) === JSON.stringify(todoTexts), 'same to-do items');
      check(await checks.first().locator('input').isChecked(), 'the ticked task stays ticked');
      await page.locator('[data-name="btn-summary"]').click();
      await until('the stored summary', async () => JSON.stringify(await lines.allTextContents()) === JSON.stringify(summaryTexts));
      check(chats() === 2, `no new request on reopening, saw ${chats()}`);
      await page.locator('[data-name="smart-assistant"] [data-name="btn-back"]').click();
      await until('the assistant closed', async () => (await page.locator('[data-name="smart-assistant"]').count()) === 0);

      // From the keyboard the confirmation opens on Cancel: Enter keeps the record, and so
      // does Escape.
      const popConfirm = page.locator('[data-name="pop-confirm"]');
      const focusedName = () => page.evaluate(() => document.activeElement && document.activeElement.getAttribute('data-name'));
      for (const key of ['Enter', 'Escape']) {
        await page.locator('[data-name="btn-right-more"]').click();
        await until('the more panel', () => page.locator('[data-name="more-delete-record"]').isVisible());
        await page.locator('[data-name="more-delete-record"]').focus();
        await page.keyboard.press('Enter');
        await until('the confirmation', () => popConfirm.isVisible());
        await until('the focus on Cancel', async () => (await focusedName()) === 'btn-cancel');
        await page.keyboard.press(key);
        await until(`the confirmation closed by ${key}`, async () => !(await popConfirm.isVisible()));
        check((await items.count()) === 2 && await page.locator('[data-name="record-detail"]').isVisible(), `${key} kept the record`);
      }
      await page.locator('[data-name="btn-right-more"]').click();
      await page.locator('[data-name="more-delete-record"]').click();
      await until('the confirmation', () => popConfirm.isVisible());
      await shot(page, 'record-detail-delete-phone');
      const low = await lowContrastTexts(page);
      check(low.length === 0, `texts below AA contrast on the confirmation: ${low.join('; ')}`);
      await page.locator('[data-name="record-detail"] [data-name="btn-confirm"]').click();
      await until('the detail closed', async () => (await page.locator('[data-name="record-detail"]').count()) === 0);
      await until('one entry left', async () => (await items.count()) === 1);
      check((await page.locator('[data-name="msg"]').first().textContent()) === 'Where is the station? ', 'the other record stays');
      const stored = JSON.parse(fs.readFileSync(path.join(profile, 'data', 'TranslationRecord'), 'utf8'));
      check(stored.length === 1 && stored[0].File === OLD, 'the store lost the deleted record');
    } finally {
      await ctx.close();
      await stopProgram(app.proc);
      await stopProgram(dev);
    }
  },

  async 'a session recorded as MP3 exports as an MP3 entry that an audio reader opens'() {
    // A session's recording is an MP3 file (the encoder's own output, not a WAV).
    const profile = tempDir('records-mp3');
    const data = path.join(profile, 'data');
    fs.mkdirSync(data, { recursive: true });
    const source = process.env.PARLIVO_SOURCE_DIR || path.resolve('.');
    fs.copyFileSync(path.join(source, 'tests/fixtures/audio/goforward.mp3'), path.join(data, '221222-141500-000.mp3'));
    const start = Math.floor(new Date('2026-12-22T14:15:00').getTime() / 1000);
    fs.writeFileSync(path.join(data, 'TranslationRecord'), JSON.stringify([
      { Name: null, Type: 3, AudioFile: '221222-141500-000.mp3', StartTime: start, EndTime: start + 3, File: NEW }]));
    fs.writeFileSync(path.join(data, NEW), messages(Array.from({ length: 12 }, (_, i) => [`Go forward ${i + 1} meters.`, `前进${i + 1}米。`])));
    const app = await startApp([], { bin: 'parlivo-uitest', profile });
    const ctx = await launchBrowser({ acceptDownloads: true, viewport: { width: 390, height: 844 } });
    try {
      const page = await ctx.newPage();
      await page.goto(app.url);
      await until('the Main state', () => app.saw('event state Main'));
      await app.command('records');
      await page.locator('[data-name="translateItem"]').first().click();
      await until('the record detail', () => page.locator('[data-name="btn-right-more"]').isVisible());
      check((await page.locator('[data-name="middle-bottom-name"]').textContent()) === 'Face-to-face communication', 'a face-to-face record by its own name');
      // Scrolled to the end, the last bubble is clear of the floating assistant button.
      const list = page.locator('[data-name="record-detail"] [data-name="scrollView"]');
      await until('the bubbles', async () => (await page.locator('[data-name="record-detail"] [data-name="face-item-root"]').count()) === 12);
      await list.evaluate((l) => { l.scrollTop = l.scrollHeight; });
      await page.waitForTimeout(300);
      const last = await page.locator('[data-name="record-detail"] [data-name="face-item-root"]').last().boundingBox();
      const assistant = await page.locator('[data-name="btn-smart-assistant"]').boundingBox();
      check(last.y + last.height <= assistant.y, `the last bubble (bottom ${last.y + last.height}) ends above the assistant button (top ${assistant.y})`);
      await shot(page, 'record-detail-end-phone');
      await page.locator('[data-name="btn-right-more"]').click();
      const download = page.waitForEvent('download');
      await page.locator('[data-name="func-export"]').click();
      const d = await download;
      await until('the toast that the download started', async () => (await page.locator('[data-name="pop-message"]').isVisible()) &&
        (await page.locator('[data-name="pop-message"]').textContent()).includes('The export is downloading'), 3000);
      const entries = zipEntries(await d.path());
      check(entries.map((e) => e[0]).join() === `${NEW}_export.txt,${NEW}_export.mp3`, `the entries: ${JSON.stringify(entries)}`);
      // An independent reader opens the audio entry by its name.
      const dir = tempDir('export');
      execFileSync('python3', ['-c', 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])', await d.path(), dir]);
      const seconds = Number(execFileSync('soxi', ['-D', path.join(dir, `${NEW}_export.mp3`)]).toString());
      check(Math.abs(seconds - 2.88) < 0.1, `sox reads the MP3 entry: ${seconds} s`);

      // The menu sheet and the long-press pop-up draw the design system's icons in their tiles.
      await until('the menu closed', () => page.locator('[data-name="pop-more"]').isHidden());
      await page.locator('[data-name="btn-right-more"]').click();
      await until('the menu', () => page.locator('[data-name="func-copy"]').isVisible());
      // Copy, export, subtitles and delete.
      let drawn = await iconsDrawn(page, '[data-name="pop-menu"] .pop-func-icon');
      check(drawn.length === 4 && drawn.every((d) => d.ok), `the menu's icons: ${JSON.stringify(drawn)}`);
      await page.keyboard.press('Escape');
      await until('the menu closed', () => page.locator('[data-name="pop-more"]').isHidden());
      // The closing menu hands the focus back to its button a moment later: the bubble
      // takes it once that has happened, and then the context-menu key opens its pop-up.
      const bubble = page.locator('[data-name="record-detail"] [data-name="btn-long-press"]').first();
      let pressedAt = 0;
      await until('the copy pop-up', async () => {
        if (await page.locator('[data-name="confirm-pop-grid"]').isVisible()) return true;
        if (Date.now() - pressedAt > 2000) {
          await bubble.focus();
          if (await bubble.evaluate((el) => el.contains(document.activeElement))) {
            await page.keyboard.press('Shift+F10');
            pressedAt = Date.now();
          }
        }
        return false;
      });
      // Copy, copy the translation, and edit.
      drawn = await iconsDrawn(page, '[data-name="confirm-pop-grid"] .grid-icon');
      check(drawn.length === 3 && drawn.every((d) => d.ok), `the pop-up's icons: ${JSON.stringify(drawn)}`);
      await shot(page, 'record-copy-popup-phone');
    } finally {
      await ctx.close();
      await stopProgram(app.proc);
    }
  },
  async 'the smart assistant keeps the record detail\'s dark surface, and its menu the detail\'s icons'() {
    const profile = writeProfile();
    const dev = await startProgram('parlivo-devserver', ['--port', '0', '--data', tempDir('dev')], /listening on http:\/\/127\.0\.0\.1:\d+/);
    const devAddress = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(dev.output)[1];
    const app = await startApp(['--backend', devAddress], { bin: 'parlivo-uitest', profile });
    const ctx = await launchBrowser({ viewport: { width: 390, height: 844 } });
    try {
      const page = await ctx.newPage();
      await page.goto(app.url);
      await until('the Main state', () => app.saw('event state Main'));
      await app.command('records');
      await page.locator('[data-name="translateItem"]').first().click();
      await until('the record detail', () => page.locator('[data-name="btn-smart-assistant"]').isVisible());
      const detail = await surfaceOf(page, '[data-name="record-detail"]');
      check(detail && (await textsOnLight(page, '[data-name="record-detail"]', '[data-name="pop-more"]')).length === 0, `the detail is dark: ${detail}`);
      await page.locator('[data-name="btn-smart-assistant"]').click();
      await until('the assistant', () => page.locator('[data-name="btn-todo-do"]').isVisible());
      const assistant = '[data-name="smart-assistant"]';
      const lines = page.locator(`${assistant} [data-name="smart-content"] [data-name="item"]`);
      // Each state of the screen: the tips, a to-do list and a summary from the devserver's
      // summariser, and the menu sheet over them.
      const states = [
        ['tips', async () => {
          const drawn = await iconsDrawn(page, `${assistant} [data-name="smart-todo-tips"]`);
          check(drawn.length === 1 && drawn[0].ok, `the tips show an icon above their line: ${JSON.stringify(drawn)}`);
        }],
        ['todo', async () => {
          await page.locator('[data-name="btn-todo-do"]').click();
          await until('the to-do list', async () => (await lines.count()) > 0 && (await lines.first().getAttribute('data-kind')) === 'Toggle', 15000);
        }],
        ['summary', async () => {
          await page.locator(`${assistant} [data-name="btn-summary"]`).click();
          await page.locator('[data-name="btn-summary-do"]').click();
          await until('the summary', async () => (await lines.count()) > 0 && (await lines.first().getAttribute('data-kind')) === 'Label', 15000);
        }],
        ['menu', async () => {
          await page.locator(`${assistant} [data-name="btn-more"]`).click();
          await until('the menu', () => page.locator(`${assistant} [data-name="func-copy"]`).isVisible());
          await page.waitForTimeout(400);
        }],
      ];
      for (const [name, reach] of states) {
        await reach();
        const surface = await surfaceOf(page, assistant);
        check(surface === detail, `${name}: the assistant is drawn on ${surface}, the detail under it on ${detail}`);
        const light = await textsOnLight(page, assistant, `${assistant} [data-name="pop-more"]`);
        check(light.length === 0, `${name}: texts on a light surface after the dark detail: ${light.join('; ')}`);
        const low = await lowContrastTexts(page);
        check(low.length === 0, `${name}: texts below AA contrast: ${low.join('; ')}`);
        await shots(page, `assistant-${name}`);
      }
      // The menu sheet is the detail's own: its surface, its text and the design system's
      // icons in its tiles.
      check(await surfaceOf(page, `${assistant} [data-name="func-copy"]`) === await surfaceOf(page, '[data-name="record-detail"] [data-name="func-copy"]'),
        'the menu sheet has the detail\'s sheet surface');
      const drawn = await iconsDrawn(page, `${assistant} [data-name="pop-more"] [data-name^="func-"]`);
      check(drawn.length === 3 && drawn.every((d) => d.ok), `the menu's icons: ${JSON.stringify(drawn)}`);
    } finally {
      await ctx.close();
      await stopProgram(app.proc);
      await stopProgram(dev);
    }
  },
});
