// The OAuth callback pages in headless Chromium against a real agent HTTP
// server (the page harness): a page opened as a popup from an opener window
// posts exactly its message to the opener and closes itself, whatever the
// platform text, the account name or the error holds, and runs no script
// but its own; opened without an opener it shows its text.
// This script also plays the platform (X's token and users/me endpoints)
// and serves the opener page, on a port of its own.
// Usage: node oauth_callback_test.mjs <path of overlay_harness>
import { existsSync } from 'node:fs';
import http from 'node:http';
import assert from 'node:assert/strict';
import { Browser, CHROMIUM, Harness, SKIP, sleep, waitFor } from './chromium.mjs';

const TOKEN = 'tok-ABC_123';

if (!existsSync(CHROMIUM)) {
  console.log('chromium is not installed: skipped');
  process.exit(SKIP);
}

// Texts that would end the script, the string or the element if they were
// written into the page as they are.
const INJECT = `</script><script>opener.postMessage('injected','*')</script>`;
const TRICKY = [
  INJECT,
  `it's "quoted" \\ back\\slash\nnew line\r\ttab`,
  `line\u2028separators\u2029here`,
  `<!-- <script> --> <b>bold</b> &amp; &lt;`,
  `\\u003c/script> ünïcödé 🎉 ${INJECT}`,
];

// The platform: X's token endpoint and users/me, and the opener page.
let username = 'nobody';
const platformRequests = [];
const platform = http.createServer((req, res) => {
  const path = req.url.split('?')[0];
  platformRequests.push(`${req.method} ${path}`);
  const json = (body) => { res.writeHead(200, { 'content-type': 'application/json' }); res.end(JSON.stringify(body)); };
  req.resume();
  if (req.method === 'POST' && path === '/2/oauth2/token') return json({ access_token: 'at-page-1' });
  if (req.method === 'GET' && path === '/2/users/me') return json({ data: { id: '9', username } });
  if (req.method === 'GET' && path === '/opener') {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    return res.end(`<!DOCTYPE html><title>opener</title><script>
      window.__msgs = [];
      addEventListener('message', (e) => window.__msgs.push(e.data));
    </script>`);
  }
  res.writeHead(404);
  res.end();
});

let browser = null;

async function main() {
  await new Promise((r) => platform.listen(0, '127.0.0.1', r));
  const platformUrl = `http://127.0.0.1:${platform.address().port}`;
  const harness = new Harness(process.argv[2], {
    VANTOREL_ENDPOINT_X_API: platformUrl, VANTOREL_ENDPOINT_X_WEB: platformUrl,
    X_CLIENT_ID: 'page-client', X_CLIENT_SECRET: 'page-secret'
  });
  const port = Number((await harness.next()).split(' ')[1]);
  const base = `http://127.0.0.1:${port}`;
  browser = new Browser();
  const results = [];
  async function test(name, body) {
    let page = null;
    try {
      page = await browser.newPage();
      await body(page);
      assert.deepEqual(page.errors, []);
      results.push([name, true]);
      console.log('ok -', name);
    } catch (e) {
      results.push([name, false]);
      console.log('not ok -', name, '\n', e.stack || e);
    } finally {
      if (page) await page.close().catch(() => {});
    }
  }

  // A fresh login's state, as the dashboard starts it.
  async function startLogin() {
    const r = await fetch(`${base}/api/social-accounts/connect/twitter`, {
      method: 'POST', headers: { authorization: `Bearer ${TOKEN}` }
    });
    assert.equal(r.status, 200);
    return new URL((await r.json()).auth_url).searchParams.get('state');
  }

  // Opens `url` as a popup of the opener page and gives what the opener
  // received once the popup has closed itself.
  async function popupMessages(page, url) {
    await page.evaluate(() => { window.__msgs.length = 0; window.__popup = null; });
    const r = await page.send('Runtime.evaluate', {
      expression: `window.__popup = window.open(${JSON.stringify(url)}, 'login'); !!window.__popup`,
      userGesture: true, returnByValue: true
    });
    assert.equal(r.result.value, true, 'the popup opened');
    await waitFor(page, () => window.__popup.closed && window.__msgs.length > 0, null, 'message and close');
    await sleep(300);  // a second message, if any, has had its time to arrive
    return page.evaluate(() => window.__msgs);
  }

  async function openOpener(page) {
    await page.goto(`${platformUrl}/opener`);
  }

  await test('the success page posts the account name to its opener', async (page) => {
    await openOpener(page);
    for (const name of TRICKY) {
      username = name;
      const state = await startLogin();
      const msgs = await popupMessages(page, `${base}/api/social-accounts/callback/twitter?code=c-1&state=${state}`);
      assert.deepEqual(msgs, [{ type: 'oauth_complete', platform: 'twitter', username: name }], JSON.stringify(name));
    }
    assert.ok(platformRequests.filter((p) => p === 'GET /2/users/me').length >= TRICKY.length);
    const list = await (await fetch(`${base}/api/social-accounts`, { headers: { authorization: `Bearer ${TOKEN}` } }))
      .json();
    assert.deepEqual(list.map((a) => [a.platform, a.username]), [['twitter', TRICKY[TRICKY.length - 1]]]);
  });

  await test('the error page posts the platform text and the message', async (page) => {
    await openOpener(page);
    for (const text of TRICKY) {
      // As the platform text of the path: an unsupported platform.
      const path = `${base}/api/social-accounts/callback/${encodeURIComponent(text)}?code=c&state=s`;
      assert.deepEqual(await popupMessages(page, path),
                       [{ type: 'oauth_error', platform: text, error: `unsupported platform: ${text}` }]);
      // As the error the platform sends back.
      const sent = `${base}/api/social-accounts/callback/twitter?error=${encodeURIComponent(text)}`;
      assert.deepEqual(await popupMessages(page, sent),
                       [{ type: 'oauth_error', platform: 'twitter', error: `OAuth error: ${text}` }]);
    }
    // A login of one platform does not end on another's path.
    const state = await startLogin();
    assert.deepEqual(await popupMessages(page, `${base}/api/social-accounts/callback/youtube?code=c&state=${state}`),
                     [{ type: 'oauth_error', platform: 'youtube', error: 'OAuth state was issued for another platform' }]);
  });

  await test('without an opener the error page shows its message', async (page) => {
    for (const text of TRICKY) {
      const url = `${base}/api/social-accounts/callback/twitter?error=${encodeURIComponent(text)}`;
      const res = await fetch(url);
      assert.equal(res.status, 400);
      assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8');
      await page.goto('about:blank');
      await page.send('Page.navigate', { url });
      await waitFor(page, () => document.readyState === 'complete' && document.title === 'Error', null, 'error page');
      const shown = await page.evaluate(() => ({
        text: document.querySelector('p').textContent,
        paragraphs: document.querySelectorAll('p').length,
        scripts: document.querySelectorAll('script').length,
        bold: document.querySelectorAll('b').length,
        lang: document.documentElement.lang
      }));
      // HTML text reads a carriage return as a line feed.
      const want = `Connection failed: OAuth error: ${text}`.replace(/\r\n?/g, '\n');
      assert.deepEqual(shown, { text: want, paragraphs: 1, scripts: 1, bold: 0, lang: 'en' });
    }
  });

  await test('the success page without an opener', async (page) => {
    username = 'plain name';
    const state = await startLogin();
    await page.send('Page.navigate', { url: `${base}/api/social-accounts/callback/twitter?code=c-2&state=${state}` });
    await waitFor(page, () => document.readyState === 'complete' && document.title === 'Connected', null, 'page');
    assert.equal(await page.evaluate(() => document.querySelector('p').textContent),
                 'Connected successfully! You can close this window.');
  });

  await browser.close();
  harness.stop();
  platform.close();
  const failed = results.filter((r) => !r[1]).length;
  console.log(`${results.length - failed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  if (browser) try { process.kill(-browser.proc.pid, 'SIGKILL'); } catch { /* gone */ }
  process.exit(1);
});
