// Opens the page of a station on card image file slots in headless
// Chromium while cards are put in and pulled: each tile's state and the
// counts follow the station's own lines within a second, and after a
// restart of the station the page reconnects and follows the new one.
// A screenshot at 1280x800 is kept. Under a Chinese locale the page speaks
// the station's Chinese.
'use strict';
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

const [cli, screenshot] = process.argv.slice(2);
const FOLLOW_MS = 1000;  // the page shows a change within this of the station
const WAIT_MS = 20000;   // for a burn or a start that must come
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'varnel-page-'));
const firmware = path.join(dir, 'sample.tar');
const db = path.join(dir, 'history.sqlite3');
const slots = [1, 2].map((n) => path.join(dir, 'slot' + n + '.img'));
const CARD_BYTES = 64 * 1024 * 1024;

let failures = 0;
function check(ok, what) {
  if (!ok) {
    failures++;
    console.error('FAIL: ' + what);
  } else {
    console.log('ok: ' + what);
  }
}

// A station started with its lines collected; waitLine(text) resolves when a
// line holding `text` came after the given mark.
function startStation(serve, locale) {
  const env = { ...process.env, VARNEL_STATION_POLL_MS: '50' };
  if (locale) Object.assign(env, { LC_ALL: '', LC_CTYPE: '', LANG: locale });
  const child = spawn(cli, ['station', '--image', firmware, '--mode', '2', '--slots', slots.join(','),
    '--db', db, '--serve', serve, '--yes'], { env });
  const station = { child, lines: [], waiters: [], ended: false };
  let rest = '';
  const take = (chunk) => {
    rest += chunk.toString();
    let at;
    while ((at = rest.indexOf('\n')) >= 0) {
      const line = rest.slice(0, at);
      rest = rest.slice(at + 1);
      station.lines.push(line);
      for (const w of station.waiters.slice()) {
        if (line.includes(w.text)) {
          station.waiters.splice(station.waiters.indexOf(w), 1);
          w.resolve(line);
        }
      }
    }
  };
  child.stdout.on('data', take);
  child.stderr.on('data', take);
  station.exited = new Promise((resolve) => child.on('exit', (code) => { station.ended = true; resolve(code); }));
  // A line that comes from now on: called before what makes it come.
  station.waitLater = (text) => new Promise((resolve, reject) => {
    station.waiters.push({ text, resolve });
    setTimeout(() => reject(new Error('no new line "' + text + '" came:\n' + station.lines.join('\n'))), WAIT_MS);
  });
  station.waitLine = (text) => {
    const found = station.lines.find((l) => l.includes(text));
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const w = { text, resolve };
      station.waiters.push(w);
      setTimeout(() => reject(new Error('no line "' + text + '" came:\n' + station.lines.join('\n'))), WAIT_MS);
    });
  };
  return station;
}

function putCard(slot, bytes) {
  const shelf = slot + '.shelf';
  fs.writeFileSync(shelf, '');
  fs.truncateSync(shelf, bytes);
  fs.renameSync(shelf, slot);
}

async function tileState(page, n) {
  return page.$eval('.tile[data-slot="' + n + '"]', (t) => t.dataset.state).catch(() => null);
}

// After the station's line saying a slot's state, the tile must show it
// within FOLLOW_MS.
async function follows(page, station, n, line, state) {
  await station.waitLine('slot ' + n + ' ' + slots[n - 1] + ': ' + line);
  const seen = Date.now();
  const shown = await page.waitForFunction((sel, s) => {
    const t = document.querySelector(sel);
    return t && t.dataset.state === s;
  }, { timeout: FOLLOW_MS, polling: 50 }, '.tile[data-slot="' + n + '"]', state).then(() => true, () => false);
  check(shown, 'slot ' + n + ' shows "' + state + '" within a second (' + (Date.now() - seen) +
    ' ms; shows ' + (await tileState(page, n)) + ')');
}

async function countsShow(page, good, failed) {
  const shown = await page.waitForFunction((g, f) =>
    document.getElementById('count-good').textContent === String(g) &&
    document.getElementById('count-failed').textContent === String(f),
  { timeout: FOLLOW_MS, polling: 50 }, good, failed).then(() => true, () => false);
  check(shown, 'counts show ' + good + ' good, ' + failed + ' failed');
}

async function main() {
  execFileSync(cli, ['sample', firmware]);
  let station = startStation('127.0.0.1:0');
  const address = (await station.waitLine('station: the page is at ')).split('the page is at ')[1].trim();
  const port = new URL(address).port;
  const browser = await puppeteer.launch({
    executablePath: process.env.VARNEL_CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'],
  });
  try {
    const page = await browser.newPage();
    const outside = [];
    page.on('request', (r) => { if (!r.url().startsWith(address)) outside.push(r.url()); });
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.setViewport({ width: 1280, height: 800 });
    await page.goto(address, { waitUntil: 'load' });
    await page.waitForFunction(() => document.querySelectorAll('.tile').length === 2 &&
      document.getElementById('link').dataset.link === 'live', { timeout: WAIT_MS });
    check((await tileState(page, 1)) === 'empty' && (await tileState(page, 2)) === 'empty', 'both slots empty');
    const sha = await page.$eval('#firmware-sha', (e) => e.textContent);
    check(/^SHA-256 [0-9a-f]{64}$/.test(sha), 'the firmware\'s SHA-256 is shown: ' + sha);

    putCard(slots[0], CARD_BYTES);
    await follows(page, station, 1, 'done', 'done');
    await countsShow(page, 1, 0);
    // A card too small for the firmware is refused before anything is
    // written: not a failed card.
    putCard(slots[1], 1024 * 1024);
    await follows(page, station, 2, 'pull the card: refused', 'refused');
    await countsShow(page, 1, 0);
    const todo = await page.$eval('.tile[data-slot="2"] .todo', (e) => e.textContent);
    check(todo === 'pull the card', 'the refused slot says what to do: ' + todo);
    const button = await page.$eval('.tile[data-slot="2"] .confirm', (b) => b.hidden);
    check(button, 'no confirm button on a slot that does not ask');
    // The charts are drawn from the history: a bar for each slot.
    const drawn = await page.waitForFunction(() =>
      document.querySelectorAll('#chart-failures rect').length === 2 &&
      document.querySelectorAll('#chart-speed circle').length >= 1, { timeout: 5000 }).then(() => true, () => false);
    check(drawn, 'the charts show the burns of the history');
    await page.screenshot({ path: screenshot });
    check(fs.statSync(screenshot).size > 0, 'screenshot kept in ' + screenshot);

    fs.unlinkSync(slots[0]);
    await follows(page, station, 1, 'empty', 'empty');

    // The station ends and starts again on the same port: the page finds it.
    station.child.kill('SIGINT');
    await station.exited;
    await page.waitForFunction(() => document.getElementById('link').dataset.link !== 'live', { timeout: WAIT_MS });
    station = startStation('127.0.0.1:' + port);
    await station.waitLine('station: the page is at ');
    const back = await page.waitForFunction(() => document.getElementById('link').dataset.link === 'live',
      { timeout: WAIT_MS }).then(() => true, () => false);
    check(back, 'the page reconnects to the restarted station');
    // The small card still in slot 2 is refused again by the new station.
    await follows(page, station, 2, 'pull the card: refused', 'refused');
    await countsShow(page, 0, 0);
    putCard(slots[0], CARD_BYTES);
    await follows(page, station, 1, 'done', 'done');
    await countsShow(page, 1, 0);

    // The card of slot 1 out and back in: burned before with this firmware
    // (its record and the history say so), so it asks, and the page offers
    // its confirm button. Meanwhile slot 2 goes on: a card put there is
    // burned while slot 1 waits.
    const shelf = slots[0] + '.out';
    fs.renameSync(slots[0], shelf);
    await follows(page, station, 1, 'empty', 'empty');
    fs.renameSync(shelf, slots[0]);
    await follows(page, station, 1, 'asks: burned before', 'asks');
    const offered = await page.waitForFunction(() => {
      const b = document.querySelector('.tile[data-slot="1"] .confirm');
      return b && !b.hidden;
    }, { timeout: FOLLOW_MS, polling: 50 }).then(() => true, () => false);
    check(offered, 'the slot that asks shows a confirm button');
    fs.unlinkSync(slots[1]);
    await follows(page, station, 2, 'empty', 'empty');
    const secondDone = station.waitLater('slot 2 ' + slots[1] + ': done');
    putCard(slots[1], CARD_BYTES);
    await secondDone;
    check((await tileState(page, 1)) === 'asks', 'slot 1 still asks while slot 2 was burned');
    await countsShow(page, 2, 0);
    // The click releases the waiting slot: its card is burned.
    const firstDone = station.waitLater('slot 1 ' + slots[0] + ': done');
    await page.click('.tile[data-slot="1"] .confirm');
    await firstDone;
    await countsShow(page, 3, 0);
    check(!station.lines.some((l) => l.includes('slot 1 ' + slots[0] + ': pull the card')),
      'the card that asked was not refused');
    check(outside.length === 0, 'nothing fetched from outside: ' + outside.join(' '));
    check(errors.length === 0, 'no script errors: ' + errors.join('; '));

    // The same page from a station under a Chinese locale: its words, and the
    // slots' states, in Chinese.
    station.child.kill('SIGINT');
    await station.exited;
    station = startStation('127.0.0.1:0', 'zh_CN.UTF-8');
    const chinese = (await station.waitLine('页面地址 ')).split('页面地址 ')[1].trim();
    const zh = await browser.newPage();
    zh.on('pageerror', (e) => errors.push(String(e)));
    await zh.goto(chinese, { waitUntil: 'load' });
    const spoken = await zh.waitForFunction(() => document.documentElement.lang === 'zh-CN' &&
      document.getElementById('link').textContent === '在线' &&
      document.querySelectorAll('.tile').length === 2, { timeout: WAIT_MS }).then(() => true, () => false);
    check(spoken, 'the page of a Chinese station is in Chinese and live');
    const words = await zh.evaluate(() => ({
      caption: document.querySelector('figcaption').textContent,
      good: document.querySelector('.count.good .what').textContent,
      confirm: document.querySelector('.tile .confirm').textContent,
      title: document.title,
    }));
    check(words.caption === '各卡槽的失败率' && words.good === '成功' && words.confirm === '确认' &&
      words.title === 'varnel-burn 烧写站', 'its own words are Chinese: ' + JSON.stringify(words));
    const states = await zh.waitForFunction(() => [...document.querySelectorAll('.tile .state')]
      .every((e) => /[\u4e00-\u9fff]/.test(e.textContent)), { timeout: WAIT_MS }).then(() => true, () => false);
    check(states, 'the slots\' states are Chinese');
    check(errors.length === 0, 'no script errors on the Chinese page: ' + errors.join('; '));
  } finally {
    await browser.close();
    if (!station.ended) {
      station.child.kill('SIGINT');
      await station.exited;
    }
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().then(() => process.exit(failures ? 1 : 0), (e) => {
  console.error('FAIL: ' + (e && e.stack || e));
  process.exit(1);
});
