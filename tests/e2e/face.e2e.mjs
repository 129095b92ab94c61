// The face-to-face conversation in the real page: the neural engine hearing two languages
// with its model fetched on first use; the page's microphone fed with recorded speech, the
// offline engine, the pair picker's wheels, rotation, swap, read-aloud, leaving;
// and the same screen on the cloud engine against the loopback stand-in of the service.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { buildDir, freePort, startApp, startBackend, startProgram, stopProgram, tempDir, launchBrowser, launchBrowserWithMic, until, shot, shots, check, run, speechWav, wavOf, wavSamples, lowContrastTexts } from './lib.mjs';

const q = (page, name) => page.locator(`[data-name="${name}"]`);
const visible = (page, name) => q(page, name).first().isVisible();
const rotation = (loc) => loc.evaluate((el) => getComputedStyle(el).rotate);

// The texts of the items of one half, oldest first.
async function items(page, half) {
  return page.locator(`[data-name="${half}"] [data-name="item-content"]`).evaluateAll((els) =>
    els.map((e) => ({ id: e.dataset.id, text: e.textContent, tinted: !!e.querySelector('span[style*="color"]') })));
}

// Opens the home view of an app on the page's microphone (the offline engine unless args
// say otherwise) and runs fn; the app's output is kept in the build folder when fn fails.
async function withFace(fn, { args = ['--engine', 'offline', '--speaker', 'page'], env, wav = null, logName = 'e2e-face-app.log' } = {}) {
  const backend = await startBackend();
  const app = await startApp(['--backend', backend.url, '--mic', 'page', ...args], { env });
  const ctx = await launchBrowserWithMic(wav);
  // Counts the clips the page plays.
  await ctx.addInitScript(() => {
    window.__played = 0;
    const start = AudioBufferSourceNode.prototype.start;
    AudioBufferSourceNode.prototype.start = function (...a) { window.__played++; return start.apply(this, a); };
  });
  const page = await ctx.newPage();
  try {
    await page.goto(app.url);
    await until('the home view', () => visible(page, 'faceTranslation'));
    await fn({ app, backend, page });
  } catch (e) {
    const logFile = path.join(process.env.PARLIVO_BUILD_DIR || 'build', logName);
    fs.writeFileSync(logFile, app.proc.output);
    console.log(`the app's output is in ${logFile}`);
    throw e;
  } finally {
    await ctx.close();
    await stopProgram(app.proc);
    await stopProgram(backend.proc);
  }
}

// A script for the scripted engine: English utterances with their Chinese translations,
// each with two partials, one every `every` seconds of audio.
function conversationScript(count, every = 1.3) {
  const words = 'the mr john dashwood had then leisure to consider how much there might be prudently in his power to do for them'.split(' ');
  const utterances = [];
  for (let i = 0; i < count; i++) {
    const at = 0.3 + i * every;
    const text = `Line ${i + 1}: ${words.slice(0, 10 + (i % 6)).join(' ')}.`;
    utterances.push({ offset: at, language: 'en-US', translations: { 'zh-CN': `第${i + 1}句：约翰·达什伍德先生有空考虑。` },
      partials: [{ at: at + 0.3, text: `line ${i + 1} the mr john` }, { at: at + 0.6, text: `line ${i + 1} the mr john dashwood had then` }],
      final: { at: at + every - 0.2, text } });
  }
  const file = path.join(tempDir('script'), 'script.json');
  fs.writeFileSync(file, JSON.stringify({ utterances, endOfStream: false }));
  return file;
}

// How much of an element's box lies inside another's, as a share of its height.
const shareInside = (page, inner, outer) => page.evaluate(([a, b]) => {
  const r = a.getBoundingClientRect(), o = b.getBoundingClientRect();
  const h = Math.min(r.bottom, o.bottom) - Math.max(r.top, o.top);
  return r.height ? Math.max(0, h) / r.height : 0;
}, [inner, outer]);
const overlaps = (a, b) => a && b && a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

// Opens the pair picker, taps the given items (wheel, language) in order, returns the
// languages the screen shows after Done.
async function pickPair(page, taps, shotName) {
  await q(page, 'firstLanguage').click();
  await until('the pair picker', () => visible(page, 'new-choose-language'));
  // Opening centres the current languages.
  for (const wheel of ['firstList', 'secondList']) {
    await until(`${wheel} centred`, () => q(page, wheel).evaluate((w) => {
      const band = w.getBoundingClientRect();
      const mid = band.top + band.height / 2;
      return [...w.children].some((c) => { const r = c.getBoundingClientRect(); return Math.abs(r.top + r.height / 2 - mid) < 3; });
    }));
  }
  if (shotName) { await page.waitForTimeout(400); await shots(page, shotName); }
  for (const [wheel, lang] of taps) {
    await q(page, wheel).locator(`[data-name="${lang}0"]`).click();
    await page.waitForTimeout(900); // the 0.3 s scroll, its stop notice and a possible settle step
    if (process.env.DEBUG_WHEEL) console.log('     tap', wheel, lang, await q(page, wheel).evaluate((w) => w.scrollTop));
  }
  await q(page, 'new-choose-language').locator('.esc-close').click();
  await until('the picker to close', async () => !(await visible(page, 'new-choose-language')));
  return [await q(page, 'firstLanguageLabel').textContent(), await q(page, 'secondLanguageLabel').textContent()];
}

// The stand-in of the cloud speech service with a script; resolves with its endpoints and
// a finish() that ends it and returns its report (what the client did wrong, connections).
async function startStandIn(script) {
  const file = path.join(tempDir('standin'), 'script.json');
  fs.writeFileSync(file, JSON.stringify(script));
  const proc = await startProgram('parlivo-speech-standin', [file], /PORT \d+\n/);
  const port = Number(/PORT (\d+)/.exec(proc.output)[1]);
  return {
    proc,
    endpoint: `ws://127.0.0.1:${port}/stt/speech/universal/v2`,
    ttsEndpoint: `http://127.0.0.1:${port}/cognitiveservices/v1`,
    async finish() {
      const before = proc.output.length;
      proc.stdin.end();
      await until('the stand-in report', () => /\{.*"problems".*\}/.test(proc.output.slice(before)), 5000);
      return JSON.parse(/\{.*"problems".*\}/.exec(proc.output.slice(before))[0]);
    },
  };
}

// The configuration of a neural-engine case (the smallest Whisper model) and an
// environment whose model cache is the case's own folder, with the hub reachable.
function neuralSetUp(dir) {
  const source = process.env.PARLIVO_SOURCE_DIR || '.';
  const config = JSON.parse(fs.readFileSync(path.join(source, 'config', 'parlivo.conf'), 'utf8'));
  config.speech = { model: 'openai/whisper-tiny' };
  const conf = path.join(dir, 'parlivo.conf');
  fs.writeFileSync(conf, JSON.stringify(config));
  const env = { ...process.env, HF_HOME: path.join(dir, 'hf') };
  delete env.HF_HUB_OFFLINE;
  delete env.HF_HUB_CACHE;
  return { conf, env };
}

await run({
  async 'a Chinese and an English speaker on the neural engine, its model fetched on first use'() {
    // A Chinese sentence (espeak-ng) and a recorded English one, with a pause after each.
    const dir = tempDir('neural');
    const chinese = path.join(dir, 'zh.wav');
    execFileSync('espeak-ng', ['-v', 'cmn-latn-pinyin', '-w', chinese, '今天天气很好，我们去公园散步吧。']);
    const wav = wavOf([wavSamples(chinese), wavSamples(speechWav)]);
    // The smallest model, fetched from the hub into a cache of this test's own.
    const { conf, env } = neuralSetUp(dir);
    await withFace(async ({ app, page }) => {
      // The first session: the model is missing, so it downloads while the offline engine serves.
      await q(page, 'faceTranslation').click();
      await until('the face-to-face screen', () => visible(page, 'face-si-root'));
      await until('the download to start', () => app.saw('openai/whisper-tiny is not on this device; downloading it'), 20000);
      await until('the model downloaded', () => app.saw('openai/whisper-tiny downloaded'), 240000);
      await q(page, 'btn-title-back').click();
      await until('the home view again', async () => !(await visible(page, 'face-si-root')) && visible(page, 'faceTranslation'));
      await until('the mode buttons back', async () => (await q(page, 'faceTranslation').getAttribute('data-disabled')) === null, 20000);

      // The next session hears both languages of the default pair.
      await q(page, 'faceTranslation').click();
      await until('the face-to-face screen', () => visible(page, 'face-si-root'));
      const pair = [await q(page, 'firstLanguageLabel').textContent(), await q(page, 'secondLanguageLabel').textContent()];
      check(pair.some((l) => /Chinese/.test(l)) && pair.includes('English'), `the default pair: ${pair}`);
      await until('the model loaded', () => app.saw('loaded openai/whisper-tiny'), 20000);
      const heard = await until('both speakers heard', async () => {
        const all = [...await items(page, 'face-si-bottom'), ...await items(page, 'face-si-top')].filter((i) => !i.tinted);
        const zh = all.find((i) => /[\u4e00-\u9fff]{3,}/.test(i.text));
        const en = all.find((i) => /dashwood/i.test(i.text));
        return zh && en ? { zh: zh.text, en: en.text } : null;
      }, 90000);
      console.log(`     Chinese: ${heard.zh} | English: ${heard.en}`);
      check(app.saw('== neural speech: utterance'), 'the neural engine decoded the utterances');
      await shots(page, 'face-neural');
    }, { args: ['--config', conf], env, wav, logName: 'e2e-face-neural-app.log' });
    fs.rmSync(dir, { recursive: true, force: true }); // the models fetched into it
  },

  async 'an English speaker read in German on the neural engine, through a translation model fetched by name'() {
    const dir = tempDir('neural-de');
    const wav = wavOf([wavSamples(speechWav)]);
    const { conf, env } = neuralSetUp(dir);
    // The smallest recognition model and the translation model of English into German,
    // fetched by name into this test's own cache, the second by a first translation.
    const speech = path.join(buildDir, 'bin', 'parlivo-speech');
    execFileSync(speech, ['models', 'pull', 'tiny'], { env, stdio: 'pipe' });
    const probe = execFileSync(speech, ['translate', '--from', 'en-US', '--to', 'de-DE', 'The cat sleeps.'],
      { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    check(/Katze/.test(probe), `the translation model answers: ${probe}`);
    await withFace(async ({ app, page }) => {
      await q(page, 'faceTranslation').click();
      await until('the face-to-face screen', () => visible(page, 'face-si-root'));
      const pair = await pickPair(page, [['secondList', 'German'], ['firstList', 'English']]);
      check(pair.includes('English') && pair.includes('German'), `the pair: ${pair}`);
      const seen = await until('the English speech in both halves, German in one', async () => {
        const all = [...await items(page, 'face-si-bottom'), ...await items(page, 'face-si-top')].filter((i) => !i.tinted);
        const english = all.find((i) => /John Dashwood had then leisure/.test(i.text));
        const german = all.find((i) => /Herr John Dashwood/.test(i.text) && /\b(und|hatte|seiner)\b/i.test(i.text));
        return english && german ? { en: english.text, de: german.text } : null;
      }, 90000);
      console.log(`     English: ${seen.en} | German: ${seen.de}`);
      // On by default on the neural engine, but nothing here translates German back into
      // English as text: no line under the speaker's, not even an empty one.
      await until('the way back tried', () => app.saw('no back-translation from de-DE to en-US'), 20000);
      const backs = await page.locator('[data-name="item-back"]').evaluateAll((els) => els.filter((e) => e.checkVisibility()).length);
      check(backs === 0, `${backs} back-translation lines shown without a way back`);
      await shots(page, 'face-neural-de');
      // With Spanish, whose offline pairs go both ways, the speaker's line gets one, untouched Settings.
      const spanish = await pickPair(page, [['secondList', 'Spanish']]);
      check(spanish.includes('English') && spanish.includes('Spanish'), `the pair: ${spanish}`);
      const back = await until('a line put back into English', () => page.locator('[data-name="face-si-bottom"] [data-name="item-back"]').evaluateAll((els) =>
        els.filter((e) => e.checkVisibility() && /dashwood/i.test(e.textContent)).map((e) => e.textContent)[0]), 60000);
      console.log(`     back from Spanish: ${back}`);
      await shots(page, 'face-neural-back');
    }, { args: ['--config', conf], env, wav, logName: 'e2e-face-neural-de-app.log' });
    fs.rmSync(dir, { recursive: true, force: true }); // the models fetched into it
  },

  async 'the cloud engine fills both halves with the service recognition and translation'() {
    const key = 'e2e0cloud0key0000000000000000000';
    // Every stretch of 1.5 s of audio is one English utterance with its Chinese translation.
    const standIn = await startStandIn({
      key,
      turns: [{ utterances: [{ audioMs: 1500, language: 'en-US', partials: ['Good'], text: 'Good night from the cloud.',
        translations: { 'zh-Hans': '云端的晚安。', en: 'Good night from the cloud.' } }] }],
    });
    // One configuration for the backend (which hands out the key and region) and the app
    // (which takes the translation socket's address from it).
    const source = process.env.PARLIVO_SOURCE_DIR || '.';
    const config = JSON.parse(fs.readFileSync(path.join(source, 'config', 'parlivo.conf'), 'utf8'));
    config.devserver.speechKey = key;
    config.devserver.speechRegion = 'westeurope';
    config.speech = { endpoint: standIn.endpoint, ttsEndpoint: standIn.ttsEndpoint };
    const conf = path.join(tempDir('cloudconf'), 'parlivo.conf');
    fs.writeFileSync(conf, JSON.stringify(config));
    const port = await freePort();
    const backend = { proc: await startProgram('parlivo-devserver', ['--port', String(port), '--data', tempDir('devserver'), '--config', conf], /listening on/),
      url: `http://127.0.0.1:${port}` };
    const app = await startApp(['--config', conf, '--backend', backend.url, '--engine', 'cloud', '--mic', 'page']);
    const ctx = await launchBrowserWithMic();
    let report = null;
    try {
      const page = await ctx.newPage();
      await page.goto(app.url);
      await until('the home view', () => visible(page, 'faceTranslation'));
      await q(page, 'faceTranslation').click();
      await until('the face-to-face screen', () => visible(page, 'face-si-root'));
      const pair = await until('one utterance on both halves', async () => {
        const halves = [await items(page, 'face-si-bottom'), await items(page, 'face-si-top')];
        for (const [said, other] of [[halves[0], halves[1]], [halves[1], halves[0]]]) {
          const i = said.findIndex((it) => it.text === 'Good night from the cloud.');
          if (i >= 0 && other[i] && other[i].text === '云端的晚安。') return { said: said[i], other: other[i] };
        }
        return null;
      }, 30000);
      console.log(`     said: ${pair.said.text} | other half: ${pair.other.text}`);
      check(app.saw('cloud recognition connecting to'), 'the cloud engine was used');
      check(!app.saw(key), 'the key never appears in the log');
      await shots(page, 'face-cloud');
      await q(page, 'btn-title-back').click();
      await until('the home view again', async () => !(await visible(page, 'face-si-root')));
    } catch (e) {
      const logFile = path.join(process.env.PARLIVO_BUILD_DIR || 'build', 'e2e-face-cloud-app.log');
      fs.writeFileSync(logFile, app.proc.output);
      console.log(`the app's output is in ${logFile}`);
      throw e;
    } finally {
      await ctx.close();
      await stopProgram(app.proc);
      await stopProgram(backend.proc);
      report = await standIn.finish().catch(() => null);
      await stopProgram(standIn.proc);
    }
    check(report && report.connections >= 1, `the stand-in saw no connection: ${JSON.stringify(report)}`);
    check(report.problems.length === 0, `the stand-in found faults: ${report.problems.join('; ')}`);
  },

  async 'the speaker sees what the other person read, put back into English, once the setting is on'() {
    await withFace(async ({ app, page }) => {
      // Off at first on the offline engine; turned on from the keyboard in Settings.
      await q(page, 'settingsButton').click();
      // Found by its accessible name and role: the check box is named by its caption.
      const toggle = page.getByRole('checkbox', { name: 'Show what the other person read' });
      await until('the Settings tab', () => visible(page, 'speech-back-translation'));
      await toggle.scrollIntoViewIfNeeded();
      check(!(await toggle.isChecked()), 'off at first on the offline engine');
      await toggle.focus();
      await page.keyboard.press('Space');
      await until('the choice stored', () => app.saw('back-translation on the face-to-face screen: on'));
      await toggle.scrollIntoViewIfNeeded();
      await shots(page, 'settings-back-translation');
      await q(page, 'translationButton').click();
      await until('the home view', () => visible(page, 'faceTranslation'));

      await q(page, 'faceTranslation').click();
      await until('the face-to-face screen', () => visible(page, 'face-si-root'));
      const pair = await pickPair(page, [['secondList', 'Spanish'], ['firstList', 'English']]);
      check(pair[0] === 'English' && pair[1] === 'Spanish', `the pair: ${pair}`);
      // Real speech, English: under the speaker's final line on the bottom half, the Spanish
      // that the top half reads, put back into English.
      const seen = await until('a line put back into English under a final', () => page.evaluate(() => {
        const bottom = [...document.querySelectorAll('[data-name="face-si-bottom"] [data-name="face-si-item"]')];
        const top = [...document.querySelectorAll('[data-name="face-si-top"] [data-name="face-si-item"]')];
        for (let i = 0; i < bottom.length; i++) {
          const text = bottom[i].querySelector('[data-name="item-content"]');
          const back = bottom[i].querySelector('[data-name="item-back"]');
          if (!back || !back.checkVisibility() || !back.textContent.trim()) continue;
          const t = text.getBoundingClientRect(), b = back.getBoundingClientRect();
          const other = top[i] && top[i].querySelector('[data-name="item-back"]');
          return { index: i, text: text.textContent, tinted: !!text.querySelector('span[style*="color"]'), back: back.textContent,
            read: top[i] ? top[i].querySelector('[data-name="item-content"]').textContent : '', below: b.top >= t.bottom - 1,
            smaller: parseFloat(getComputedStyle(back).fontSize) < parseFloat(getComputedStyle(text).fontSize),
            otherShown: !!other && other.checkVisibility() };
        }
        return null;
      }), 60000);
      console.log(`     said: ${seen.text} | read: ${seen.read} | back: ${seen.back}`);
      check(!seen.tinted, 'the line under it is a final');
      check(seen.below && seen.smaller, 'a smaller line under the speaker\'s own text');
      check(/[a-z]{3,}/i.test(seen.back) && seen.back !== seen.read, 'English, not the Spanish that was read');
      check(!seen.otherShown, 'the reader\'s half has no such line');
      // The list follows the grown line: it ends clear of the speaker button.
      await page.waitForTimeout(500);
      const backBox = await q(page, 'face-si-bottom').locator('[data-name="face-si-item"]').nth(seen.index).locator('[data-name="item-back"]').boundingBox();
      const speaker = await q(page, 'btn-bottom-speaker-icon').boundingBox();
      const bottomList = await q(page, 'face-si-bottom').locator('[data-kind="ScrollView"]').boundingBox();
      const newestIsIt = (await q(page, 'face-si-bottom').locator('[data-name="face-si-item"]').count()) === seen.index + 1;
      // (A newer utterance may have begun below it meanwhile; then that one is the newest.)
      console.log(`     the line is the newest: ${newestIsIt}`);
      if (newestIsIt) check(!overlaps(speaker, backBox) && backBox.y + backBox.height <= bottomList.y + bottomList.height + 1,
        `the line is in view, clear of the speaker button: ${JSON.stringify(backBox)} ${JSON.stringify(speaker)}`);
      check(app.count('no back-translation') === 0, 'every line went back');
      // No empty grey lines: every shown one has text.
      const empty = await page.locator('[data-name="item-back"]').evaluateAll((els) => els.filter((e) => e.checkVisibility() && !e.textContent.trim()).length);
      check(empty === 0, `${empty} empty lines shown`);
      const low = await lowContrastTexts(page);
      check(low.length === 0, `low contrast: ${low.join('; ')}`);
      await shots(page, 'face-back-translation');
    }, { logName: 'e2e-face-back-app.log' });
  },

  async 'a face-to-face conversation from opening to the saved record'() {
    await withFace(async ({ app, page }) => {
      await q(page, 'faceTranslation').click();
      await until('the face-to-face screen', () => visible(page, 'face-si-root'));
      check(await q(page, 'faceTranslation').getAttribute('data-disabled') !== null, 'mode buttons disabled after the press');
      await until('the halves shown', () => visible(page, 'top-container'));
      await shots(page, 'face-start');

      // The wheels: the first wheel tapped onto the second's language moves on.
      let pair = await pickPair(page, [['firstList', 'English']], 'picker-pair');
      check(pair[0] === 'Japanese' && pair[1] === 'English', `never the same language twice: ${pair}`);
      pair = await pickPair(page, [['secondList', 'Spanish'], ['firstList', 'English']]);
      check(pair[0] === 'English' && pair[1] === 'Spanish', `chosen pair returned: ${pair}`);
      check(app.saw('StratRecognitionBilingual') || app.count('==CloseCurrentTranslate') === 0, 'recognition kept');

      // Real speech: English on the bottom half as said, Spanish on the top half.
      const tinted = new Set();
      const final = await until('a finished utterance on both halves', async () => {
        const bottom = await items(page, 'face-si-bottom');
        const top = await items(page, 'face-si-top');
        for (const it of bottom) if (it.tinted && it.text) tinted.add(it.id);
        // An utterance heard under the new pair from its first partial to its final (the one
        // in progress at the pair change ends under the old pair).
        const i = bottom.findIndex((b, k) => tinted.has(b.id) && !b.tinted && b.text && top[k] && top[k].text && !top[k].tinted);
        return i >= 0 ? { bottom: bottom[i], top: top[i] } : null;
      }, 60000);
      console.log(`     bottom: ${final.bottom.text} | top: ${final.top.text}`);
      check(tinted.has(final.bottom.id), 'the partial became the final text in the same item');
      check(/[a-z]/i.test(final.bottom.text), 'English text on the bottom half');
      check(final.top.text !== final.bottom.text, 'the top half reads the translation');
      check(!(await visible(page, 'face-si-init')), 'the start-up hint went away');
      await shots(page, 'face-conversation');

      // A reloaded page shows the running session as it is.
      const before = (await items(page, 'face-si-bottom')).length;
      await page.reload();
      await until('the session after the reload', async () => (await visible(page, 'face-si-root')) &&
        (await items(page, 'face-si-bottom')).length >= before);
      check((await q(page, 'firstLanguageLabel').textContent()) === 'English', 'the pair after the reload');

      // Rotation: every press turns the top half over or back.
      const container = q(page, 'face-si-top-record-container');
      const rotate = q(page, 'btn-title-rotate');
      const expect = ['180deg', '0deg', '180deg', '0deg'];
      for (let i = 0; i < expect.length; i++) {
        await rotate.click();
        await until(`rotation ${expect[i]}`, async () => (await rotation(container)) === expect[i] || ((await rotation(container)) === 'none' && expect[i] === '0deg'));
        if (i === 0) { await page.waitForTimeout(600); await shots(page, 'face-rotated'); }
      }

      // Swap and back.
      await q(page, 'btnSwitch').click();
      await until('swapped labels', async () => (await q(page, 'firstLanguageLabel').textContent()) === 'Spanish');
      await q(page, 'btnSwitch').click();
      await until('labels back', async () => (await q(page, 'firstLanguageLabel').textContent()) === 'English');

      // The speaker: the page plays the synthesised translations.
      check(await q(page, 'img-speaker-icon-close').isVisible(), 'speaker closed at start');
      await q(page, 'btn-bottom-speaker-icon').click();
      await until('the open speaker icon', () => q(page, 'img-speaker-icon-open').isVisible());
      await until('synthesised audio played by the page', () => page.evaluate(() => window.__played > 0), 40000);

      // A mouse wheel and a touch drag move a wheel by whole items and it settles on one.
      await q(page, 'firstLanguage').click();
      await until('the pair picker', () => visible(page, 'new-choose-language'));
      await page.waitForTimeout(400);
      const first = q(page, 'firstList');
      const box = await first.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.wheel(0, 120);
      await until('the wheel to settle', () => first.evaluate((w) => Math.abs(w.scrollTop - Math.round(w.scrollTop / 100) * 100) < 1.5 && w.scrollTop > 50), 5000);
      await page.waitForTimeout(500);
      const client = await page.context().newCDPSession(page);
      const x = box.x + box.width / 2, y0 = box.y + box.height * 0.7, y1 = box.y + box.height * 0.3;
      await client.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y: y0 }] });
      for (let i = 1; i <= 8; i++) {
        await client.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x, y: y0 + (y1 - y0) * i / 8 }] });
        await page.waitForTimeout(16);
      }
      await client.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
      const settled = await until('the drag to settle', async () => {
        const top = await first.evaluate((w) => w.scrollTop);
        return Math.abs(top - Math.round(top / 100) * 100) < 1.5 && top > 150 ? top : null;
      }, 5000);
      await page.waitForTimeout(600);
      await q(page, 'new-choose-language').locator('.esc-close').click();
      await until('the picker to close', async () => !(await visible(page, 'new-choose-language')));
      const wheeled = [await q(page, 'firstLanguageLabel').textContent(), await q(page, 'secondLanguageLabel').textContent()];
      console.log(`     wheel and drag: offset ${settled}, pair ${wheeled}`);
      check(wheeled[0] !== 'English' && wheeled[0] !== wheeled[1], `the wheel settled on another language: ${wheeled}`);


      // Leaving saves one record and brings back the mode buttons.
      await q(page, 'btn-title-back').click();
      await until('the home view again', async () => !(await visible(page, 'face-si-root')) && visible(page, 'faceTranslation'));
      await until('the mode buttons back', async () => (await q(page, 'faceTranslation').getAttribute('data-disabled')) === null);
      await until('the record saved', () => app.count('==CloseCurrentTranslate') >= 1);
      const dataDir = path.join(app.profile, 'data');
      const records = await until('the record file', () => {
        const name = fs.readdirSync(dataDir).find((f) => /^TranslationRecord/.test(f));
        try { return name && JSON.parse(fs.readFileSync(path.join(dataDir, name), 'utf8')); } catch { return null; }
      });
      check(records.length === 1 && records[0].Type === 3, `one SIMULTANEOUS_TRANSLATION record: ${JSON.stringify(records).slice(0, 200)}`);
    });
  },

  async 'the coverage notice stays in each half in the language of its reader, and a half marks what it shows untranslated'() {
    await withFace(async ({ app, page }) => {
      await q(page, 'faceTranslation').click();
      await until('the face-to-face screen', () => visible(page, 'face-si-root'));
      // The offline engine hears English only and has no English-Chinese translation.
      const notice = async (half) => (await visible(page, `face-si-${half}-coverage`)) ? q(page, `face-si-${half}-coverage`).textContent() : '';
      await until('a notice in each half', async () => /无法识别中文/.test(await notice('bottom')) && /Chinese \(Simplified\) speech cannot be recognised/.test(await notice('top')));
      check(/cloud speech engine/.test(await notice('top')), `the notice says what would help: ${await notice('top')}`);
      // The speaker on: an utterance without a translation has nothing to read aloud.
      await q(page, 'btn-bottom-speaker-icon').click();
      const heard = await until('an English utterance', async () => {
        const bottom = await page.locator('[data-name="face-si-bottom"] [data-name="face-si-item"]').evaluateAll((els) => els.map((e) => ({
          text: e.querySelector('[data-name="item-content"]').textContent,
          tinted: !!e.querySelector('[data-name="item-content"] span[style*="color"]'),
          mark: getComputedStyle(e.querySelector('[data-name="item-mark"]') || e).display !== 'none' ? (e.querySelector('[data-name="item-mark"]') || {}).textContent : '' })));
        return bottom.find((b) => !b.tinted && /[a-z]{3}/i.test(b.text));
      }, 60000);
      console.log(`     Chinese half: [${heard.mark}] ${heard.text}`);
      check(heard.mark === '英语，未翻译', `the English text in the Chinese half is marked untranslated: "${heard.mark}"`);
      check(/无法识别中文/.test(await notice('bottom')), 'the notice stays after the first utterance');
      await shots(page, 'face-coverage');
      await page.waitForTimeout(3000);
      const silent = (app.proc.output.match(/OnSynthesizingAudio resampleData=\d+ max=0 min=0/g) || []).length;
      check(silent === 0 && !app.saw('OnSynthesizingAudio resampleData'), `nothing was synthesised for utterances without a translation (${silent} silent clips)`);

      // A swap turns the notices with the halves; another pair brings its own.
      await q(page, 'btnSwitch').click();
      await until('the notices swapped', async () => /Chinese \(Simplified\) speech cannot/.test(await notice('bottom')) && /无法识别中文/.test(await notice('top')));
      // Whichever language the wheel settles on, the offline engine does not hear it.
      const pair = await pickPair(page, [['secondList', 'Spanish']]);
      check(pair[0] === 'English' && pair[1] !== 'Chinese (Simplified)', `a new pair: ${pair}`);
      await until(`the notice of the new pair ${pair}`, async () => (await notice('bottom')).includes(`${pair[1]} speech cannot be recognised`));
      check(!/Chinese/.test(await notice('bottom')), `the old pair's notice went: ${await notice('bottom')}`);
    }, { args: ['--engine', 'offline', '--speaker', 'page'], logName: 'e2e-face-coverage-app.log' });
  },

  async 'both halves follow the newest line, the rotated one too, clear of the buttons and at AA contrast'() {
    const script = conversationScript(24);
    await withFace(async ({ page }) => {
      await page.setViewportSize({ width: 390, height: 844 });
      await q(page, 'faceTranslation').click();
      await until('the face-to-face screen', () => visible(page, 'face-si-root'));
      const container = q(page, 'face-si-top-record-container');
      await q(page, 'btn-title-rotate').click();
      await until('the first press turns the top half', async () => (await rotation(container)) === '180deg', 3000);
      const topList = q(page, 'face-si-top').locator('[data-kind="ScrollView"]');
      const bottomList = q(page, 'face-si-bottom').locator('[data-kind="ScrollView"]');
      const newest = (half) => page.locator(`[data-name="${half}"] [data-name="face-si-item"]`).last();
      const count = (half) => page.locator(`[data-name="${half}"] [data-name="face-si-item"]`).count();
      await until('lines enough to fill the halves', async () => (await count('face-si-top')) >= 7, 30000);
      // Each line grows or arrives every few tenths of a second and the list follows it with a
      // scroll of 0.4 s, so one look may fall in the middle of that scroll: the newest line has
      // to come into view within some seconds, which a list that does not follow never does.
      for (const wait of [0, 2500]) {
        await page.waitForTimeout(wait);
        let top = 0, bottom = 0;
        try {
          await until(`the newest line in view after ${wait} ms`, async () => {
            top = await shareInside(page, await newest('face-si-top').elementHandle(), await topList.elementHandle());
            bottom = await shareInside(page, await newest('face-si-bottom').elementHandle(), await bottomList.elementHandle());
            return top > 0.9 && bottom > 0.9;
          }, 5000);
        } catch {
          check(false, `the newest line in view after ${wait} ms: top ${top.toFixed(2)}, bottom ${bottom.toFixed(2)}`);
        }
      }
      // Nothing floats over a line: the speaking icon sits above the top list, the newest
      // bottom line ends above the speaker button.
      const icon = await q(page, 'img-speaker').boundingBox();
      check(!overlaps(icon, await topList.boundingBox()), 'the speaking icon is clear of the top list');
      const speaker = await q(page, 'btn-bottom-speaker-icon').boundingBox();
      const last = await newest('face-si-bottom').boundingBox();
      check(!overlaps(speaker, last), `the newest bottom line is clear of the speaker button: ${JSON.stringify(last)} ${JSON.stringify(speaker)}`);
      // A partial's tint and the earlier lines read at AA on both halves.
      await until('a partial on screen', () => page.locator('[data-name="face-si-top"] [data-name="item-content"] span[style*="color"]').count(), 5000);
      const low = await lowContrastTexts(page, { asDrawn: true });
      check(low.length === 0, `texts below AA: ${low.join('; ')}`);
      await page.waitForTimeout(700);
      await shots(page, 'face-rotated-following');

      // A reader who scrolls back keeps their place; back at the newest line, it follows again.
      // (Twice: a line that arrived in the same moment may have been followed already.)
      for (let i = 0; i < 2; i++) {
        await topList.evaluate((l) => { l.scrollTop = 0; });
        await page.waitForTimeout(400);
      }
      const oldest = page.locator('[data-name="face-si-top"] [data-name="face-si-item"]').first();
      const before = await count('face-si-top');
      await until('more lines', async () => (await count('face-si-top')) >= before + 2, 10000);
      check(await shareInside(page, await oldest.elementHandle(), await topList.elementHandle()) > 0.5, 'the top half stayed where its reader scrolled');
      await topList.evaluate((l) => { l.scrollTop = -l.scrollHeight; });
      await page.waitForTimeout(300);
      const resumed = await count('face-si-top');
      await until('another line', async () => (await count('face-si-top')) > resumed, 10000);
      let share = 0;
      try {
        await until('following again', async () => {
          share = await shareInside(page, await newest('face-si-top').elementHandle(), await topList.elementHandle());
          return share > 0.9;
        }, 5000);
      } catch {
        check(false, `following again: ${share.toFixed(2)}`);
      }
    }, { args: ['--engine', 'scripted', '--script', script, '--speaker', 'none'], logName: 'e2e-face-follow-app.log' });
  },

  async 'a partial is replaced by its final in place, across a swap'() {
    const file = path.join(tempDir('script'), 'partial.json');
    fs.writeFileSync(file, JSON.stringify({ endOfStream: false, utterances: [{ offset: 0.5, language: 'en-US',
      translations: { 'zh-CN': '如果他娶了' },
      partials: [{ at: 1.0, text: 'had he married' }, { at: 6.0, text: 'had he married a more amiable woman he my' }],
      final: { at: 9.0, text: 'Had he married a more amiable woman, he might have been made still more respectable.',
        translations: { 'zh-CN': '如果他娶了一个更可爱的女人，他可能会更受人尊敬。' } } }] }));
    await withFace(async ({ page }) => {
      await q(page, 'faceTranslation').click();
      await until('the face-to-face screen', () => visible(page, 'face-si-root'));
      await until('the first partial', async () => (await items(page, 'face-si-bottom')).some((i) => i.tinted), 15000);
      await q(page, 'btnSwitch').click();
      await until('the final', async () => (await items(page, 'face-si-top')).some((i) => !i.tinted && /如果他娶了一个/.test(i.text)), 20000);
      for (const half of ['face-si-bottom', 'face-si-top']) {
        const all = await items(page, half);
        check(all.length === 1 && !all[0].tinted, `${half}: one line, the final, in place of its partials: ${JSON.stringify(all)}`);
      }
      check(/^Had he married/.test((await items(page, 'face-si-bottom'))[0].text), 'the English half reads the English final');
    }, { args: ['--engine', 'scripted', '--script', file, '--speaker', 'none'], logName: 'e2e-face-partial-app.log' });
  },

  async 'a refused microphone is said on the screen and the screen can be left'() {
    const backend = await startBackend();
    const app = await startApp(['--backend', backend.url, '--engine', 'offline', '--mic', 'page']);
    const ctx = await launchBrowser({ args: ['--disable-gpu', '--use-fake-device-for-media-stream', '--deny-permission-prompts'] });
    try {
      const page = await ctx.newPage();
      await page.goto(app.url);
      await until('the home view', () => visible(page, 'faceTranslation'));
      await q(page, 'faceTranslation').click();
      await until('the face-to-face screen', () => visible(page, 'face-si-root'));
      const notice = page.locator('#mic-notice');
      await until('the microphone notice', async () => (await notice.isVisible()) && /microphone/.test(await notice.textContent()), 15000);
      await shot(page, 'face-mic-refused');
      await q(page, 'btn-title-back').click();
      await until('the home view again', async () => !(await visible(page, 'face-si-root')));
      await until('the notice gone with the microphone', async () => !(await notice.isVisible()));
    } finally {
      await ctx.close();
      await stopProgram(app.proc);
      await stopProgram(backend.proc);
    }
  },
});
