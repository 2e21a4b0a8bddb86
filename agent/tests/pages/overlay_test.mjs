// The chat overlay page in headless Chromium against a real agent HTTP
// server (the overlay harness), fed through the real event stream.
// Chromium is driven over its DevTools pipe (chromium.mjs).
// Usage: node overlay_test.mjs <path of overlay_harness>
import { existsSync } from 'node:fs';
import assert from 'node:assert/strict';
import { Browser, CHROMIUM, Harness, SKIP, waitFor } from './chromium.mjs';

const TOKEN = 'tok-ABC_123';

if (!existsSync(CHROMIUM)) {
  console.log('chromium is not installed: skipped');
  process.exit(SKIP);
}

// A fake clock for the page, installed before any of its scripts run: timers
// and Date only move when the test calls runFor, so nothing in the page
// depends on how fast this machine runs.
const FAKE_CLOCK = `(() => {
  const RealDate = Date;
  let now = RealDate.now(), seq = 0;
  const timers = new Map();
  function add(fn, ms, args, repeat) {
    const id = ++seq, delay = Math.max(0, Number(ms) || 0);
    timers.set(id, { id, fn, args, at: now + delay, every: repeat ? Math.max(1, delay) : 0 });
    return id;
  }
  window.setTimeout = (fn, ms, ...args) => add(fn, ms, args, false);
  window.setInterval = (fn, ms, ...args) => add(fn, ms, args, true);
  window.clearTimeout = window.clearInterval = (id) => { timers.delete(id); };
  function FakeDate(...a) {
    if (!new.target) return new RealDate(now).toString();
    return a.length ? new RealDate(...a) : new RealDate(now);
  }
  FakeDate.prototype = RealDate.prototype;
  FakeDate.now = () => now;
  FakeDate.parse = RealDate.parse;
  FakeDate.UTC = RealDate.UTC;
  window.Date = FakeDate;
  // Fires every timer due within ms, in order, each at its own time.
  window.__clock = { runFor(ms) {
    const end = now + ms;
    for (;;) {
      let next = null;
      for (const t of timers.values())
        if (t.at <= end && (!next || t.at < next.at || (t.at === next.at && t.id < next.id))) next = t;
      if (!next) break;
      now = Math.max(now, next.at);
      if (next.every) next.at += next.every; else timers.delete(next.id);
      try { if (typeof next.fn === 'function') next.fn(...next.args); } catch (e) { reportError(e); }
    }
    now = end;
  } };
})();`;


// The same, moving the page's clock on between polls: for lines the page
// draws one by one from its queue.
function drained(page, fn, arg, what) {
  return waitFor(page, fn, arg, what, () => page.clock.runFor(250));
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

let browser = null;

async function main() {
  const harness = new Harness(process.argv[2]);
  const port = Number((await harness.next()).split(' ')[1]);
  const base = `http://127.0.0.1:${port}`;
  browser = new Browser();
  const results = [];
  async function test(name, body, query = '&show_emotes=false') {
    let page = null;
    try {
      page = await browser.newPage(FAKE_CLOCK);
      await page.goto(`${base}/overlay/chat?token=${TOKEN}${query}`);
      await harness.waitReceivers(1);
      await harness.publish('overlay-config', LAYOUT);
      await waitFor(page, () => document.getElementById('cell-chat').classList.contains('placed'), null, 'layout');
      await body(page);
      assert.deepEqual(page.errors, []);
      results.push([name, true]);
      console.log('ok -', name);
    } catch (e) {
      results.push([name, false]);
      console.log('not ok -', name, '\n', e.stack || e);
    } finally {
      if (page) await page.close().catch(() => {});
      await harness.waitReceivers(0).catch((e) => console.log(String(e)));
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
    // The card comes after the lines on the stream; then the queue gets the time to draw the second line.
    await waitFor(page, () => document.querySelectorAll('#w-events .card').length === 1, null, 'the card');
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
    await drained(page, () => document.querySelectorAll('#chat-lines .line').length === 3, null, 'three lines');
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
    await drained(page, () => document.querySelectorAll('#chat-lines .line').length === 3, null, 'three lines');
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
    // The page sees its stream end and tries again 3 s later (on its clock), as often as it takes.
    await harness.waitReceivers(0);
    await harness.waitReceivers(1, () => page.clock.runFor(500));
    await harness.publish('chat-batch', [chatLine({ message: 'after restart' })]);
    await waitFor(page, () => document.querySelectorAll('#chat-lines .line').length === 2, null, 'second line');
  });

  await browser.close();
  harness.stop();
  const failed = results.filter((r) => !r[1]).length;
  console.log(`${results.length - failed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  if (browser) try { process.kill(-browser.proc.pid, 'SIGKILL'); } catch { /* gone */ }
  process.exit(1);
});
