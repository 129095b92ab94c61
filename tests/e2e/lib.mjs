// Shared helpers of the browser tests: start a program of the build, open Chromium,
// wait for conditions with a time limit, write screenshots under the build folder.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

// Skip (exit 77) when the browser pieces are not installed.
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  console.log('playwright-core is not installed (run ./scripts/install-node); skipping');
  process.exit(77);
}
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
if (!fs.existsSync(chromiumPath)) {
  console.log(`${chromiumPath} is not installed; skipping`);
  process.exit(77);
}

export const buildDir = process.env.PARLIVO_BUILD_DIR || path.resolve('build');
export const shotDir = path.join(buildDir, 'e2e-screenshots');
fs.mkdirSync(shotDir, { recursive: true });

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
    s.on('error', reject);
  });
}

export function tempDir(name) { return fs.mkdtempSync(path.join(os.tmpdir(), `parlivo-${name}-`)); }

// Starts a program and waits until its output matches ready; resolves with the process
// and everything it printed so far (kept up to date in proc.output).
export async function startProgram(bin, args, ready, timeoutMs = 15000) {
  const proc = spawn(path.join(buildDir, 'bin', bin), args, { stdio: ['pipe', 'pipe', 'pipe'] });
  proc.output = '';
  const onData = (d) => { proc.output += d.toString(); };
  proc.stdout.on('data', onData);
  proc.stderr.on('data', onData);
  const exited = new Promise((resolve) => proc.on('exit', (code) => { proc.exitCode_ = code; resolve(code); }));
  proc.exited = exited;
  const start = Date.now();
  while (!ready.test(proc.output)) {
    if (proc.exitCode_ !== undefined) throw new Error(`${bin} exited early:\n${proc.output}`);
    if (Date.now() - start > timeoutMs) throw new Error(`${bin} did not get ready:\n${proc.output}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  return proc;
}

export async function stopProgram(proc) {
  if (!proc || proc.exitCode_ !== undefined) return;
  proc.kill('SIGTERM');
  const t = setTimeout(() => proc.kill('SIGKILL'), 5000);
  await proc.exited;
  clearTimeout(t);
}

// Starts parlivo (or parlivo-uitest) with a fresh profile on a free loopback port, with
// the scripted speech engine so that nothing leaves the machine. --verbose puts the log
// lines the tests read ("UI host listening", "connected from") on the terminal too.
export async function startApp(extraArgs = [], { bin = 'parlivo', port, profile } = {}) {
  port = port || await freePort();
  profile = profile || tempDir('profile');
  const proc = await startProgram(bin, ['--profile', profile, '--no-browser', '--ui-port', String(port),
    '--speaker', 'none', '--verbose', ...extraArgs], /UI host listening/);
  const app = { proc, port, profile, url: `http://127.0.0.1:${port}/` };
  // parlivo-uitest reads commands on stdin and answers "done NAME".
  app.command = async (line) => {
    const before = proc.output.length;
    proc.stdin.write(line + '\n');
    const name = line.split(' ')[0];
    await until(`answer to ${name}`, () => proc.output.slice(before).includes(`done ${name}`), 5000);
  };
  app.saw = (text) => proc.output.includes(text);
  app.count = (text) => proc.output.split(text).length - 1;
  return app;
}

export async function launchBrowser(options = {}) {
  const userDataDir = tempDir('chromium');
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    viewport: { width: 390, height: 845 },
    deviceScaleFactor: 2,
    hasTouch: true,
    ignoreHTTPSErrors: true,
    ...options,
  });
  return context;
}

export async function until(what, fn, timeoutMs = 10000) {
  const start = Date.now();
  for (;;) {
    let v;
    try { v = await fn(); } catch { v = false; }
    if (v) return v;
    if (Date.now() - start > timeoutMs) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export async function shot(page, name) {
  await page.screenshot({ path: path.join(shotDir, name + '.png') });
}

export function check(cond, message) { if (!cond) throw new Error(message); }

// Runs named async cases one after another; exits non-zero when one fails.
export async function run(cases) {
  let failed = 0;
  for (const [name, fn] of Object.entries(cases)) {
    const t0 = Date.now();
    try {
      await fn();
      console.log(`ok   ${name} (${Date.now() - t0} ms)`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${name}: ${e && e.stack || e}`);
    }
  }
  console.log(`${Object.keys(cases).length - failed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}
