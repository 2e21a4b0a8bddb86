// The pure parts of the two pages' scripts, under Node's test runner.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');

const web = process.env.VANTOREL_SHELL_WEB || path.join(__dirname, '..', '..', 'web');
const genWeb = process.env.VANTOREL_SHELL_GEN_WEB;
const status = require(path.join(web, 'main.js'));
// setup.js is made from setup.js.in by the build; without the build a copy
// with the placeholders left in serves as well.
let setupPath = genWeb && path.join(genWeb, 'setup.js');
if (!setupPath || !fs.existsSync(setupPath)) {
  setupPath = path.join(require('node:os').tmpdir(), `setup-${process.pid}.js`);
  fs.copyFileSync(path.join(web, 'setup.js.in'), setupPath);
}
const setup = require(setupPath);

test('health answers become the status display', () => {
  const cases = [
    [{ stream: { duration_seconds: 3725.9 } }, { streamText: 'Live: 62m 5s' }],
    [{ stream: { duration_seconds: 59.99 } }, { streamText: 'Live: 0m 59s' }],
    [{ stream: { duration_seconds: null } }, { streamText: 'Live: 0m 0s' }],
    [{ stream: null }, { streamText: 'No active stream' }],
    [{}, { streamText: 'No active stream', clipText: '0 clips' }],
    [{ clips_count: 1 }, { clipText: '1 clips' }],
    [{ clips_count: null }, { clipText: '0 clips' }],
    [{ obs: { connected: true, recording: false, streaming: true } }, { obsText: 'OBS: connected | LIVE', obsConnected: true }],
    [{ obs: { connected: true, recording: true, streaming: true } }, { obsText: 'OBS: connected | REC | LIVE' }],
    [{ obs: { connected: false, recording: true } }, { obsText: 'OBS: disconnected', obsConnected: false }],
    [null, { streamText: 'No active stream', obsText: 'OBS: disconnected' }],
  ];
  for (const [health, expected] of cases) {
    const view = status.healthView(health);
    for (const [k, v] of Object.entries(expected)) assert.strictEqual(view[k], v, `${JSON.stringify(health)} ${k}`);
  }
});

test('platform states', () => {
  const view = status.healthView({ platforms: { twitch: 'connected', youtube: 'reconnecting', kick: null, tiktok: '' } });
  assert.deepStrictEqual(view.platforms, {
    twitch: 'connected', youtube: 'reconnecting', kick: 'disconnected', tiktok: 'disconnected',
  });
  const none = status.healthView({});
  assert.deepStrictEqual(Object.values(none.platforms), ['disconnected', 'disconnected', 'disconnected', 'disconnected']);
});

test('dashboard addresses', () => {
  assert.strictEqual(status.dashboardAddress('http://127.0.0.1:9421', 'a+b'), 'http://127.0.0.1:9421?token=a+b');
  assert.strictEqual(status.dashboardAddress('http://127.0.0.1:9421', null), 'http://127.0.0.1:9421');
  assert.strictEqual(setup.dashboardAddress('http://127.0.0.1:9421', 'a+b'), 'http://127.0.0.1:9421?token=a%2Bb');
  assert.strictEqual(setup.dashboardAddress('http://127.0.0.1:9421', null), 'http://127.0.0.1:9421');
});

test('pairing page and agent paths', () => {
  assert.strictEqual(setup.pairingPageUrl('https://r', 'kick'), 'https://r/pair?provider=kick');
  assert.strictEqual(setup.pairingPageUrl('https://r', 'a b'), 'https://r/pair?provider=a%20b');
  assert.strictEqual(setup.pairingPageUrl('https://r', null), 'https://r/pair');
  assert.strictEqual(setup.agentPath('http://127.0.0.1:9420/api/pair/status'), '/api/pair/status');
  assert.strictEqual(setup.agentPath('http://127.0.0.1:9420/api/x?a=1'), '/api/x?a=1');
  assert.strictEqual(setup.agentPath('/api/health'), '/api/health');
});

test('pairing status answers', () => {
  const cases = [
    [{ status: 'complete', recovery_code: 'X' }, { done: 'complete', text: 'Paired successfully!' }],
    [{ status: 'Complete' }, { done: 'complete', text: 'Paired successfully!' }],
    [{ status: 'expired' }, { done: 'failed', text: 'Code expired.' }],
    [{ status: 'Expired' }, { done: 'failed', text: 'Code expired.' }],
    [{ status: { error: 'Failed to save: disk full' } }, { done: 'failed', text: 'Failed to save: disk full' }],
    [{ status: { Error: 'boom' } }, { done: 'failed', text: 'boom' }],
    [{ status: { error: '' } }, null],
    [{ status: 'error', message: 'relay down' }, { done: 'failed', text: 'relay down' }],
    [{ status: 'Error' }, { done: 'failed', text: 'Pairing error.' }],
    [{ status: 'pending' }, null],
    [{ status: 'idle' }, null],
    [{}, null],
    [null, null],
  ];
  for (const [answer, expected] of cases) assert.deepStrictEqual(setup.pairingOutcome(answer), expected, JSON.stringify(answer));
});

test('the setup page never says the recovery code was sent anywhere', () => {
  const html = fs.readFileSync(path.join(web, 'setup.html'), 'utf8').toLowerCase();
  assert.ok(!html.includes('email'));
  assert.ok(!html.includes('sent to'));
});
