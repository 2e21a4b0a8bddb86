// Headless Chromium for the page tests, driven over its DevTools pipe
// (--remote-debugging-pipe) with nothing but Node.js, so the tests run on the
// distribution's own node and chromium, whatever their versions; and the
// harness process that serves the agent's pages.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import readline from 'node:readline';

export const SKIP = 77;
export const CHROMIUM = process.env.VANTOREL_CHROMIUM || '/usr/bin/chromium';
export const LIMIT_MS = 20000;  // hang guard for every wait below

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function withLimit(promise, what) {
  let t;
  const guard = new Promise((_, reject) => { t = setTimeout(() => reject(new Error('timed out: ' + what)), LIMIT_MS); });
  return Promise.race([promise, guard]).finally(() => clearTimeout(t));
}

// Chromium's DevTools protocol over the pipe: JSON messages ended by a NUL
// byte, written to its fd 3 and read from its fd 4.
export class Browser {
  constructor() {
    this.profile = mkdtempSync(join(tmpdir(), 'vantorel-pages-'));
    this.proc = spawn(CHROMIUM, [
      '--headless', '--remote-debugging-pipe', `--user-data-dir=${this.profile}`, '--no-sandbox', '--disable-gpu',
      '--disable-dev-shm-usage', '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-extensions', '--no-first-run', '--no-default-browser-check', '--mute-audio', '--lang=en-US',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1', 'about:blank'
    ], { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'], detached: true });
    this.stderr = '';
    this.proc.stderr.on('data', (d) => { this.stderr = (this.stderr + d).slice(-4000); });
    this.nextId = 0;
    this.pending = new Map();
    this.listeners = [];
    this.exited = new Promise((resolve) => this.proc.on('exit', resolve));
    this.exited.then(() => {
      for (const p of this.pending.values()) p.reject(new Error('chromium exited:\n' + this.stderr));
      this.pending.clear();
    });
    let buffered = '';
    this.proc.stdio[4].on('data', (chunk) => {
      const parts = (buffered + chunk.toString('utf8')).split('\0');
      buffered = parts.pop();
      for (const part of parts) this.dispatch(JSON.parse(part));
    });
  }
  dispatch(msg) {
    if (msg.id !== undefined) {
      const p = this.pending.get(msg.id);
      if (!p) return;
      this.pending.delete(msg.id);
      if (msg.error) p.reject(new Error(`${p.method}: ${msg.error.message}`)); else p.resolve(msg.result);
    } else {
      for (const l of this.listeners) l(msg);
    }
  }
  send(method, params = {}, sessionId = undefined) {
    const id = ++this.nextId;
    const msg = { id, method, params };
    if (sessionId) msg.sessionId = sessionId;
    return withLimit(new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.proc.stdio[3].write(JSON.stringify(msg) + '\0');
    }), method);
  }
  // A fresh browser context (its own cookies and storage) with one page in
  // it; `initScript` runs in every document before the page's own scripts.
  async newPage(initScript = null) {
    const { browserContextId } = await this.send('Target.createBrowserContext', { disposeOnDetach: true });
    const { targetId } = await this.send('Target.createTarget', { url: 'about:blank', browserContextId });
    const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
    const page = new Page(this, sessionId, browserContextId);
    this.listeners.push((m) => {
      if (m.sessionId === sessionId && m.method === 'Runtime.exceptionThrown') {
        const d = m.params.exceptionDetails;
        page.errors.push((d.exception && d.exception.description) || d.text);
      }
    });
    await page.send('Runtime.enable');
    await page.send('Page.enable');
    await page.send('Emulation.setLocaleOverride', { locale: 'en-US' });
    if (initScript) await page.send('Page.addScriptToEvaluateOnNewDocument', { source: initScript });
    return page;
  }
  async close() {
    try { await this.send('Browser.close'); } catch { /* it may be gone already */ }
    await Promise.race([this.exited, sleep(5000)]);
    try { process.kill(-this.proc.pid, 'SIGKILL'); } catch { /* exited with all its children */ }
    rmSync(this.profile, { recursive: true, force: true });
  }
}

export class Page {
  constructor(browser, sessionId, contextId) {
    this.browser = browser;
    this.sessionId = sessionId;
    this.contextId = contextId;
    this.errors = [];
    this.clock = { runFor: (ms) => this.evaluate((n) => window.__clock.runFor(n), ms) };
  }
  send(method, params) { return this.browser.send(method, params, this.sessionId); }
  // Runs fn(arg) in the page and returns its (JSON) result.
  async evaluate(fn, arg) {
    const r = await this.send('Runtime.evaluate', {
      expression: `(${fn})(${arg === undefined ? '' : JSON.stringify(arg)})`, returnByValue: true, awaitPromise: true
    });
    if (r.exceptionDetails) {
      const d = r.exceptionDetails;
      throw new Error('in the page: ' + ((d.exception && d.exception.description) || d.text));
    }
    return r.result.value;
  }
  async goto(url) {
    await this.send('Page.navigate', { url });
    await waitFor(this, (u) => location.href === u && document.readyState === 'complete', url, 'page load');
  }
  title() { return this.evaluate(() => document.title); }
  async close() {
    await this.browser.send('Target.disposeBrowserContext', { browserContextId: this.contextId });
  }
}

export class Harness {
  // `env`: variables added to the harness's environment.
  constructor(path, env = {}) {
    this.proc = spawn(path, [], {
      stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, VANTOREL_LOG: 'warn', ...env }
    });
    this.lines = [];
    this.waiters = [];
    readline.createInterface({ input: this.proc.stdout }).on('line', (l) => {
      const w = this.waiters.shift();
      if (w) w(l); else this.lines.push(l);
    });
  }
  next() {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error('harness did not answer')), LIMIT_MS);
      this.waiters.push((l) => { clearTimeout(t); resolve(l); });
    });
  }
  async command(cmd) { this.proc.stdin.write(cmd + '\n'); return this.next(); }
  publish(kind, data) { return this.command(`publish ${kind} ${JSON.stringify(data)}`); }
  async receivers() { return Number((await this.command('receivers')).split(' ')[1]); }
  async waitReceivers(n, step = async () => {}) {
    for (const end = Date.now() + LIMIT_MS; Date.now() < end;) {
      if ((await this.receivers()) === n) return;
      await step();
      await sleep(25);
    }
    throw new Error(`event stream receivers never reached ${n}`);
  }
  stop() { this.proc.stdin.write('quit\n'); this.proc.kill(); }
}

// Polls `fn` in the page in real time; the page's clock stands still meanwhile.
export async function waitFor(page, fn, arg, what, step = async () => {}) {
  for (const end = Date.now() + LIMIT_MS; Date.now() < end;) {
    if (await page.evaluate(fn, arg)) return;
    await step();
    await sleep(25);
  }
  throw new Error('timed out waiting for ' + what);
}
