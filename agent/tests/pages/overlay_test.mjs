// The chat overlay page in headless Chromium against a real agent HTTP
// server (the overlay harness), fed through the real event stream.
// Usage: node overlay_test.mjs <path of overlay_harness>
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { existsSync } from 'node:fs';
import readline from 'node:readline';
import assert from 'node:assert/strict';

const SKIP = 77;
const TOKEN = 'tok-ABC_123';
const CHROMIUM = '/usr/bin/chromium';

let playwright;
try {
  playwright = createRequire(import.meta.url)(process.env.VANTOREL_PLAYWRIGHT || 'playwright-core');
} catch {
  console.log('playwright-core is not installed (scripts/bootstrap installs it): skipped');
  process.exit(SKIP);
}
if (!existsSync(CHROMIUM)) {
  console.log('chromium is not installed: skipped');
  process.exit(SKIP);
}

class Harness {
  constructor(path) {
    this.proc = spawn(path, [], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, VANTOREL_LOG: 'warn' } });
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
      const t = setTimeout(() => reject(new Error('harness did not answer')), 10000);
      this.waiters.push((l) => { clearTimeout(t); resolve(l); });
    });
  }
  async command(cmd) { this.proc.stdin.write(cmd + '\n'); return this.next(); }
  publish(kind, data) { return this.command(`publish ${kind} ${JSON.stringify(data)}`); }
  async receivers() { return Number((await this.command('receivers')).split(' ')[1]); }
  async waitReceivers(n) {
    for (let i = 0; i < 200; ++i) {
      if ((await this.receivers()) === n) return;
      await sleep(25);
    }
    throw new Error(`event stream receivers never reached ${n}`);
  }
  stop() { this.proc.stdin.write('quit\n'); this.proc.kill(); }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `fn` in the page (real time on this side, so the page's fake clock does not matter).
async function waitFor(page, fn, arg, what) {
  for (let i = 0; i < 200; ++i) {
    if (await page.evaluate(fn, arg)) return;
    await sleep(25);
  }
  throw new Error('timed out waiting for ' + what);
}

function chatLine(fields) {
  return Object.assign({
    platform: 'twitch', timestamp: Date.now(), username: 'alice', display_name: 'Alice', message: 'hello',
    is_mod: false, is_sub: false, badges: null, emotes: null, color: null, message_id: null
  }, fields);
}

const LAYOUT = {
  'overlay.grid.chat.zone': 'BL', 'overlay.grid.events.zone': 'TR', 'grid.stats.zone': 'TL',
  'grid.supporters.zone': 'ML', 'overlay.grid.featured.anchor': 'BL'
};

async function main() {
  const harness = new Harness(process.argv[2]);
  const port = Number((await harness.next()).split(' ')[1]);
  const base = `http://127.0.0.1:${port}`;
  const browser = await playwright.chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
           '--disable-sync', '--no-first-run', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1']
  });
  const results = [];
  async function test(name, body, query = '&show_emotes=false') {
    const context = await browser.newContext({ locale: 'en-US' });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.clock.install();
    try {
      await page.goto(`${base}/overlay/chat?token=${TOKEN}${query}`);
      await harness.waitReceivers(1);
      await harness.publish('overlay-config', LAYOUT);
      await waitFor(page, () => document.getElementById('cell-chat').classList.contains('placed'), null, 'layout');
      await body(page);
      assert.deepEqual(errors, []);
      results.push([name, true]);
      console.log('ok -', name);
    } catch (e) {
      results.push([name, false]);
      console.log('not ok -', name, '\n', e.stack || e);
    } finally {
      await context.close();
      await harness.waitReceivers(0);
    }
  }

  await test('page document and served headers', async (page) => {
    assert.equal(await page.title(), 'Vantorel Overlay');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    const res = await fetch(`${base}/overlay/chat?token=${TOKEN}`);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8');
    assert.equal((await fetch(`${base}/overlay/chat`)).status, 401);
    // Widgets without a zone stay hidden.
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('cell-chat')).display), 'flex');
  });

  await test('renders a chat line from the event stream', async (page) => {
    await harness.publish('chat-batch', [chatLine({ message: 'hello world', color: '#ff0000', is_sub: true })]);
    await waitFor(page, () => document.querySelectorAll('#chat-lines .line').length === 1, null, 'chat line');
    const line = await page.evaluate(() => {
      const l = document.querySelector('#chat-lines .line');
      return { name: l.querySelector('.name').textContent, text: l.querySelector('.text').textContent,
               color: l.querySelector('.name').style.color, border: l.style.borderLeftColor,
               star: l.querySelector('.text-badge') && l.querySelector('.text-badge').title };
    });
    assert.deepEqual(line, { name: 'Alice', text: 'hello world', color: 'rgb(255, 0, 0)',
                             border: 'rgb(251, 191, 36)', star: 'Subscriber' });
  });

  await test('chat text, names, badges and colours never become markup', async (page) => {
    await page.evaluate(() => { window.__xss = 0; });
    await harness.publish('chat-batch', [
      chatLine({ username: 'mallory', display_name: '<b id="inj">Mal</b>', message: '<img src=x onerror="window.__xss=1">',
                 badges: '"><img src=y onerror="window.__xss=2">/1', color: 'red" onmouseover="window.__xss=3' }),
      chatLine({ platform: 'kick', username: 'k', message: '[emote:1:<svg onload=window.__xss=4>] hi' })
    ]);
    await harness.publish('event', { platform: 'twitch', timestamp_ms: 1, event_type: '<i id="inj2">sub</i>',
                                     username: 'u', display_name: '<img src=z onerror="window.__xss=5">',
                                     amount: 1, message: '<script>window.__xss=6</script>', sub_plan: 'Tier1' });
    await page.clock.runFor(500);
    await waitFor(page, () => document.querySelectorAll('#chat-lines .line').length === 2, null, 'both lines');
    const r = await page.evaluate(() => ({
      xss: window.__xss,
      injected: !!document.getElementById('inj') || !!document.getElementById('inj2'),
      imgs: [...document.querySelectorAll('img')].map((i) => i.getAttribute('src')).filter((s) => !s.startsWith('https:')),
      text: document.querySelector('#chat-lines .line .text').textContent,
      name: document.querySelector('#chat-lines .line .name').textContent,
      nameColor: document.querySelector('#chat-lines .line .name').style.color,
      card: document.querySelector('#w-events .card').textContent
    }));
    assert.equal(r.xss, 0);
    assert.equal(r.injected, false);
    assert.deepEqual(r.imgs, []);
    assert.equal(r.text, '<img src=x onerror="window.__xss=1">');
    assert.equal(r.name, '<b id="inj">Mal</b>');
    assert.equal(r.nameColor, 'rgb(224, 224, 224)');
    assert.ok(r.card.includes('<img src=z onerror="window.__xss=5">'));
    assert.ok(r.card.includes('<script>window.__xss=6</script>'));
  });

  await test('featured message shows at its anchor and hides 8 s after the latest', async (page) => {
    const feature = (msg) => fetch(`${base}/api/overlay/feature`, {
      method: 'POST', headers: { authorization: `Bearer ${TOKEN}`, 'content-type': 'application/json' },
      body: JSON.stringify(msg)
    });
    const shown = () => page.evaluate(() => document.getElementById('featured').classList.contains('shown'));
    assert.equal((await feature(chatLine({ display_name: 'Star', message: 'first <b>pick</b>' }))).status, 200);
    await waitFor(page, () => document.getElementById('featured').classList.contains('shown'), null, 'featured');
    const box = await page.evaluate(() => {
      const f = document.getElementById('featured');
      return { text: f.querySelector('.text').textContent, bottom: f.style.bottom, left: f.style.left,
               size: getComputedStyle(f.querySelector('.line')).fontSize };
    });
    assert.deepEqual(box, { text: 'first <b>pick</b>', bottom: '5%', left: '5%', size: '22px' });
    await page.clock.runFor(5000);
    await feature(chatLine({ message: 'second' }));
    await waitFor(page, () => document.querySelector('#featured .text').textContent === 'second', null, 'replace');
    await page.clock.runFor(5000);
    assert.equal(await shown(), true, 'the second message restarted the 8 s');
    await page.clock.runFor(3500);
    assert.equal(await shown(), false);
  });

  await test('hidden senders, commands and the combo counter', async (page) => {
    await harness.publish('chat-batch', [
      chatLine({ username: 'NightBot', display_name: 'Nightbot', message: 'I am a bot', badges: 'moderator/1' }),
      chatLine({ username: 'carol', message: '!uptime' }),
      chatLine({ username: 'bob', message: 'one' }),
      chatLine({ username: 'bob', message: 'two' }),
      chatLine({ username: 'Bob', message: 'three' })
    ]);
    for (let i = 0; i < 10; ++i) await page.clock.runFor(250);
    const r = await page.evaluate(() => [...document.querySelectorAll('#chat-lines .line .text')].map((t) => t.textContent));
    assert.deepEqual(r, ['one', 'two', 'threex3']);
  });

  await test('event cards, statistics and supporters', async (page) => {
    await harness.publish('event', { platform: 'twitch', timestamp_ms: 1, event_type: 'sub', username: 'dan',
                                     display_name: 'Dan', amount: 5, message: 'thanks', sub_plan: 'Tier1' });
    await harness.publish('event', { platform: 'kick', timestamp_ms: 2, event_type: 'raid', username: 'eve',
                                     display_name: '', amount: 1, message: null, sub_plan: 'Prime' });
    await harness.publish('stream-stats', {
      twitch: { viewers: 1234, followers: 1, is_live: true, peak_viewers: 1234, message_count: 3, likes: 0,
                top_supporters: [{ username: 'dan', display_name: 'Dan', action_count: 7 }] },
      youtube: { viewers: 0, followers: 0, is_live: false, peak_viewers: 0, message_count: 0, likes: 0 },
      kick: { viewers: 9, followers: 0, is_live: false, peak_viewers: 9, message_count: 0, likes: 0,
              top_supporters: [{ username: 'eve', display_name: 'Eve', action_count: 2 }] },
      tiktok: { viewers: 0, followers: 0, is_live: false, peak_viewers: 0, message_count: 0, likes: 0 }
    });
    await waitFor(page, () => document.querySelectorAll('#w-events .card').length === 2 &&
                              document.querySelectorAll('#w-stats .stat').length === 1, null, 'cards and stats');
    const r = await page.evaluate(() => ({
      details: [...document.querySelectorAll('#w-events .card .detail')].map((d) => d.textContent),
      names: [...document.querySelectorAll('#w-events .card .name')].map((d) => d.textContent),
      stat: document.querySelector('#w-stats .stat').textContent,
      supporters: [...document.querySelectorAll('#w-supporters .sup-row')].map((d) => d.textContent)
    }));
    assert.deepEqual(r.details, ['Subscribed x5 (Tier1) - thanks', 'Raided']);
    assert.deepEqual(r.names, ['Dan', 'eve']);
    assert.equal(r.stat, '1,234TWITCH');
    assert.deepEqual(r.supporters, ['Dan7']);
    // Cards leave after the default 8 s.
    await page.clock.runFor(9000);
    await waitFor(page, () => document.querySelectorAll('#w-events .card').length === 0, null, 'cards gone');
  });

  await test('emotes and badges', async (page) => {
    await harness.publish('chat-batch', [
      chatLine({ message: 'Kappa hello', emotes: '25:0-4' }),
      chatLine({ platform: 'kick', username: 'k', message: 'hi [emote:123:wave] there' }),
      chatLine({ platform: 'youtube', username: 'y', message: 'x', badges: 'member/1, owner/1,unknown/3' })
    ]);
    for (let i = 0; i < 6; ++i) await page.clock.runFor(250);
    await waitFor(page, () => document.querySelectorAll('#chat-lines .line').length === 3, null, 'three lines');
    const r = await page.evaluate(() => [...document.querySelectorAll('#chat-lines .line')].map((l) => ({
      parts: [...l.querySelector('.text').childNodes].map((n) => n.nodeType === 3 ? n.textContent
        : `${n.title}@${n.getAttribute('src')}`),
      badges: [...l.querySelectorAll('.badges img')].map((b) => b.title + ':' + b.getAttribute('src').slice(0, 19))
    })));
    assert.deepEqual(r[0].parts, ['Kappa@https://static-cdn.jtvnw.net/emoticons/v2/25/default/dark/1.0', ' hello']);
    assert.deepEqual(r[1].parts, ['hi ', 'wave@https://files.kick.com/emotes/123/fullsize', ' there']);
    assert.deepEqual(r[2].badges, ['member:data:image/svg+xml,', 'owner:data:image/svg+xml,']);
  }, '&show_emotes=true');

  await test('zones, spans and styles from overlay settings', async (page) => {
    await harness.publish('overlay-config', { 'overlay.grid.chat.zone': 'TL', 'grid.chat.span': '2v',
                                              'widget.chat.border': 'true', 'widget.chat.borderColor': '#00ff00',
                                              'widget.chat.bg': '#102030', 'widget.chat.bgOpacity': 0.5 });
    await waitFor(page, () => document.getElementById('cell-chat').style.gridRow === '1 / 3', null, 'span');
    const r = await page.evaluate(() => {
      const c = document.getElementById('cell-chat'), w = document.getElementById('w-chat');
      return { col: c.style.gridColumn, align: c.style.alignItems, border: w.style.border, bg: w.style.background };
    });
    assert.deepEqual(r, { col: '1 / 2', align: 'flex-start', border: '1px solid rgb(0, 255, 0)',
                          bg: 'rgba(16, 32, 48, 0.5)' });
    await harness.publish('overlay-config', { 'grid.chat.zone': '' });
    await waitFor(page, () => !document.getElementById('cell-chat').classList.contains('placed'), null, 'hidden');
  });

  await test('reconnects after the server restarts', async (page) => {
    await harness.publish('chat-batch', [chatLine({ message: 'before restart' })]);
    await waitFor(page, () => document.querySelectorAll('#chat-lines .line').length === 1, null, 'line');
    const listening = await harness.command('restart');
    assert.match(listening, /^LISTENING /);
    await sleep(300);  // the page sees its stream end
    await page.clock.runFor(3100);
    await harness.waitReceivers(1);
    await harness.publish('chat-batch', [chatLine({ message: 'after restart' })]);
    await page.clock.runFor(300);
    await waitFor(page, () => document.querySelectorAll('#chat-lines .line').length === 2, null, 'second line');
  });

  await browser.close();
  harness.stop();
  const failed = results.filter((r) => !r[1]).length;
  console.log(`${results.length - failed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main().catch((e) => { console.error(e); process.exit(1); });
