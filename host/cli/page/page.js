// The station's page: the state from /state, kept live by the events of
// /events (server-sent events), and charts of the burn history from
// /history, drawn here as SVG. Its words are in English, or in the
// station's language as /texts gives them (the catalog its terminal speaks
// from): tr() looks each up by its English text.
'use strict';

const token = new URLSearchParams(location.search).get('token') || '';
const SVG = 'http://www.w3.org/2000/svg';
const SYMBOLS = {
  empty: '○', waiting: '…', checking: '●', burning: '●', verifying: '●',
  done: '✔', failed: '✘', refused: '⊘', asks: '?',
};
const STATE_WORDS = {
  empty: 'empty', waiting: 'waiting', checking: 'checking', burning: 'burning', verifying: 'verifying',
  done: 'done', failed: 'failed', refused: 'refused', asks: 'asks',
};

let TEXTS = {};
let state = null;
let source = null;
let historyTimer = null;

function withToken(path) {
  if (!token) return path;
  return path + (path.indexOf('?') < 0 ? '?' : '&') + 'token=' + encodeURIComponent(token);
}

function $(id) { return document.getElementById(id); }

// `text` in the station's language, {0}, {1}, ... filled with the rest.
function tr(text, ...args) {
  const shown = Object.prototype.hasOwnProperty.call(TEXTS, text) ? TEXTS[text] : text;
  return shown.replace(/\{(\d+)\}/g, (all, n) => (n < args.length ? String(args[n]) : all));
}

// The words of the page's own HTML (marked data-tr) in the station's language.
async function loadTexts() {
  try {
    const r = await fetch('/texts', { cache: 'no-store' });
    if (!r.ok) return;
    const t = await r.json();
    TEXTS = t.texts || {};
    document.documentElement.lang = t.language || 'en';
  } catch (e) { return; /* English, then */ }
  document.querySelectorAll('[data-tr]').forEach((e) => { e.textContent = tr(e.textContent); });
  document.title = tr(document.title);
}

function notice(text) {
  const n = $('notice');
  n.hidden = !text;
  n.textContent = text || '';
}

function setLink(what) {
  const l = $('link');
  l.dataset.link = what;
  l.textContent = { connecting: tr('connecting'), live: tr('live'), lost: tr('station not reached'),
    ended: tr('station ended') }[what];
}

function megabytes(bytes) { return (bytes / 1e6).toFixed(1); }

function duration(seconds) {
  seconds = Math.max(0, Math.round(seconds));
  const h = Math.floor(seconds / 3600), m = Math.floor(seconds / 60) % 60, s = seconds % 60;
  const two = (v) => (v < 10 ? '0' : '') + v;
  return h > 0 ? h + ':' + two(m) + ':' + two(s) : m + ':' + two(s);
}

function el(tag, cls, parent) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (parent) parent.appendChild(e);
  return e;
}

function makeTile(slot) {
  const tile = el('section', 'tile');
  tile.dataset.slot = slot.slot;
  const top = el('div', 'top', tile);
  el('span', 'label', top);
  el('span', 'symbol', top);
  el('div', 'name', tile);
  el('div', 'state', tile);
  const bar = el('div', 'bar', tile);
  el('div', '', bar);
  el('div', 'figures', tile);
  el('div', 'reason', tile);
  el('div', 'line', tile);
  el('div', 'todo', tile);
  const button = el('button', 'confirm', tile);
  button.type = 'button';
  button.textContent = tr('Confirm');
  button.addEventListener('click', () => confirmSlot(slot.slot, button));
  return tile;
}

function renderTile(tile, slot) {
  const q = (c) => tile.querySelector('.' + c);
  if (slot.state === 'empty') q('line').textContent = '';
  tile.dataset.state = slot.state;
  q('label').textContent = slot.label;
  q('symbol').textContent = SYMBOLS[slot.state] || '';
  q('name').textContent = slot.name;
  q('name').title = slot.name;
  q('state').textContent = tr(STATE_WORDS[slot.state] || slot.state);
  const moving = slot.state === 'burning' || slot.state === 'verifying' || slot.state === 'checking';
  q('bar').hidden = !moving && slot.state !== 'done';
  const percent = slot.state === 'done' ? 100 : (slot.percent === null ? 0 : slot.percent);
  q('bar').firstChild.style.width = percent + '%';
  let figures = '';
  if (moving) {
    figures = (slot.percent === null ? '--' : slot.percent) + '%  ' + megabytes(slot.bytesDone) +
      (slot.bytesTotal ? '/' + megabytes(slot.bytesTotal) : '') + ' MB  ' +
      (slot.speed === null ? '--' : megabytes(slot.speed)) + ' MB/s  ' +
      tr('{0} left', slot.secondsLeft === null ? '--:--' : duration(slot.secondsLeft));
  }
  q('figures').textContent = figures;
  q('reason').textContent = slot.reason;
  q('todo').textContent = tr(slot.todo);
  q('confirm').hidden = slot.state !== 'asks';
}

function render() {
  if (!state) return;
  const f = state.firmware;
  $('firmware-name').textContent = f.name || '';
  $('firmware-sha').textContent = f.sha256 ? 'SHA-256 ' + f.sha256 : tr('SHA-256 not known');
  renderCounts(state.counts);
  const box = $('slots');
  const tiles = box.querySelectorAll('.tile');
  if (tiles.length !== state.slots.length) {
    box.textContent = '';
    for (const s of state.slots) box.appendChild(makeTile(s));
  }
  state.slots.forEach((s, i) => renderTile(box.children[i], s));
  if (!state.running) setLink('ended');
}

function renderCounts(c) {
  $('count-good').textContent = c.good;
  $('count-failed').textContent = c.failed;
  $('count-refused').textContent = c.refused;
  $('count-remaining-box').hidden = c.count === null;
  if (c.count !== null) {
    $('count-remaining').textContent = c.remaining;
    $('count-of').textContent = tr('of {0} to go', c.count);
  }
}

async function getJson(path) {
  const r = await fetch(withToken(path), { cache: 'no-store', headers: token ? { 'X-Varnel-Token': token } : {} });
  if (r.status === 403) {
    notice(token ? tr('The station refused this page\'s token.')
                 : tr('This station needs its token: open the page as /?token=TOKEN.'));
    throw new Error('refused');
  }
  if (!r.ok) throw new Error(path + ': ' + r.status);
  return r.json();
}

async function fetchState() {
  try {
    state = await getJson('/state');
    notice('');
    render();
  } catch (e) { /* the events' reconnection tries again */ }
}

async function confirmSlot(slot, button) {
  button.disabled = true;
  try {
    const headers = { 'X-Varnel-Confirm': '1' };
    if (token) headers['X-Varnel-Token'] = token;
    const r = await fetch(withToken('/slots/' + slot + '/confirm'), { method: 'POST', headers });
    if (!r.ok) notice(tr('Slot {0}: the station did not take the confirmation.', slot));
  } finally {
    button.disabled = false;
  }
}

function applySlot(ev) {
  if (!state || !state.slots[ev.slot - 1]) return fetchState();
  const s = state.slots[ev.slot - 1];
  for (const k of Object.keys(s)) if (k in ev) s[k] = ev[k];
  renderTile($('slots').children[ev.slot - 1], s);
}

function connect() {
  if (source) source.close();
  setLink('connecting');
  source = new EventSource(withToken('/events'));
  source.addEventListener('open', () => {
    setLink('live');
    // After a restart of the station everything may have changed.
    fetchState();
    fetchHistory();
  });
  source.addEventListener('state', (e) => { state = JSON.parse(e.data); render(); });
  source.addEventListener('start', () => { fetchState(); fetchHistory(); });
  source.addEventListener('slot', (e) => applySlot(JSON.parse(e.data)));
  source.addEventListener('progress', (e) => applySlot(JSON.parse(e.data)));
  // --verbose: the plug-in's latest line under its slot's state (not its
  // debug lines); a new card starts without one.
  source.addEventListener('line', (e) => {
    const ev = JSON.parse(e.data);
    const tile = $('slots').children[ev.slot - 1];
    if (tile && !ev.text.startsWith('debug: ')) tile.querySelector('.line').textContent = ev.text;
  });
  source.addEventListener('counts', (e) => {
    if (!state) return;
    state.counts = JSON.parse(e.data);
    renderCounts(state.counts);
    laterHistory();
  });
  source.addEventListener('end', (e) => {
    if (!state) return;
    const ev = JSON.parse(e.data);
    state.running = false;
    state.exitCode = ev.exitCode;
    setLink('ended');
    laterHistory();
  });
  source.addEventListener('error', () => {
    if (!state || state.running) setLink('lost');
    // A refused or broken answer ends EventSource's own retries: start anew.
    if (source.readyState === EventSource.CLOSED) setTimeout(connect, 1000);
  });
}

// ---- charts ----

function svgEl(tag, attrs, parent) {
  const e = document.createElementNS(SVG, tag);
  for (const k of Object.keys(attrs)) e.setAttribute(k, attrs[k]);
  if (parent) parent.appendChild(e);
  return e;
}

function svgText(svg, x, y, text, anchor) {
  const t = svgEl('text', { x, y, 'text-anchor': anchor || 'middle' }, svg);
  t.textContent = text;
  return t;
}

const W = 400, H = 200, L = 40, R = 10, T = 10, B = 30;

function frame(svg, maxLabel) {
  svg.textContent = '';
  svgEl('line', { x1: L, y1: H - B, x2: W - R, y2: H - B, class: 'axis' }, svg);
  svgEl('line', { x1: L, y1: T, x2: L, y2: H - B, class: 'axis' }, svg);
  svgText(svg, L - 4, T + 10, maxLabel, 'end');
  svgText(svg, L - 4, H - B, '0', 'end');
}

function empty(svg, text) {
  svg.textContent = '';
  svgText(svg, W / 2, H / 2, text);
}

function failuresChart(rows) {
  const svg = $('chart-failures');
  const per = new Map();
  for (const r of rows) {
    if (r.status === 'running') continue;
    const key = r.slot || '-';
    const v = per.get(key) || { ok: 0, bad: 0 };
    if (r.status === 'ok') v.ok++; else v.bad++;
    per.set(key, v);
  }
  if (per.size === 0) return empty(svg, tr('no burns yet'));
  const keys = [...per.keys()].sort((a, b) => (Number(a) || 0) - (Number(b) || 0));
  frame(svg, '100%');
  const slotW = (W - L - R) / keys.length;
  keys.forEach((k, i) => {
    const v = per.get(k), rate = v.bad / (v.ok + v.bad);
    const h = (H - T - B) * rate, x = L + i * slotW + slotW * 0.2;
    svgEl('rect', { x, y: H - B - h, width: slotW * 0.6, height: Math.max(h, 0.5), class: 'bar-bad' }, svg);
    svgText(svg, x + slotW * 0.3, H - B + 14, tr('slot {0}', k));
    svgText(svg, x + slotW * 0.3, Math.max(H - B - h - 4, T + 12), v.bad + '/' + (v.ok + v.bad));
  });
}

function speedChart(rows) {
  const svg = $('chart-speed');
  const points = rows.filter((r) => r.status === 'ok' && r.durationMs > 0 && r.bytesWritten)
    .map((r) => ({ t: Date.parse(r.startedAt), v: r.bytesWritten / r.durationMs / 1000 }));
  if (points.length === 0) return empty(svg, tr('no good burns yet'));
  const t0 = Math.min(...points.map((p) => p.t)), t1 = Math.max(...points.map((p) => p.t));
  const vmax = Math.max(...points.map((p) => p.v)) * 1.1;
  frame(svg, vmax.toFixed(1));
  for (const p of points) {
    const x = L + (t1 > t0 ? (p.t - t0) / (t1 - t0) : 0.5) * (W - L - R);
    const y = H - B - (p.v / vmax) * (H - T - B);
    svgEl('circle', { cx: x, cy: y, r: 3, class: 'point' }, svg);
  }
  const hm = (t) => new Date(t).toISOString().slice(11, 16);
  svgText(svg, L, H - B + 14, hm(t0), 'start');
  svgText(svg, W - R, H - B + 14, hm(t1) + ' UTC', 'end');
}

function hourlyChart(rows) {
  const svg = $('chart-hourly');
  const hours = new Map();
  for (const r of rows) {
    if (r.status !== 'ok' || !r.finishedAt) continue;
    const hour = Math.floor(Date.parse(r.finishedAt) / 3600000);
    hours.set(hour, (hours.get(hour) || 0) + 1);
  }
  if (hours.size === 0) return empty(svg, tr('no good burns yet'));
  const last = Math.max(...hours.keys());
  const first = Math.max(Math.min(...hours.keys()), last - 23);
  const n = last - first + 1, max = Math.max(...hours.values());
  frame(svg, String(max));
  const w = (W - L - R) / n;
  for (let h = first; h <= last; h++) {
    const c = hours.get(h) || 0, bh = (H - T - B) * c / max, x = L + (h - first) * w;
    svgEl('rect', { x: x + w * 0.1, y: H - B - bh, width: w * 0.8, height: bh, class: 'bar-good' }, svg);
    if (n <= 12 || (h - first) % 3 === 0) svgText(svg, x + w / 2, H - B + 14, new Date(h * 3600000).toISOString().slice(11, 13) + 'h');
  }
}

async function fetchHistory() {
  try {
    const h = await getJson('/history?scope=firmware');
    failuresChart(h.rows);
    speedChart(h.rows);
    hourlyChart(h.rows);
    $('history-scope').textContent = (h.scope === 'day' ? tr('Every burn of the last 24 hours') : tr('Every burn of this firmware')) +
      ' (' + h.rows.length + ')' + (h.error ? ': ' + h.error : '');
  } catch (e) { /* drawn again at the next result */ }
}

function laterHistory() {
  clearTimeout(historyTimer);
  historyTimer = setTimeout(fetchHistory, 500);
}

loadTexts().finally(connect);
