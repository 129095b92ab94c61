// Measures in Chromium the meeting screen's bubble list at 100 and at 2000 bubbles: adding
// one bubble (command to rendered; what the page received and sent; the page's time applying
// the batches and measuring geometry) and scrolling the list by hand (what the page sends
// back; its time). Prints one JSON line (used by tests/bench/bench_ui_page).
import { startApp, stopProgram, launchBrowser, until } from './lib.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const round = (x) => Math.round(x * 100) / 100;

const app = await startApp([], { bin: 'parlivo-uitest' });
const ctx = await launchBrowser();
try {
  const page = await ctx.newPage();
  await page.goto(app.url);
  await until('the home view', () => page.locator('[data-name="settingsButton"]').isVisible());
  await app.command('meeting');
  await until('the meeting screen', () => page.locator('[data-name="scrollView"]').isVisible());
  const bubbles = () => page.evaluate(() => document.querySelectorAll('[data-name="face-item-root"]').length);
  const stats = () => page.evaluate(() => ({ ...window.parlivo.stats }));
  const reset = () => page.evaluate(() => window.parlivo.resetStats());

  async function fill(n) {
    for (let have = await bubbles(); have < n; have = await bubbles()) {
      await app.command(`bubbles ${Math.min(100, n - have)}`);
      await until(`${n} bubbles`, async () => (await bubbles()) > have, 30000);
    }
    await sleep(1500); // the follow-the-end scroll and the page's geometry settle
  }

  async function addOne() {
    const runs = [];
    for (let i = 0; i < 7; i++) {
      const before = await bubbles();
      await reset();
      const t0 = performance.now();
      await app.command('bubbles 1');
      await until('the new bubble', async () => (await bubbles()) > before, 10000);
      const ms = performance.now() - t0;
      await sleep(600); // the follow-the-end scroll: 100 ms later, 300 ms long
      const s = await stats();
      runs.push({ ms, pageMs: s.applyMs + s.geomMs, received: s.received, sent: s.sent, perBatchMs: s.applyMs / Math.max(1, s.batches),
        perBatchBytes: s.received / Math.max(1, s.batches), geomItems: s.geomItems });
    }
    const pick = (k) => round(median(runs.map((r) => r[k])));
    return { ms: pick('ms'), pageMs: pick('pageMs'), received: pick('received'), sent: pick('sent'),
      perBatchMs: pick('perBatchMs'), perBatchBytes: pick('perBatchBytes'), geomItems: pick('geomItems') };
  }

  async function scroll() {
    const runs = [];
    for (let i = 0; i < 3; i++) {
      await reset();
      const t0 = performance.now();
      // Ten frames of a hand scroll towards older bubbles, then back to the end.
      const frameMs = await page.evaluate(async (up) => {
        const list = document.querySelector('[data-name="scrollView"]');
        const times = [];
        for (let k = 0; k < 10; k++) {
          const f0 = performance.now();
          list.scrollTop += up ? -120 : 120;
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          times.push(performance.now() - f0);
        }
        return times.reduce((a, b) => a + b, 0) / times.length;
      }, i % 2 === 0);
      await sleep(1300); // a clock tick's batch and the page's once-a-second check
      const s = await stats();
      runs.push({ ms: performance.now() - t0, frameMs, pageMs: s.applyMs + s.geomMs, sent: s.sent, received: s.received,
        geomItems: s.geomItems, perBatchMs: s.applyMs / Math.max(1, s.batches) });
    }
    const pick = (k) => round(median(runs.map((r) => r[k])));
    return { frameMs: pick('frameMs'), pageMs: pick('pageMs'), sent: pick('sent'), received: pick('received'),
      geomItems: pick('geomItems'), perBatchMs: pick('perBatchMs') };
  }

  const out = {};
  for (const n of [100, 2000]) {
    await fill(n);
    const elements = await page.evaluate(() => document.querySelectorAll('[data-id]').length);
    out[`n${n}`] = { bubbles: await bubbles(), elements, add: await addOne(), scroll: await scroll() };
  }
  console.log(JSON.stringify({ bubbles: out }));
} finally {
  await ctx.close();
  await stopProgram(app.proc);
}
