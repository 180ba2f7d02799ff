// The browser tier: the board's page in Debian's headless Chromium.
//
//   node board/tests/browser/page_test.mjs BUILD_DIR ARTIFACT_DIR
//
// Writes a store with sites in every state (board_seed_store), starts the real venkoip-board
// on loopback with it, and checks in the browser, after the page's script has run: the rows,
// their states and order, the counts, the filter, the live update when a report arrives (the
// late row turns up without a reload, filter and scroll kept), the site page's SVG (one mark
// per report, the outage drawn, the span the board was not listening marked apart and not
// counted as an outage) and that no markup from an identifier became an element.
// Screenshots of both pages at phone and desktop widths go to ARTIFACT_DIR. Needs a private
// network namespace with loopback up (scripts/test provides it).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { launchChromium } from './cdp.mjs';

const [buildDir, artifactDir] = process.argv.slice(2);
if (!buildDir || !artifactDir) {
  console.error('usage: page_test.mjs BUILD_DIR ARTIFACT_DIR');
  process.exit(2);
}
const scale = Number(process.env.VENKOIP_TEST_TIME_SCALE || 1);
const seconds = (s) => s * 1000 * scale;
const chromium = process.env.VENKOIP_CHROMIUM || '/usr/bin/chromium';
const GRACE = 60;

let failures = 0;
function check(condition, what, detail = '') {
  console.log(`${condition ? 'ok  ' : 'FAIL'}  ${what}${condition || !detail ? '' : `: ${detail}`}`);
  if (!condition) failures++;
}
function same(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  check(a === e, what, `got ${a}, expected ${e}`);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

function get(port, target) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: target, agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { body += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.setTimeout(seconds(10), () => req.destroy(new Error(`GET ${target}: timeout`)));
    req.on('error', reject);
  });
}

async function until(what, predicate, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

const RANK = { down: 0, late: 1, up: 2 };
const shown = (text) => text.replace(/[\u0000-\u001f\u007f]/g,
  (c) => String.fromCharCode(c.charCodeAt(0) === 0x7f ? 0x2421 : 0x2400 + c.charCodeAt(0)));

// What the rows look like in the page, after the script.
const ROWS = `[...document.querySelectorAll('table.sites tbody tr')].map((tr) => ({
  key: tr.dataset.siteKey, state: tr.dataset.state, hidden: tr.hidden,
  badge: tr.querySelector('.state').textContent, name: tr.querySelector('.site-name').textContent,
  address: tr.querySelector('.address').textContent, changes: tr.querySelector('.changes').textContent }))`;
const COUNTS = `Object.fromEntries([...document.querySelectorAll('[data-count]')].map(
  (e) => [e.dataset.count, Number(e.textContent)]))`;
// Elements an identifier could have smuggled in, and whether its script ran.
const INJECTED = `({ img: document.querySelectorAll('img').length,
  scripts: [...document.scripts].map((s) => s.getAttribute('src')),
  onerror: document.querySelectorAll('[onerror]').length, title: document.title })`;

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'venkoip-page-'));
fs.mkdirSync(artifactDir, { recursive: true });
let board;
let browser;
try {
  const db = path.join(work, 'board.sqlite');
  const seed = spawnSync(path.join(buildDir, 'board/tests/browser/board_seed_store'), [db, String(GRACE)],
    { encoding: 'utf8' });
  if (seed.status !== 0) throw new Error(`board_seed_store: ${seed.stderr}`);
  const seeded = Object.fromEntries(seed.stdout.trim().split('\n').map((l) => l.split(' ').reverse()));

  const reportsPort = await freePort();
  const boardPort = await freePort();
  board = spawn(path.join(buildDir, 'board/venkoip-board'), ['--db', db, '--grace', String(GRACE),
    '--reports', `127.0.0.1:${reportsPort}`, '--board', `127.0.0.1:${boardPort}`],
  { stdio: ['ignore', 'ignore', 'pipe'] });
  let boardErr = '';
  board.stderr.on('data', (chunk) => { boardErr += chunk; });
  await until('the board listens', () => boardErr.includes('board on'), seconds(20));
  const base = `http://127.0.0.1:${boardPort}`;

  const api = JSON.parse((await get(boardPort, '/api/sites')).body);
  const byKey = (entries) => Object.fromEntries(Object.entries(entries).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)));
  same(byKey(Object.fromEntries(api.map((s) => [s.site_key, s.state]))), byKey(seeded),
    'the board has the seeded sites in their states (none re-armed: the seeded store has no heartbeat)');
  const expectedOrder = [...api].sort((a, b) => RANK[a.state] - RANK[b.state]).map((s) => s.site_key);
  const hostile = api.find((s) => s.site.includes('<script>'));

  browser = launchChromium(chromium, path.join(work, 'profile'));
  const page = await browser.newPage();
  await page.send('Log.enable');
  await page.send('Emulation.setTimezoneOverride', { timezoneId: 'Asia/Kolkata' });
  await page.setViewport(1280, 900);
  await page.goto(`${base}/`, seconds(20));

  // --- the list of sites
  let rows = await page.eval(ROWS);
  same(rows.map((r) => r.key), expectedOrder, 'rows: down and late first, then by identifier');
  same(rows.map((r) => [r.state, r.badge]), expectedOrder.map((k) => {
    const state = api.find((s) => s.site_key === k).state;
    return [state, state];
  }), 'each row shows its state as a word');
  same(await page.eval(COUNTS), { down: 1, late: 1, up: 3, total: 5 }, 'counts per state');
  same(rows.find((r) => r.key === 'delta-moved')?.changes, '1', 'the moved site shows one address change');
  same(rows.find((r) => r.key === hostile.site_key)?.name, shown(hostile.site),
    'the hostile identifier is shown as its text');
  same(await page.eval(INJECTED), { img: 0, scripts: ['/static/board.js'], onerror: 0, title: 'VenkoIP board' },
    'no markup from an identifier became an element (list)');
  const times = await page.eval(`(() => { const t = document.querySelector('table.sites time');
    return { text: t.textContent, title: t.title, datetime: t.getAttribute('datetime') }; })()`);
  check(/ ago$/.test(times.text) && /GMT\+5:30|IST/.test(times.title) && /Z$/.test(times.datetime),
    'times: machine-readable UTC, shown in the viewer\'s time zone by the script', JSON.stringify(times));
  check(await page.eval(`document.getElementById('filter').labels[0].textContent === 'Filter sites'`),
    'the filter box has an accessible name');

  // Screenshots of the list with a site in every state, before anything changes.
  const shots = [];
  async function shoot(name, width) {
    await page.setViewport(width, width < 600 ? 800 : 560, width < 600);
    const file = path.join(artifactDir, `${name}-${width < 600 ? 'phone' : 'desktop'}.png`);
    fs.writeFileSync(file, await page.screenshot());
    shots.push(file);
  }

  await shoot('sites', 1280);
  await shoot('sites', 390);
  await page.setViewport(1280, 900);

  // --- the filter, typed from the keyboard
  await page.eval(`document.getElementById('filter').focus()`);
  await page.send('Input.insertText', { text: 'DOWN' });
  rows = await page.eval(ROWS);
  same(rows.filter((r) => !r.hidden).map((r) => r.key), ['charlie-down'], 'filter by state word');
  await page.eval(`(() => { const f = document.getElementById('filter'); f.select(); })()`);
  await page.send('Input.insertText', { text: 'caf\u00e9' });
  rows = await page.eval(ROWS);
  same(rows.filter((r) => !r.hidden).map((r) => r.key), [hostile.site_key], 'filter by non-ASCII identifier text');
  await page.eval(`(() => { const f = document.getElementById('filter'); f.select(); })()`);
  await page.send('Input.insertText', { text: 'bravo' });
  rows = await page.eval(ROWS);
  same(rows.filter((r) => !r.hidden).map((r) => r.key), ['bravo-late'], 'filter by identifier');

  // --- the live update: a report for the late site turns its row up without a reload, with
  // the filter and the scroll position kept.
  await page.setViewport(390, 400, true);
  await page.eval(`window.scrollTo(0, 120), window.__sameDocument = true`);
  const scrollBefore = await page.eval('window.scrollY');
  const updatesBefore = await page.eval(`Number(document.body.dataset.updates || 0)`);
  const report = await get(reportsPort, '/ip/auto.php?siteID=bravo-late&interval=30');
  same(report.status, 200, 'the report for the late site is answered 200');
  // A new site named with markup: its row is made by the script, not the server.
  const newcomer = '<img src=x onerror="document.title=\'pwned\'">new\u00e9';
  same((await get(reportsPort, `/ip/auto.php?siteID=${encodeURIComponent(newcomer)}&interval=5`)).status,
    200, 'a report from a new site with markup in its name is answered 200');
  await until('the late row turns up', () => page.eval(
    `document.querySelector('tr[data-site-key="bravo-late"]').dataset.state === 'up'`), seconds(30));
  same(await page.eval(`window.__sameDocument === true`), true, 'the update came without a reload');
  check(await page.eval(`Number(document.body.dataset.updates || 0)`) > updatesBefore,
    'the script fetched /api/sites');
  rows = await page.eval(ROWS);
  const bravo = rows.find((r) => r.key === 'bravo-late');
  same([bravo.state, bravo.badge, bravo.hidden, bravo.address], ['up', 'up', false, '127.0.0.1'],
    'the row shows up, with the new address');
  same(bravo.changes, '1', 'the new address counts as a change');
  const apiAfter = JSON.parse((await get(boardPort, '/api/sites')).body);
  same(rows.map((r) => r.key), [...apiAfter].sort((x, y) => RANK[x.state] - RANK[y.state]).map((x) => x.site_key),
    'rows re-ordered: the site moved among the up ones, the new site added');
  same(await page.eval(COUNTS), { down: 1, late: 0, up: 5, total: 6 }, 'counts updated');
  const added = apiAfter.find((x) => x.site === newcomer);
  same(rows.find((r) => r.key === added?.site_key)?.name, newcomer, 'the new row names its site as text');
  same(await page.eval(INJECTED), { img: 0, scripts: ['/static/board.js'], onerror: 0, title: 'VenkoIP board' },
    'no markup from a new identifier became an element (live update)');
  same(await page.eval(`document.getElementById('filter').value`), 'bravo', 'the filter text is kept');
  same(rows.filter((r) => !r.hidden).map((r) => r.key), ['bravo-late'], 'the filter still applies');
  same(await page.eval('window.scrollY'), scrollBefore, 'the scroll position is kept');

  // --- the site page: one mark per report in each window, the outage drawn
  const detail = JSON.parse((await get(boardPort, '/api/sites/alpha-up')).body);
  // The reports inside the picture's window, as the page states it (RFC 3339, whole seconds).
  const within = ({ from, to }) => detail.report_log.filter((r) => r.time >= from && r.time <= to).length;
  await page.setViewport(1280, 900);
  await page.goto(`${base}/sites/alpha-up`, seconds(20));
  const svg = await page.eval(`(() => {
    const pic = (id) => { const s = document.querySelector('svg[aria-labelledby^="' + id + '-"]');
      return { from: s.dataset.from, to: s.dataset.to, reports: s.querySelectorAll('line.report').length,
        outages: [...s.querySelectorAll('g.outage')].map((g) => ({ text: g.querySelector('text')?.textContent,
          title: g.querySelector('title').textContent, width: g.querySelector('rect').getBBox().width })),
        gaps: [...s.querySelectorAll('g.board-gap')].map((g) => ({ from: g.dataset.from, to: g.dataset.to,
          title: g.querySelector('title').textContent, text: g.querySelector('text')?.textContent,
          fill: getComputedStyle(g.querySelector('rect')).fill })),
        outageFill: s.querySelector('g.outage rect') && getComputedStyle(s.querySelector('g.outage rect')).fill,
        name: s.querySelector('title').textContent }; };
    return { day: pic('day'), week: pic('week') }; })()`);
  same(svg.day.reports, within(svg.day), 'last 24 hours: one mark per report');
  same(svg.week.reports, within(svg.week), 'last 7 days: one mark per report');
  // Reports 8 h and 6 h 2 min ago, 15-minute interval, 1-minute grace: overdue for 1 h 42 min.
  check(svg.day.outages.length === 1 && svg.day.outages[0].text === '1 h 42 min' && svg.day.outages[0].width > 50,
    'the hole in the reports is drawn as an outage with its length', JSON.stringify(svg.day.outages));
  same(svg.day.name, 'Reports of alpha-up over the last 24 hours', 'the picture has an accessible name');
  // The seeded half hour without a board, four hours ago: the site's reports fell due in it
  // and were lost, which is no outage of the site.
  const [gap] = detail.board_gaps;
  same([detail.board_gaps.length, svg.day.gaps.length, svg.week.gaps.length], [1, 1, 1],
    'the span the board was not listening: one mark on each timeline');
  same(svg.day.gaps[0] && [svg.day.gaps[0].from, svg.day.gaps[0].to, svg.day.gaps[0].text],
    [gap.from.replace(/\.\d+Z$/, 'Z'), gap.to.replace(/\.\d+Z$/, 'Z'), 'board not listening'],
    'the mark spans the gap and says what it is');
  check(/^board not listening for 32 min from /.test(svg.day.gaps[0]?.title ?? ''), 'the mark has its length as its title',
    svg.day.gaps[0]?.title);
  check(svg.day.gaps[0] && svg.day.outageFill && svg.day.gaps[0].fill !== svg.day.outageFill,
    'the mark is drawn apart from an outage', JSON.stringify([svg.day.gaps[0]?.fill, svg.day.outageFill]));
  await shoot('site', 1280);
  await shoot('site', 390);

  // The hostile site's own page, through its key.
  await page.goto(`${base}/sites/${hostile.site_key}`, seconds(20));
  same(await page.eval(INJECTED), { img: 0, scripts: ['/static/board.js'], onerror: 0,
    title: `${shown(hostile.site)} - VenkoIP board` }, 'no markup from an identifier became an element (site page)');
  same(await page.eval(`document.querySelector('h1 .site-name').textContent`), shown(hostile.site),
    'the site page names the hostile site as text');
  same(await page.eval(`document.querySelector('svg title').textContent`),
    `Reports of ${shown(hostile.site)} over the last 24 hours`, 'the SVG names it as text');
  await shoot('hostile-site', 390);

  // The moved site: its address history and the address event.
  await page.goto(`${base}/sites/delta-moved`, seconds(20));
  same(await page.eval(`[...document.querySelectorAll('table.addresses td.address')].map((t) => t.textContent)`),
    ['198.51.100.40', '192.0.2.40'], 'address history, newest first');
  same(await page.eval(`[...document.querySelectorAll('table.events tr')].slice(1).map((t) => t.cells[1].textContent)`),
    ['address changed'], 'the address change is an event');

  // The page without the script: the server's rows and filter.
  await page.send('Emulation.setScriptExecutionDisabled', { value: true });
  await page.goto(`${base}/?q=down`, seconds(20));
  same((await page.eval(ROWS)).map((r) => r.key), ['charlie-down'], 'without the script: the filter on the server');
  await page.send('Emulation.setScriptExecutionDisabled', { value: false });

  same(page.dialogs, [], 'no dialog was opened');
  same(page.consoleErrors, [], 'no script error or refused resource');
  console.log(`screenshots: ${shots.join(' ')}`);
} catch (error) {
  check(false, 'browser tier', error.stack);
} finally {
  if (browser) await browser.close();
  if (board) {
    board.kill('SIGTERM');
    await new Promise((r) => (board.exitCode !== null ? r() : board.on('exit', r)));
  }
  fs.rmSync(work, { recursive: true, force: true });
}
console.log(failures ? `${failures} check(s) failed` : 'all checks passed');
process.exit(failures ? 1 : 0);
