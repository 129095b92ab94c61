// Scroll views and text fields in the page: scroll to a child with an alignment, animated
// scrolling, reversed direction, the scroll-stopped notice, value changes, and the layout
// the page reports back: positions within the parent, kept up to date as rows change size,
// and a scroll that reports only the scrolled view.
import { startApp, stopProgram, launchBrowser, until, check, run } from './lib.mjs';

async function open() {
  const app = await startApp([], { bin: 'parlivo-uitest' });
  const ctx = await launchBrowser();
  const page = await ctx.newPage();
  await page.goto(app.url);
  await until('the Main state', () => app.saw('event state Main'));
  return { app, page, async close() { await ctx.close(); await stopProgram(app.proc); } };
}

const scrollTop = (page) => page.locator('[data-name="probe-list"]').evaluate((e) => e.scrollTop);

await run({
  async 'scroll to a child, at once and animated, and the scroll-stopped notice'() {
    const t = await open();
    try {
      await t.app.command('list');
      await until('the list', () => t.page.locator('[data-name="row-59"]').count());
      await t.app.command('scrollto 30 start');
      await until('row 30 at the top', async () => Math.abs((await scrollTop(t.page)) - 30 * 80) < 2);
      await until('the scroll-stopped notice', () => /event scrollstopped 24\d\d/.test(t.app.proc.output));
      await t.app.command('scrollto 10 end 400');
      await new Promise((r) => setTimeout(r, 120));
      const midway = await scrollTop(t.page);
      await until('row 10 at the bottom', async () => Math.abs((await scrollTop(t.page)) - (11 * 80 - 400)) < 2, 3000);
      check(midway < 30 * 80 - 2 && midway > 11 * 80 - 400 + 2, `animated, midway at ${midway}`);
      await t.app.command('scrollto 20 center');
      await until('row 20 centred', async () => Math.abs((await scrollTop(t.page)) - (20 * 80 - 160)) < 2);
    } finally { await t.close(); }
  },

  async 'the app knows the layout the page reports, and a scroll moves only the list'() {
    const t = await open();
    try {
      await t.app.command('list');
      await until('the list', () => t.page.locator('[data-name="row-59"]').count());
      // The last "event geom NAME ..." line for an element, asked again until it matches.
      const geom = async (name, want) => {
        let line = '';
        await until(`${name} ${want}`, async () => {
          await t.app.command(`geom ${name}`);
          const lines = t.app.proc.output.split('\n').filter((l) => l.startsWith(`event geom ${name} `));
          line = lines[lines.length - 1] || '';
          return line.includes(want);
        }, 5000).catch((e) => { throw new Error(`${e.message}; last: ${line}`); });
      };
      await geom('row-5', 'known=1 y=400 h=80');
      await geom('probe-list', 'h=400 content=4800 scroll=0');

      await t.page.evaluate(() => window.parlivo.resetStats());
      await t.page.locator('[data-name="probe-list"]').evaluate((e) => { e.scrollTop = 1000; });
      await geom('probe-list', 'scroll=1000');
      const stats = await t.page.evaluate(() => window.parlivo.stats);
      check(stats.geomItems <= 2, `a scroll reports the list alone, not its ${stats.geomItems} rows`);
      await geom('row-5', 'y=400 h=80');

      // A row that grows moves the rows after it, and the list's content.
      await t.app.command('row-height 2 200');
      await geom('row-2', 'y=160 h=200');
      await geom('row-5', 'y=520 h=80');
      await geom('probe-list', 'content=4920');
    } finally { await t.close(); }
  },

  async 'a reversed list starts from its end'() {
    const t = await open();
    try {
      await t.app.command('list reversed');
      await until('the list', () => t.page.locator('[data-name="row-0"]').count());
      const [first, last] = await Promise.all(['row-0', 'row-59'].map((n) => t.page.locator(`[data-name="${n}"]`).boundingBox()));
      check(first.y > last.y, 'row 0 below row 59');
      check(await t.page.locator('[data-name="row-0"]').isVisible(), 'row 0 in view');
    } finally { await t.close(); }
  },

  async 'typing in a text field reaches the app'() {
    const t = await open();
    try {
      await t.app.command('field');
      const input = t.page.locator('[data-name="probe-field"] input');
      await until('the field', () => input.isVisible());
      check((await input.getAttribute('placeholder')) === 'type here', 'placeholder');
      await input.fill('你好 world');
      await until('the value', () => t.app.saw('event value 你好 world'));
    } finally { await t.close(); }
  },
});
