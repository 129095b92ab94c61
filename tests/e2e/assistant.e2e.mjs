// The smart assistant answered by the devserver's local chat model (the smallest one): the
// to-do list of a short meeting forms on the screen line by line, finds its action items,
// says which model answered, and the Stop button ends a generation. The devserver fetches
// the model by name (this test keeps the machine's model cache and hub).
import fs from 'node:fs';
import path from 'node:path';
import { startApp, startProgram, stopProgram, launchBrowser, until, check, run, tempDir, shot, lowContrastTexts } from './lib.mjs';

const RECORD = '20261230100000';
const READING = '20261230110000';
// The smallest chat model; PARLIVO_ASSISTANT_MODEL names another (the default one, to look
// at what users get).
const MODEL = process.env.PARLIVO_ASSISTANT_MODEL || 'HuggingFaceTB/SmolLM2-135M-Instruct';

// Three action items among greetings and small talk.
const MEETING = [
  'Good morning everyone, thanks for joining.',
  'Did anyone watch the match last night?',
  'Yes, it was a great game.',
  'Okay, let us start with the launch.',
  'Maria will book the venue for the launch party.',
  'The coffee machine is broken again.',
  'Tom, please send the press release to the agency by Thursday.',
  'I will order the new laptops for the design team.',
  'Great, that is all for today.',
];
const ITEMS = [/venue/i, /press release/i, /laptop/i];
// The LibriVox reading the speech tests recognise: a story, in which nobody is asked to do
// anything.
const STORY = [
  'And Mr. John Dashwood had then leisure to consider how much there might be prudently in his power to do for them.',
  'He was not an ill-disposed young man, unless to be rather cold-hearted and rather selfish is to be ill-disposed.',
  'Had he married a more amiable woman, he might have been made still more respectable than he was.',
  'He might even have been made amiable himself.',
];

// A profile with one meeting record of these lines.
function writeProfile(file, lines) {
  const profile = tempDir('assistant');
  const data = path.join(profile, 'data');
  fs.mkdirSync(data, { recursive: true });
  const start = Math.floor(new Date('2026-12-30T10:00:00').getTime() / 1000);
  fs.writeFileSync(path.join(data, 'TranslationRecord'), JSON.stringify([
    { Name: null, Type: 2, AudioFile: '', StartTime: start, EndTime: start + 240, File: file }]));
  const records = lines.map((s) => ({ Source: s, Translate: '', SourceLanguage: 'en-US', TranslateLanguage: 'zh-CN', Duration: 1500 }));
  fs.writeFileSync(path.join(data, file), JSON.stringify({ records: JSON.stringify(records), tasks: '[]', summary: '' }));
  return profile;
}

// The devserver with the chat model, the app on it, and a phone-sized browser on the
// record's assistant screen.
async function openAssistant(profile) {
  const dev = await startProgram('parlivo-devserver', ['--port', '0', '--data', tempDir('dev'), '--config', devConfig()],
    /listening on http:\/\/127\.0\.0\.1:\d+/);
  const devAddress = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(dev.output)[1];
  const app = await startApp(['--backend', devAddress], { bin: 'parlivo-uitest', profile });
  const ctx = await launchBrowser({ viewport: { width: 390, height: 844 } });
  await until('the local model', () => /devserver chat: loaded /.test(dev.output) || /extractive summariser answers/.test(dev.output), 600000);
  check(dev.output.includes(`devserver chat: loaded ${MODEL}`), `the model did not load:\n${dev.output}`);
  const page = await ctx.newPage();
  await page.goto(app.url);
  await until('the Main state', () => app.saw('event state Main'));
  await app.command('records');
  await page.locator('[data-name="translateItem"]').first().click();
  await page.locator('[data-name="btn-smart-assistant"]').click();
  await until('the assistant', () => page.locator('[data-name="btn-todo-do"]').isVisible());
  return { dev, app, ctx, page };
}

function devConfig() {
  const conf = JSON.parse(fs.readFileSync(path.resolve('config/parlivo.conf'), 'utf8'));
  conf.devserver.chatModel = MODEL;
  const file = path.join(tempDir('devconf'), 'parlivo.conf');
  fs.writeFileSync(file, JSON.stringify(conf));
  return file;
}

await run({
  async 'a to-do list streams in from the local model, and Stop ends a generation'() {
    const profile = writeProfile(RECORD, MEETING);
    const { dev, app, ctx, page } = await openAssistant(profile);
    try {
      // Every state of the result panel as the page draws it: the text of its lines, and
      // whether they are the final check boxes.
      await page.evaluate(() => {
        window.__states = [];
        const note = () => {
          const items = [...document.querySelectorAll('[data-name="smart-content"] [data-name="item"]')];
          const text = items.map((e) => e.textContent).join('\n');
          const final = items.length > 0 && items[0].getAttribute('data-kind') === 'Toggle';
          const last = window.__states[window.__states.length - 1];
          if (!last || last.text !== text || last.final !== final) window.__states.push({ text, final, t: performance.now() });
        };
        new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      });
      const assistant = page.locator('[data-name="smart-assistant"]');
      const stop = assistant.locator('[data-name="btn-cancel"]');
      await page.locator('[data-name="btn-todo-do"]').click();
      await until('the stop button', () => stop.isVisible(), 5000);
      await shot(page, 'assistant-model-waiting');
      const checks = assistant.locator('[data-name="smart-content"] [data-name="item"]');
      await until('the first streamed line', async () => (await checks.count()) > 0, 60000);
      await shot(page, 'assistant-model-streaming');
      await until('the to-do list', async () => (await checks.count()) > 0 && (await checks.first().getAttribute('data-kind')) === 'Toggle', 120000);
      await until('the stop button gone', async () => !(await stop.isVisible()));
      await shot(page, 'assistant-model-todo');

      const states = await page.evaluate(() => window.__states);
      const growing = states.filter((s) => !s.final && s.text.trim().length > 0);
      check(growing.length >= 2, `the answer grew on the screen before its end: ${JSON.stringify(states)}`);
      check(growing.every((s, i) => i === 0 || s.text.length >= growing[i - 1].text.length), `the streamed text only grows: ${JSON.stringify(growing)}`);
      const todos = await checks.allTextContents();
      const found = ITEMS.filter((re) => todos.some((t) => re.test(t)));
      check(found.length >= 2, `at least two of the three action items: ${JSON.stringify(todos)}`);
      const by = await assistant.locator('[data-name="lbl-answered-by"]').textContent();
      check(by === `Answered by ${MODEL}`, `the screen says who answered: "${by}"`);
      const low = await lowContrastTexts(page);
      check(low.length === 0, `texts below AA contrast: ${low.join('; ')}`);
      const stored = JSON.parse(fs.readFileSync(path.join(profile, 'data', RECORD), 'utf8'));
      const tasks = JSON.parse(stored.tasks);
      check(tasks[0].Content === 'GetTask' && tasks.length === todos.length + 1, `the list is stored: ${stored.tasks}`);

      // Stop, from the keyboard, while a summary forms: the tab offers to generate again and
      // the devserver's worker stops.
      await page.locator('[data-name="btn-summary"]').click();
      await page.locator('[data-name="btn-summary-do"]').click();
      const cancelsBefore = dev.output.split('devserver chat: cancelled').length;
      await until('the summary forming', async () => await stop.isVisible()
        && (await checks.count()) > 0 && (await checks.first().getAttribute('data-kind')) === 'Label'
        && (await checks.first().isVisible()), 60000);
      await shot(page, 'assistant-model-summary-forming');
      await stop.focus();
      await page.keyboard.press('Enter');
      await until('the summary tips again', () => page.locator('[data-name="btn-summary-do"]').isVisible(), 5000);
      await until('the generation stopped', () => dev.output.split('devserver chat: cancelled').length > cancelsBefore, 5000);
      await shot(page, 'assistant-model-stopped');
      const after = JSON.parse(fs.readFileSync(path.join(profile, 'data', RECORD), 'utf8'));
      check(after.summary === '', `a stopped summary is not stored: ${after.summary}`);
    } finally {
      await ctx.close();
      await stopProgram(app.proc);
      await stopProgram(dev);
    }
  },

  async 'a reading has no action items, and its summary streams in'() {
    const profile = writeProfile(READING, STORY);
    const { dev, app, ctx, page } = await openAssistant(profile);
    try {
      const assistant = page.locator('[data-name="smart-assistant"]');
      await page.locator('[data-name="btn-todo-do"]').click();
      const empty = assistant.locator('[data-name="lbl-norecord"]');
      await until('the empty to-do list', () => empty.isVisible(), 120000);
      check(await empty.textContent() === 'No action items found', `the empty list says so: "${await empty.textContent()}"`);
      const stored = JSON.parse(fs.readFileSync(path.join(profile, 'data', READING), 'utf8'));
      check(JSON.parse(stored.tasks).length === 1, `a list without tasks is stored: ${stored.tasks}`);
      await shot(page, 'assistant-reading-todo');

      await page.locator('[data-name="btn-summary"]').click();
      await page.locator('[data-name="btn-summary-do"]').click();
      const lines = assistant.locator('[data-name="smart-content"] [data-name="item"]');
      await until('the first summary line', async () => (await lines.count()) > 0 && (await lines.first().isVisible()), 120000);
      await shot(page, 'assistant-reading-summary-forming');
      await until('the summary', async () => !(await assistant.locator('[data-name="btn-cancel"]').isVisible()), 120000);
      await shot(page, 'assistant-reading-summary');
      const summary = (await lines.allTextContents()).join('\n');
      check(summary.trim().length > 0, 'the summary is shown');
      check(!/SmolLM|Hugging Face/.test(summary), `the summary tells of the text, not of the model: ${summary}`);
      const after = JSON.parse(fs.readFileSync(path.join(profile, 'data', READING), 'utf8'));
      check(after.summary.trim() === summary.trim(), `the shown summary is stored: ${after.summary}`);
    } finally {
      await ctx.close();
      await stopProgram(app.proc);
      await stopProgram(dev);
    }
  },
});
