// The status window's page: the agent's health every 4 s.
'use strict';

const POLL_INTERVAL = 4000;
const PLATFORMS = ['twitch', 'youtube', 'kick', 'tiktok'];
let AGENT_URL = 'http://127.0.0.1:9420';
let API_TOKEN = null;

function api() {
  return window.__VANTOREL__;
}

function errorText(e) {
  return e && e.message !== undefined ? e.message : String(e);
}

// What a health answer shows (pure: the display is applied from this).
function healthView(health) {
  const platforms = {};
  for (const p of PLATFORMS) {
    const value = health && health.platforms ? health.platforms[p] : null;
    platforms[p] = value === undefined || value === null || value === '' ? 'disconnected' : String(value);
  }
  let streamText = 'No active stream';
  if (health && health.stream !== undefined && health.stream !== null) {
    const d = Number(health.stream.duration_seconds) || 0;
    streamText = `Live: ${Math.floor(d / 60)}m ${Math.floor(d % 60)}s`;
  }
  const clips = health && health.clips_count !== undefined && health.clips_count !== null ? health.clips_count : 0;
  const obs = health && health.obs;
  const obsConnected = !!(obs && obs.connected === true);
  let obsText = 'OBS: disconnected';
  if (obsConnected) {
    const parts = ['OBS: connected'];
    if (obs.recording === true) parts.push('REC');
    if (obs.streaming === true) parts.push('LIVE');
    obsText = parts.join(' | ');
  }
  return { platforms, streamText, clipText: `${clips} clips`, obsConnected, obsText };
}

// "http://127.0.0.1:<port>?token=<token>", or the bare address.
function dashboardAddress(agentUrl, token) {
  return token ? `${agentUrl}?token=${token}` : agentUrl;
}

function $(id) {
  return document.getElementById(id);
}

function showRunning(view) {
  $('status-dot').className = 'running';
  $('status-text').textContent = 'Agent running';
  $('restart-btn').hidden = true;
  for (const p of PLATFORMS) $(`p-${p}`).querySelector('.dot').className = `dot ${view.platforms[p]}`;
  $('stream-info').textContent = view.streamText;
  $('clip-count').textContent = view.clipText;
  $('obs-dot').className = view.obsConnected ? 'dot connected' : 'dot';
  $('obs-text').textContent = view.obsText;
}

function showStopped() {
  $('status-dot').className = 'stopped';
  $('status-text').textContent = 'Agent stopped';
  $('restart-btn').hidden = false;
  $('restart-btn').style.display = 'inline-block';
  for (const p of PLATFORMS) $(`p-${p}`).querySelector('.dot').className = 'dot disconnected';
  $('stream-info').textContent = '\u2014';
  $('clip-count').textContent = '\u2014';
  $('obs-dot').className = 'dot';
  $('obs-text').textContent = 'OBS: \u2014';
}

function agentFetch(path) {
  return api().invoke('agent_fetch', { path, method: 'GET', body: null });
}

async function pollHealth() {
  try {
    const text = await agentFetch('/api/health');
    const view = healthView(JSON.parse(text));
    showRunning(view);
    $('restart-btn').style.display = '';
  } catch (e) {
    showStopped();
  }
}

async function learnAgent() {
  try {
    const port = await api().invoke('get_agent_port');
    AGENT_URL = `http://127.0.0.1:${port}`;
    const token = await api().invoke('get_api_token');
    if (typeof token === 'string' && token !== '') API_TOKEN = token;
  } catch (e) {
    console.error('failed to get agent port:', errorText(e));
  }
}

async function restartAgent() {
  const btn = $('restart-btn');
  btn.disabled = true;
  btn.textContent = 'Restarting...';
  try {
    await api().invoke('restart_agent');
    const port = await api().invoke('get_agent_port');
    AGENT_URL = `http://127.0.0.1:${port}`;
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const token = await api().invoke('get_api_token');
    if (typeof token === 'string' && token !== '') API_TOKEN = token;
    pollHealth();
  } catch (e) {
    console.error('restart failed:', errorText(e));
  }
  btn.disabled = false;
  btn.textContent = 'Restart';
}

function start() {
  $('open-dashboard').addEventListener('click', () => {
    api().invoke('open_url', { url: dashboardAddress(AGENT_URL, API_TOKEN) }).catch(() => {});
  });
  $('restart-btn').addEventListener('click', restartAgent);
  document.body.dataset.ready = '1';
  learnAgent().then(() => {
    pollHealth();
    setInterval(pollHealth, POLL_INTERVAL);
  });
}

if (typeof module !== 'undefined' && module.exports) {
  module.exports = { healthView, dashboardAddress };
} else if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start);
} else {
  start();
}
