// The browser tier: the board's page in Debian's headless Chromium.
//
//   node board/tests/browser/page_test.mjs BUILD_DIR ARTIFACT_DIR
//
// Writes a store with sites in every state (board_seed_store), starts the real venkoip-board
// on loopback with it, and checks in the browser, after the page's script has run:
//  - the rows, their states and order, the counts, the times in the viewer's time zone, that
//    no markup from an identifier became an element;
//  - the filter, typed and submitted with Enter: the board answers the page of the matching
//    sites (by state word, non-ASCII text, identifier), the counts still of every site; a
//    count is a link to its state's sites;
//  - the live update: a report for the late site turns its row up without a reload (scroll
//    kept), a new site named with markup (sent as the service sends it) comes as a row
//    showing its name as text, the counts follow; with nothing changed, the updates are
//    answered 304 with no body (seen through the DevTools Network domain);
//  - identifiers a browser or a path could bend (".", "..", "a/b" beside "a%2Fb", "-rf", a
//    line break, "Site" beside "site") each have their own row, whose link leads to the
//    page of that very site, and the "Next page" links (one site a page) lead past each;
//  - the site page's SVG (one mark per report, the outage drawn, the span the board was not
//    listening marked apart and not counted as an outage), the hostile site's page, the
//    moved site's addresses, and the filter without the script;
//  - a second board on a store of 100,000 sites: the first page holds the first 100 sites,
//    the counts are of every site, "Next page" leads to the next 100, an idle live update is
//    a 304 without a body and a late site's report turns its row up within a bounded wait.
//    The sizes and times of the first page and of an idle update are printed.
// Screenshots of both pages at phone and desktop widths go to ARTIFACT_DIR. Needs a private
// network namespace with loopback up (scripts/test provides it).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchChromium } from './cdp.mjs';
import {
  check, click, failed, freePort, freePorts, press, recordRequests, request, same, seconds, serviceTarget, until,
} from './harness.mjs';

const [buildDir, artifactDir] = process.argv.slice(2);
if (!buildDir || !artifactDir) {
  console.error('usage: page_test.mjs BUILD_DIR ARTIFACT_DIR');
  process.exit(2);
}
const chromium = process.env.VENKOIP_CHROMIUM || '/usr/bin/chromium';
const GRACE = 60;
const MANY = 100000;
const PAGE_SIZE = 100;

const RANK = { down: 0, late: 1, up: 2 };
const shown = (text) => text.replace(/[\u0000-\u001f\u007f]/g,
  (c) => String.fromCharCode(c.charCodeAt(0) === 0x7f ? 0x2421 : 0x2400 + c.charCodeAt(0)));

// A site key's identifier bytes: "~." and "~.." stand for the dot identifiers, %XX for a byte.
function keyBytes(key) {
  if (key === '~.' || key === '~..') return Buffer.from(key.slice(1));
  return Buffer.from(key.replace(/%([0-9A-F]{2})/g, (_, hex) => String.fromCharCode(parseInt(hex, 16))), 'latin1');
}
// Keys in list order (down, late, up; then by identifier bytes) from key -> state.
function listOrder(states) {
  const sorted = [...states].map(([key, state]) => ({ key, rank: RANK[state], bytes: keyBytes(key) }));
  sorted.sort((a, b) => a.rank - b.rank || Buffer.compare(a.bytes, b.bytes));
  return sorted.map((s) => s.key);
}
function tally(states) {
  const counts = { down: 0, late: 0, up: 0, total: states.size };
  for (const state of states.values()) counts[state]++;
  return counts;
}

// What the rows look like in the page, after the script.
const ROWS = `[...document.querySelectorAll('table.sites tbody tr')].map((tr) => ({
  key: tr.dataset.siteKey, state: tr.dataset.state,
  badge: tr.querySelector('.state').textContent, name: tr.querySelector('.site-name').textContent,
  address: tr.querySelector('.address').textContent, changes: tr.querySelector('.changes').textContent }))`;
const COUNTS = `Object.fromEntries([...document.querySelectorAll('[data-count]')].map(
  (e) => [e.dataset.count, Number(e.textContent)]))`;
// Elements an identifier could have smuggled in, and whether its script ran.
const INJECTED = `({ img: document.querySelectorAll('img').length,
  scripts: [...document.scripts].map((s) => s.getAttribute('src')),
  onerror: document.querySelectorAll('[onerror]').length, title: document.title })`;
const CLEAN_LIST = { img: 0, scripts: ['/static/board.js'], onerror: 0, title: 'VenkoIP board' };

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'venkoip-page-'));
fs.mkdirSync(artifactDir, { recursive: true });
const boards = [];
let browser;
// An error outside the awaited steps (say, from a child process) still stops what was
// started and fails the run.
process.on('uncaughtException', (error) => {
  check(false, 'browser tier', error.stack);
  for (const child of [...boards, browser?.child]) {
    if (child?.pid && child.exitCode === null) child.kill('SIGKILL');
  }
  fs.rmSync(work, { recursive: true, force: true });
  process.exit(1);
});

// Writes a store; key -> state of each site in it, as the writer judged them.
function seed(db, extra = []) {
  const made = spawnSync(path.join(buildDir, 'board/tests/browser/board_seed_store'),
    [db, String(GRACE), ...extra], { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (made.status !== 0) throw new Error(`board_seed_store: ${made.stderr}`);
  return new Map(made.stdout.trim().split('\n').map((line) => line.split(' ').reverse()));
}

async function startBoard(db, extra = []) {
  const [reportsPort, boardPort] = await freePorts(2);
  const child = spawn(path.join(buildDir, 'board/venkoip-board'), ['--db', db, '--grace', String(GRACE),
    '--reports', `127.0.0.1:${reportsPort}`, '--board', `127.0.0.1:${boardPort}`, ...extra],
  { stdio: ['ignore', 'ignore', 'pipe'] });
  boards.push(child);
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  await until('the board listens', () => {
    if (child.exitCode !== null) throw new Error(`the board stopped: ${stderr}`);
    return stderr.includes('board on');
  }, seconds(60));
  return { child, reportsPort, boardPort, base: `http://127.0.0.1:${boardPort}` };
}

async function stopBoard(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  const killer = setTimeout(() => child.kill('SIGKILL'), seconds(20));
  await new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.on('exit', r)));
  clearTimeout(killer);
}

const report = async (board, site, interval) =>
  (await request(board.reportsPort, 'GET', serviceTarget(site, interval))).status;

try {
  const db = path.join(work, 'board.sqlite');
  const states = seed(db);
  const main = await startBoard(db);
  const base = main.base;

  const api = JSON.parse((await request(main.boardPort, 'GET', '/api/sites')).body);
  const byKey = (pairs) => Object.fromEntries([...pairs].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)));
  same(byKey(api.sites.map((s) => [s.site_key, s.state])), byKey(states),
    'the board has the seeded sites in their states (none re-armed: the seeded store has no heartbeat)');
  const hostile = api.sites.find((s) => s.site.includes('<script>'));

  fs.accessSync(chromium, fs.constants.X_OK);
  browser = launchChromium(chromium, path.join(work, 'profile'));
  const page = await browser.newPage();
  const requests = await recordRequests(page);
  await page.send('Log.enable');
  await page.send('Emulation.setTimezoneOverride', { timezoneId: 'Asia/Kolkata' });
  await page.setViewport(1280, 900);
  await page.goto(`${base}/`, seconds(20));
  const navigate = async (action) => {
    const loaded = page.waitFor('Page.loadEventFired', seconds(60));
    await action();
    await loaded;
  };

  // --- the list of sites
  let rows = await page.eval(ROWS);
  same(rows.map((r) => r.key), listOrder(states), 'rows: down, then late, then up, each by identifier bytes');
  same(rows.map((r) => [r.state, r.badge]), rows.map((r) => [states.get(r.key), states.get(r.key)]),
    'each row shows its state as a word');
  same(await page.eval(COUNTS), tally(states), 'counts per state');
  same(rows.find((r) => r.key === 'delta-moved')?.changes, '1', 'the moved site shows one address change');
  same(rows.find((r) => r.key === hostile.site_key)?.name, shown(hostile.site),
    'the hostile identifier is shown as its text');
  same(await page.eval(INJECTED), CLEAN_LIST, 'no markup from an identifier became an element (list)');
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

  // --- the filter, typed from the keyboard and submitted with Enter: the board answers the
  // matching sites; the counts stay those of every site.
  for (const [text, expected, what] of [
    ['DOWN', ['charlie-down'], 'state word'],
    // ASCII letters of either case, a space (sent by the form as "+") and non-ASCII text.
    ['Caf\u00e9 \u2713', [hostile.site_key], 'non-ASCII identifier text'],
    ['bravo', ['bravo-late'], 'identifier']]) {
    await page.eval(`(() => { const f = document.getElementById('filter'); f.focus(); f.select(); })()`);
    await page.send('Input.insertText', { text });
    await navigate(() => press(page, 'Enter'));
    const seen = await page.eval(`({ q: new URLSearchParams(location.search).get('q'),
      box: document.getElementById('filter').value })`);
    same([seen, (await page.eval(ROWS)).map((r) => r.key), await page.eval(COUNTS)],
      [{ q: text, box: text }, expected, tally(states)], `filter by ${what}: the board's page of the matches`);
  }
  await navigate(() => click(page, 'a:has(> [data-count="down"])'));
  rows = await page.eval(ROWS);
  same([new URL(await page.eval('location.href')).search, rows.map((r) => r.key)],
    ['?state=down', listOrder(states).filter((k) => states.get(k) === 'down')],
    'the count of down sites links to them');

  // --- the live update: a report for the late site turns its row up without a reload, with
  // the scroll position kept; a new site is added as a row the script makes.
  await page.goto(`${base}/`, seconds(20));
  await page.setViewport(390, 400, true);
  await page.eval(`window.scrollTo(0, 120), window.__sameDocument = true`);
  const scrollBefore = await page.eval('window.scrollY');
  const updatesBefore = await page.eval(`Number(document.body.dataset.updates || 0)`);
  same(await report(main, 'bravo-late', 30), 200, 'the report for the late site is answered 200');
  const newcomer = '<img src=x onerror="document.title=\'pwned\'">new\u00e9';
  same(await report(main, newcomer, 5), 200, 'a report from a new site with markup in its name is answered 200');
  const added = JSON.parse((await request(main.boardPort, 'GET', '/api/sites')).body).sites
    .find((s) => s.site === newcomer);
  check(added, 'the new site is known under the identifier the service sent');
  states.set('bravo-late', 'up');
  if (added) states.set(added.site_key, 'up');
  await until('the late row turns up and the new site comes', () => page.eval(
    `document.querySelector('tr[data-site-key="bravo-late"]').dataset.state === 'up' &&
     document.querySelectorAll('table.sites tbody tr').length === ${states.size}`), seconds(30));
  same(await page.eval(`window.__sameDocument === true`), true, 'the update came without a reload');
  check(await page.eval(`Number(document.body.dataset.updates || 0)`) > updatesBefore,
    'the script fetched /api/sites');
  rows = await page.eval(ROWS);
  const bravo = rows.find((r) => r.key === 'bravo-late');
  same([bravo.state, bravo.badge, bravo.address, bravo.changes], ['up', 'up', '127.0.0.1', '1'],
    'the row shows up, with the new address counted as a change');
  same(rows.map((r) => r.key), listOrder(states),
    'rows re-ordered: the site moved among the up ones, the new site added');
  same(await page.eval(COUNTS), tally(states), 'counts updated');
  same(rows.find((r) => r.key === added?.site_key)?.name, newcomer, 'the new row names its site as text');
  same(await page.eval(INJECTED), CLEAN_LIST, 'no markup from a new identifier became an element (live update)');
  check(scrollBefore > 0 && await page.eval('window.scrollY') === scrollBefore, 'the scroll position is kept',
    `${scrollBefore} before`);

  // --- an idle page: the live updates are answered 304, with no body.
  const idleFrom = requests().length;
  const unchangedBefore = await page.eval(`Number(document.body.dataset.unchanged || 0)`);
  const idleUpdates = () => requests().slice(idleFrom).filter((r) => r.done && r.url.includes('/api/sites?'));
  await until('two idle live updates', async () => idleUpdates().length >= 2 &&
    await page.eval(`Number(document.body.dataset.unchanged || 0)`) >= unchangedBefore + 2, seconds(30));
  same(idleUpdates().map((r) => [r.status, r.bodyBytes, /[?&]since=\d+/.test(r.url),
    Object.keys(r.requestHeaders).some((h) => h.toLowerCase() === 'if-none-match')]),
  idleUpdates().map(() => [304, 0, true, true]),
  'idle live updates: changes since a version, with the page\'s tag, answered 304 without a body');

  // --- identifiers a browser or a path could bend, each sent as the service sends it: each
  // has its own row, and its link leads to its own page.
  await page.setViewport(1280, 900);
  const bent = ['.', '..', 'a/b', 'a%2Fb', '-rf', '\n', 'Site', 'site'];
  same(await Promise.all(bent.map((id) => report(main, id, 5))), bent.map(() => 200),
    'reports from ".", "..", "a/b", "a%2Fb", "-rf", a line break, "Site" and "site" are answered 200');
  await page.goto(`${base}/`, seconds(20));
  rows = await page.eval(ROWS);
  const rowsNamed = (id) => rows.filter((r) => r.name === shown(id));
  same(bent.map((id) => rowsNamed(id).length), bent.map(() => 1), 'each identifier has one row of its own');
  same(new Set(bent.map((id) => rowsNamed(id)[0]?.key)).size, bent.length,
    'their keys differ ("a/b" and "a%2Fb" are two sites, "Site" and "site" two)');
  for (const id of bent) {
    const index = rows.findIndex((r) => r.name === shown(id));
    const link = `table.sites tbody tr:nth-child(${index + 1}) a.site-name`;
    const href = await page.eval(`document.querySelector(${JSON.stringify(link)}).href`);
    await navigate(() => click(page, link));
    same(await page.eval(`({ url: location.href, name: document.querySelector('h1 .site-name')?.textContent })`),
      { url: href, name: shown(id) }, `the link of ${JSON.stringify(id)} leads to its page (${href})`);
    await page.goto(`${base}/`, seconds(20));
  }
  // Their place in the list, and the cursors after each of them: one site a page, through
  // the "Next page" links, visits every site once, in list order.
  for (const id of bent) states.set(rowsNamed(id)[0]?.key, 'up');
  same(rows.map((r) => r.key), listOrder(states), 'rows: the new identifiers in order of their bytes');
  await page.goto(`${base}/?limit=1`, seconds(20));
  const visited = [];
  for (;;) {
    visited.push(...(await page.eval(ROWS)).map((r) => r.key));
    const more = await page.eval(`!!document.querySelector('nav.pages a[rel="next"]')`);
    if (!more || visited.length > states.size) break;
    await navigate(() => click(page, 'nav.pages a[rel="next"]'));
  }
  same(visited, listOrder(states), 'one site a page: the "Next page" links lead through every site once, in order');

  // --- the site page: one mark per report in each window, the outage drawn
  const detail = JSON.parse((await request(main.boardPort, 'GET', '/api/sites/alpha-up')).body);
  // The reports inside the picture's window, as the page states it (RFC 3339, whole seconds).
  const within = ({ from, to }) => detail.report_log.filter((r) => r.time >= from && r.time <= to).length;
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
  same(await page.eval(INJECTED), { ...CLEAN_LIST, title: `${shown(hostile.site)} - VenkoIP board` },
    'no markup from an identifier became an element (site page)');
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
  await stopBoard(main.child);

  // --- many sites: a second board on a store of 100,000.
  await page.setViewport(1280, 900);
  const manyDb = path.join(work, 'many.sqlite');
  const seedStart = Date.now();
  const many = seed(manyDb, ['--many', String(MANY)]);
  const seedMs = Date.now() - seedStart;
  const boardStart = Date.now();
  // Room for one site more than the seeded ones (the default cap is 100,000).
  const big = await startBoard(manyDb, ['--max-sites', String(MANY + 1)]);
  console.log(`${MANY} sites: written in ${seedMs} ms, the board listening after ${Date.now() - boardStart} ms`);
  let order = listOrder(many);
  const firstFrom = requests().length;
  const loadStart = Date.now();
  await page.goto(`${big.base}/`, seconds(60));
  const loadMs = Date.now() - loadStart;
  const firstPage = requests().slice(firstFrom).find((r) => r.type === 'Document');
  console.log(`first page: ${firstPage?.headerBytes} header and ${firstPage?.bodyBytes} body bytes, ` +
    `${firstPage?.ms} ms to its last byte, ${loadMs} ms to the load event`);
  rows = await page.eval(ROWS);
  same(rows.map((r) => r.key), order.slice(0, PAGE_SIZE),
    `many sites: the first page holds the first ${PAGE_SIZE} in order`);
  same(await page.eval(COUNTS), tally(many), `many sites: the counts are of all ${MANY}`);

  const bigIdleFrom = requests().length;
  const bigIdle = await until('an idle live update', () =>
    requests().slice(bigIdleFrom).find((r) => r.done && r.url.includes('/api/sites?')), seconds(30));
  console.log(`idle live update: ${bigIdle.headerBytes} header and ${bigIdle.bodyBytes} body bytes, ${bigIdle.ms} ms ` +
    `(status ${bigIdle.status})`);
  same([bigIdle.status, bigIdle.bodyBytes], [304, 0], 'many sites: an idle live update is a 304 without a body');

  // A late site on the first page reports: its row turns up in place.
  await page.eval('window.__sameDocument = true');
  const late = order.slice(0, PAGE_SIZE).find((k) => many.get(k) === 'late');
  const liveFrom = requests().length;
  const liveStart = Date.now();
  same(await report(big, keyBytes(late).toString(), 30), 200, `many sites: the report of ${late} is answered 200`);
  many.set(late, 'up');
  order = listOrder(many);
  await until(`the row of ${late} turns up`, () => page.eval(
    `document.querySelector('tr[data-site-key="${late}"]')?.dataset.state === 'up'`), seconds(30));
  const liveMs = Date.now() - liveStart;
  const carried = requests().slice(liveFrom)
    .filter((r) => r.done && r.status === 200 && r.url.includes('/api/sites?'));
  console.log(`live update of a row: ${liveMs} ms from the report (the page asks every 5 s), ` +
    `${carried.map((r) => `${r.headerBytes} header and ${r.bodyBytes} body bytes in ${r.ms} ms`).join(', ')}`);
  same([await page.eval('window.__sameDocument === true'), (await page.eval(ROWS)).map((r) => r.key),
    await page.eval(COUNTS)], [true, order.slice(0, PAGE_SIZE), tally(many)],
  'many sites: the row turned up in place, the first page and the counts follow');

  // A new site that sorts into the first page pushes its last row onto the next: the "Next
  // page" link must follow, or that row would be on no page.
  const newcomerKey = 'site-0000000a';
  many.set(newcomerKey, 'up');
  order = listOrder(many);
  check(order.indexOf(newcomerKey) < PAGE_SIZE, 'many sites: the new site sorts into the first page');
  same(await report(big, newcomerKey, 30), 200, `many sites: the report of the new ${newcomerKey} is answered 200`);
  await until(`the row of ${newcomerKey} appears`, () => page.eval(
    `!!document.querySelector('tr[data-site-key="${newcomerKey}"]')`), seconds(30));
  same((await page.eval(ROWS)).map((r) => r.key), order.slice(0, PAGE_SIZE),
    'many sites: the new row in place, the last one gone to the next page');

  await shoot('many-sites', 1280);
  await shoot('many-sites', 390);
  await page.setViewport(1280, 900);

  // The next page: the next 100, none of the first page's.
  const first = new Set((await page.eval(ROWS)).map((r) => r.key));
  await navigate(() => click(page, 'nav.pages a[rel="next"]'));
  rows = await page.eval(ROWS);
  same(rows.map((r) => r.key), order.slice(PAGE_SIZE, 2 * PAGE_SIZE),
    'many sites: "Next page" holds the next 100 in order');
  check(rows.length === PAGE_SIZE && rows.every((r) => !first.has(r.key)),
    'many sites: no row of the first page on the next');
  same(await page.eval(`[...document.querySelectorAll('nav.pages a')].map((a) => [a.textContent, a.href])`)
    .then((links) => links.find(([text]) => text === 'First page')?.[1]), `${big.base}/`,
  'many sites: the next page links back to the first');

  same(page.dialogs, [], 'no dialog was opened');
  same(page.consoleErrors, [], 'no script error or refused resource');
  console.log(`screenshots: ${shots.join(' ')}`);
} catch (error) {
  check(false, 'browser tier', error.stack);
} finally {
  if (browser) await browser.close();
  for (const child of boards) await stopBoard(child);
  fs.rmSync(work, { recursive: true, force: true });
}
console.log(failed() ? `${failed()} check(s) failed` : 'all checks passed');
process.exit(failed() ? 1 : 0);
