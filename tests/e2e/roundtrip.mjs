// Measures in Chromium: click -> applied change round trip, and a 2000-element snapshot
// built, sent and rendered. Prints one JSON line (used by tests/bench/bench_ui_page).
import { startApp, stopProgram, launchBrowser, until } from './lib.mjs';

const app = await startApp([], { bin: 'parlivo-uitest' });
const ctx = await launchBrowser();
try {
  const page = await ctx.newPage();
  await page.goto(app.url);
  await until('the home view', () => page.locator('[data-name="settingsButton"]').isVisible());
  await app.command('counter');
  await until('the counter', () => page.locator('[data-name="probe-counter"]').isVisible());
  const times = await page.evaluate(async () => {
    const button = document.querySelector('[data-name="probe-counter"]');
    const label = document.querySelector('[data-name="probe-count"]');
    const out = [];
    for (let i = 1; i <= 60; i++) {
      const changed = new Promise((resolve) => {
        const mo = new MutationObserver(() => { if (label.textContent === String(i)) { mo.disconnect(); resolve(); } });
        mo.observe(label, { subtree: true, childList: true, characterData: true });
      });
      const t0 = performance.now();
      button.click();
      await changed;
      out.push(performance.now() - t0);
      await new Promise((r) => setTimeout(r, 20));
    }
    return out;
  });
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  const p95 = times[Math.floor(times.length * 0.95)];

  await app.command('many 2000');
  await until('2000 items', async () => (await page.locator('.many-item').count()) === 2000);
  const snapshot = await page.evaluate(() => window.parlivo.measureSnapshot());
  console.log(JSON.stringify({ roundtrip_median_ms: median, roundtrip_p95_ms: p95, snapshot2000_ms: snapshot }));
} finally {
  await ctx.close();
  await stopProgram(app.proc);
}
