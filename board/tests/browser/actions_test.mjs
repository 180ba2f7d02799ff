// The browser tier: an operator logs in to the board and silences a site from its page.
//
//   node board/tests/browser/actions_test.mjs BUILD_DIR ARTIFACT_DIR
//
// Writes a store with a few sites (board_seed_store) and starts the real venkoip-board on
// loopback with a web configuration naming one user, whose bcrypt hash is made here through
// libcrypt (Perl's crypt), without TLS. In headless Chromium, answering the browser's HTTP
// Basic challenge through the DevTools Fetch domain as a user would answer the prompt, it
// checks:
//  - without credentials, and with a wrong password, "/" is answered 401 with a Basic
//    challenge and shows no list; with the user's password the list comes;
//  - the site's link in the list leads to its page; the silence form filled (until a day
//    ahead, a reason) and its button clicked posts the form, the board answers 303 back to
//    the page, which then says "silenced until ..., reason" and offers to unsilence;
//    /api/sites/<site_key> has the silence and a "silence" event with the user as actor;
//  - the list marks the silenced site (and only it), and /api/sites has the silence;
//  - the unsilence button ends it: the page, the list and the API no longer show it, and an
//    "unsilence" event names the user;
//  - a page from another origin (127.0.0.2, another site; and another port of 127.0.0.1, the
//    same site) whose form posts itself to the site's silence URL, even with the page's
//    anti-forgery token, is answered 403 and changes nothing; so is the board's own form
//    without its token.
// Screenshots of the silenced site page at phone and desktop widths go to ARTIFACT_DIR.
// Needs a private network namespace with loopback up (scripts/test provides it).
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { launchChromium } from './cdp.mjs';
import { check, click, failed, freePort, freePorts, request, same, seconds, until } from './harness.mjs';

const [buildDir, artifactDir] = process.argv.slice(2);
if (!buildDir || !artifactDir) {
  console.error('usage: actions_test.mjs BUILD_DIR ARTIFACT_DIR');
  process.exit(2);
}
const chromium = process.env.VENKOIP_CHROMIUM || '/usr/bin/chromium';
const GRACE = 60;
const USER = 'operator';
// Random, and beginning with '-' as any password may (no tool on its way may take it for a
// switch).
const PASSWORD = `-${crypto.randomBytes(12).toString('base64url')}`;
const REASON = 'maintenance window 42';
const SITE = 'alpha-up';

// A bcrypt hash of `password` made by the system's libcrypt, as the board checks it. The
// salt is 16 random bytes in bcrypt's own base64 (22 characters; the last one carries only
// two bits, hence its four possible values).
function bcryptHash(password) {
  const alphabet = './ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
  const bytes = crypto.randomBytes(22);
  let salt = '';
  for (let i = 0; i < 21; i++) salt += alphabet[bytes[i] % 64];
  salt += '.Oeu'[bytes[21] % 4];
  // '--' ends perl's switches: a password may begin with '-'.
  const made = spawnSync('perl',
    ['-e', 'print crypt($ARGV[0], $ARGV[1])', '--', password, `$2b$10$${salt}`],
    { encoding: 'utf8' });
  if (made.status !== 0 || !/^\$2b\$10\$[./A-Za-z0-9]{53}$/.test(made.stdout)) {
    throw new Error(`bcrypt through libcrypt: ${made.stderr || made.stdout}`);
  }
  return made.stdout;
}

const basic = (user, password) => `Basic ${Buffer.from(`${user}:${password}`).toString('base64')}`;

// A page on another origin whose form posts itself to `action` once loaded.
function foreignPage(action, fields) {
  const inputs = Object.entries(fields).map(([name, value]) =>
    `<input type="hidden" name="${name}" value="${String(value).replace(/[&"<>]/g, (c) => `&#${c.charCodeAt(0)};`)}">`);
  return `<!DOCTYPE html><html><head><title>elsewhere</title></head><body>
<form method="post" action="${action}">${inputs.join('')}</form>
<script>addEventListener('load', () => document.forms[0].submit());</script></body></html>`;
}

function serve(host, port, html) {
  return new Promise((resolve, reject) => {
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(html);
    });
    server.on('error', reject);
    server.listen(port, host, () => resolve(server));
  });
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'venkoip-actions-'));
fs.mkdirSync(artifactDir, { recursive: true });
let board;
let browser;
const servers = [];
try {
  const db = path.join(work, 'board.sqlite');
  const seed = spawnSync(path.join(buildDir, 'board/tests/browser/board_seed_store'), [db, String(GRACE)],
    { encoding: 'utf8' });
  if (seed.status !== 0) throw new Error(`board_seed_store: ${seed.stderr}`);
  const seeded = seed.stdout.trim().split('\n').map((l) => l.split(' ')[1]);
  if (!seeded.includes(SITE)) throw new Error(`board_seed_store wrote no ${SITE}: ${seed.stdout}`);

  const webConfig = path.join(work, 'web.yml');
  fs.writeFileSync(webConfig, `basic_auth_users:\n  ${USER}: '${bcryptHash(PASSWORD)}'\n`);
  const [reportsPort, boardPort] = await freePorts(2);
  board = spawn(path.join(buildDir, 'board/venkoip-board'), ['--db', db, '--grace', String(GRACE),
    '--reports', `127.0.0.1:${reportsPort}`, '--board', `127.0.0.1:${boardPort}`,
    '--web-config', webConfig], { stdio: ['ignore', 'ignore', 'pipe'] });
  let boardErr = '';
  board.stderr.on('data', (chunk) => { boardErr += chunk; });
  await until('the board listens', () => {
    if (board.exitCode !== null) throw new Error(`the board stopped: ${boardErr}`);
    return boardErr.includes('board on');
  }, seconds(20));
  const base = `http://127.0.0.1:${boardPort}`;
  const auth = { Authorization: basic(USER, PASSWORD) };
  const detailOf = async () => {
    const answer = await request(boardPort, 'GET', `/api/sites/${SITE}`, auth);
    if (answer.status !== 200) throw new Error(`GET /api/sites/${SITE}: ${answer.status} ${answer.body}`);
    return JSON.parse(answer.body);
  };

  // --- the board asks for credentials, outside the browser too
  const bare = await request(boardPort, 'GET', '/api/sites');
  same([bare.status, bare.headers['www-authenticate']], [401, 'Basic realm="venkoip-board", charset="UTF-8"'],
    'without credentials /api/sites is answered 401 with a Basic challenge');
  same((await request(boardPort, 'GET', '/api/sites', { Authorization: basic(USER, `${PASSWORD}x`) })).status,
    401, 'a wrong password is answered 401');
  const listed = await request(boardPort, 'GET', '/api/sites', auth);
  same([listed.status, JSON.parse(listed.body).sites.map((s) => s.site_key).sort()], [200, [...seeded].sort()],
    'the user\'s password gets the seeded sites');

  browser = launchChromium(chromium, path.join(work, 'profile'));
  const page = await browser.newPage();
  await page.setViewport(1280, 900);

  // What the browser exchanged with the servers: method, URL and status of every response,
  // redirects included.
  const exchanges = [];
  const methods = new Map();
  // The Basic challenges the browser met, and what the "user" answers to the next ones (in
  // order; when none is left, the prompt is cancelled).
  const challenges = [];
  const answers = [];
  browser.on((message) => {
    if (message.sessionId !== page.sessionId) return;
    const p = message.params;
    switch (message.method) {
      case 'Network.requestWillBeSent':
        if (p.redirectResponse) {
          exchanges.push({ method: methods.get(p.requestId), url: p.redirectResponse.url,
            status: p.redirectResponse.status, type: p.type });
        }
        methods.set(p.requestId, p.request.method);
        break;
      case 'Network.responseReceived':
        exchanges.push({ method: methods.get(p.requestId), url: p.response.url, status: p.response.status,
          type: p.type });
        break;
      case 'Fetch.requestPaused':
        page.send('Fetch.continueRequest', { requestId: p.requestId }).catch(() => {});
        break;
      case 'Fetch.authRequired': {
        challenges.push({ url: p.request.url, scheme: p.authChallenge.scheme, realm: p.authChallenge.realm });
        const answer = answers.shift();
        page.send('Fetch.continueWithAuth', { requestId: p.requestId, authChallengeResponse: answer
          ? { response: 'ProvideCredentials', username: answer.user, password: answer.password }
          : { response: 'CancelAuth' } }).catch(() => {});
        break;
      }
      default:
    }
  });
  await page.send('Network.enable');
  await page.send('Fetch.enable', { handleAuthRequests: true });
  // The pages (documents) the browser was answered from here on, without their resources.
  const since = (mark) => exchanges.slice(mark).filter((e) => e.type === 'Document')
    .map((e) => `${e.method} ${e.url.replace(base, '')} ${e.status}`);
  // Waits for the page an action (a click) navigates to.
  async function navigation(act) {
    const loaded = page.waitFor('Page.loadEventFired', seconds(20));
    await act();
    await loaded;
  }

  // --- the login
  let mark = exchanges.length;
  await page.goto(`${base}/`, seconds(20));
  same(since(mark), ['GET / 401'], 'without credentials the browser is answered 401');
  same(challenges, [{ url: `${base}/`, scheme: 'basic', realm: 'venkoip-board' }],
    'the browser is asked for a user and password (Basic, realm venkoip-board)');
  same(await page.eval(`[document.querySelectorAll('table.sites').length, document.body.innerText.trim()]`),
    [0, 'This board needs a user\'s password or a token.'], 'the cancelled prompt shows no list, only why');

  mark = exchanges.length;
  challenges.length = 0;
  answers.push({ user: USER, password: `${PASSWORD}x` });
  await page.goto(`${base}/`, seconds(20));
  same([since(mark), challenges.length], [['GET / 401'], 2],
    'a wrong password is asked again, and the list stays closed');

  mark = exchanges.length;
  challenges.length = 0;
  answers.push({ user: USER, password: PASSWORD });
  await page.goto(`${base}/`, seconds(20));
  same([since(mark), challenges.length], [['GET / 200'], 1], 'the user\'s password opens the list');
  const ROW_KEYS = `[...document.querySelectorAll('table.sites tbody tr')].map((tr) => tr.dataset.siteKey)`;
  same((await page.eval(ROW_KEYS)).sort(), [...seeded].sort(), 'the list shows the seeded sites');

  // Whatever marks a silence in the list: the row's text, or a class or data attribute.
  const ROW_MARKS = `Object.fromEntries([...document.querySelectorAll('table.sites tbody tr')].map((tr) =>
    [tr.dataset.siteKey, /silenc/i.test(tr.textContent) || [tr, ...tr.querySelectorAll('*')].some((e) =>
      [...e.attributes].some((a) => /silenc/i.test(a.name) || (a.name !== 'href' && /silenc/i.test(a.value))))]))`;
  const marksBefore = await page.eval(ROW_MARKS);
  same(Object.values(marksBefore).filter(Boolean).length, 0, 'no site is marked silenced before the silence');

  // --- to the site's page through its link
  mark = exchanges.length;
  await navigation(() => click(page, `table.sites a.site-name[href="/sites/${SITE}"]`));
  same(since(mark), [`GET /sites/${SITE} 200`], 'the site\'s link in the list opens its page');
  const SITE_PAGE = `({ path: location.pathname, name: document.querySelector('h1 .site-name')?.textContent,
    silence: !!document.querySelector('form.silence button[type=submit]'),
    unsilence: !!document.querySelector('form.unsilence button[type=submit]'),
    silenced: document.querySelector('dd.silenced')?.textContent ?? null,
    silencedAt: document.querySelector('dd.silenced time')?.getAttribute('datetime') ?? null })`;
  let shown = await page.eval(SITE_PAGE);
  same([shown.path, shown.name, shown.silence, shown.unsilence, shown.silenced],
    [`/sites/${SITE}`, SITE, true, false, null], 'the site page offers the silence form, and no unsilence');
  const csrf = await page.eval(`document.querySelector('form.silence input[name=csrf]')?.value ?? ''`);
  check(csrf.length >= 32, 'the silence form carries the page\'s anti-forgery token', csrf);

  // --- silence it: until a day ahead (the form's time is UTC, to the minute), a reason typed
  const untilText = new Date(Date.now() + 86400000).toISOString().slice(0, 16);
  const untilMs = Date.parse(`${untilText}:00Z`);
  await page.eval(`(() => { const input = document.querySelector('form.silence input[name=until]');
    input.focus(); input.value = ${JSON.stringify(untilText)};
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.dispatchEvent(new Event('change', { bubbles: true })); })()`);
  await click(page, 'form.silence input[name=reason]');
  await page.send('Input.insertText', { text: REASON });
  same(await page.eval(`[...new FormData(document.querySelector('form.silence'))].map(([k, v]) =>
    k === 'csrf' ? [k, v.length > 0] : [k, v])`), [['csrf', true], ['until', untilText], ['reason', REASON]],
  'the form holds the time and the typed reason');
  mark = exchanges.length;
  await navigation(() => click(page, 'form.silence button[type=submit]'));
  same(since(mark), [`POST /api/sites/${SITE}/silence 303`, `GET /sites/${SITE} 200`],
    'the Silence button posts the form and the board sends the browser back to the page');
  shown = await page.eval(SITE_PAGE);
  check(shown.path === `/sites/${SITE}` && new RegExp(`^silenced until .+, ${REASON}$`).test(shown.silenced ?? ''),
    'the page says "silenced until ..., reason"', JSON.stringify(shown));
  same([Date.parse(shown.silencedAt ?? ''), shown.unsilence], [untilMs, true],
    'the page\'s time is the time asked for, and it offers to unsilence');

  for (const [width, name] of [[1280, 'desktop'], [390, 'phone']]) {
    await page.setViewport(width, width < 600 ? 800 : 900, width < 600);
    const file = path.join(artifactDir, `silenced-site-${name}.png`);
    fs.writeFileSync(file, await page.screenshot());
    console.log(`screenshot: ${file}`);
  }
  await page.setViewport(1280, 900);

  let detail = await detailOf();
  same([Date.parse(detail.silenced?.until ?? ''), detail.silenced?.reason], [untilMs, REASON],
    'the API has the silence: until and reason');
  const silences = detail.events.filter((e) => e.event === 'silence');
  same(silences.map((e) => [e.actor, e.reason, Date.parse(e.until)]), [[USER, REASON, untilMs]],
    'the site\'s events have one silence, by the user, with its reason and end');

  // --- the list
  mark = exchanges.length;
  await navigation(() => click(page, 'nav a[href="/"]'));
  same(since(mark), ['GET / 200'], 'the page\'s link goes back to the list');
  const listedAfter = JSON.parse((await request(boardPort, 'GET', '/api/sites', auth)).body).sites;
  same(listedAfter.filter((s) => s.silenced).map((s) => [s.site_key, s.silenced.reason]), [[SITE, REASON]],
    '/api/sites (what the list\'s script reads) has the silence on that site only');
  const marksSilenced = await page.eval(ROW_MARKS);
  same(Object.keys(marksSilenced).filter((k) => marksSilenced[k]), [SITE], 'the list marks the silenced site, only it');

  // --- unsilence from the page
  await navigation(() => click(page, `table.sites a.site-name[href="/sites/${SITE}"]`));
  mark = exchanges.length;
  await navigation(() => click(page, 'form.unsilence button[type=submit]'));
  same(since(mark), [`POST /api/sites/${SITE}/unsilence 303`, `GET /sites/${SITE} 200`],
    'the Unsilence button posts its form and the board sends the browser back');
  shown = await page.eval(SITE_PAGE);
  same([shown.silenced, shown.unsilence, shown.silence], [null, false, true],
    'the page no longer says silenced, and offers the silence form again');
  detail = await detailOf();
  same([detail.silenced ?? null, detail.events.filter((e) => e.event === 'unsilence').map((e) => e.actor)],
    [null, [USER]], 'the API has no silence, and an unsilence event by the user');
  await navigation(() => click(page, 'nav a[href="/"]'));
  const marksAfter = await page.eval(ROW_MARKS);
  same(marksAfter[SITE], false, 'the list no longer marks the site');
  same(Object.keys(marksAfter).sort(), [...seeded].sort(), 'the list still shows every site');

  // --- another origin's page posting the silence form through the operator's browser
  const eventsBefore = detail.events.length;
  const action = `${base}/api/sites/${SITE}/silence`;
  const html = foreignPage(action, { csrf, until: untilText, reason: 'forged' });
  const crossSitePort = await freePort('127.0.0.2');
  const sameSitePort = await freePort('127.0.0.1');
  servers.push(await serve('127.0.0.2', crossSitePort, html));
  servers.push(await serve('127.0.0.1', sameSitePort, html));
  for (const [origin, what] of [[`http://127.0.0.2:${crossSitePort}`, 'another site (127.0.0.2)'],
    [`http://127.0.0.1:${sameSitePort}`, 'another port of the same host']]) {
    mark = exchanges.length;
    await page.goto(`${origin}/`, seconds(20));
    const posted = await until(`the post from ${what} is answered`, () =>
      exchanges.slice(mark).find((e) => e.method === 'POST' && e.url === action), seconds(20));
    same(posted.status, 403, `a form that ${what} posts to the silence URL, with the token, is answered 403`);
    // The page the post led to, once loaded (an evaluation may meet the navigation halfway).
    const landed = await until('the post\'s answer is shown', () => page.eval(`!location.href.startsWith(
      ${JSON.stringify(origin)}) && document.readyState === 'complete' && [location.href, document.body.innerText]`)
      .catch(() => false), seconds(20));
    check(landed[0] === action && /another origin/.test(landed[1]), 'the browser shows the refusal and why',
      JSON.stringify([landed[0], landed[1].slice(0, 200)]));
    detail = await detailOf();
    same([detail.silenced ?? null, detail.events.length], [null, eventsBefore],
      `after the post from ${what} the site is not silenced and has no new event`);
  }

  // The board's own page, its form without the anti-forgery token: the origin alone is not
  // enough for a form.
  await page.goto(`${base}/sites/${SITE}`, seconds(20));
  await page.eval(`(() => { const form = document.querySelector('form.silence');
    form.querySelector('input[name=csrf]').remove();
    form.querySelector('input[name=until]').value = ${JSON.stringify(untilText)};
    form.querySelector('input[name=reason]').value = 'no token'; })()`);
  mark = exchanges.length;
  await navigation(() => click(page, 'form.silence button[type=submit]'));
  same(since(mark), [`POST /api/sites/${SITE}/silence 403`],
    'the page\'s own form without its token is answered 403');
  check(/with its token/.test(await page.eval('document.body.innerText')), 'the refusal names the token',
    await page.eval('document.body.innerText.slice(0, 200)'));
  detail = await detailOf();
  same([detail.silenced ?? null, detail.events.length], [null, eventsBefore],
    'after the form without its token the site is not silenced and has no new event');

  same(page.dialogs, [], 'no dialog was opened');
  same(page.consoleErrors, [], 'no script error');
  same(board.exitCode, null, 'the board is still running');
} catch (error) {
  check(false, 'browser tier (actions)', error.stack);
} finally {
  for (const server of servers) server.close();
  if (browser) await browser.close();
  if (board) {
    if (board.exitCode === null) board.kill('SIGTERM');
    await new Promise((r) => (board.exitCode !== null || board.signalCode !== null ? r() : board.on('exit', r)));
  }
  fs.rmSync(work, { recursive: true, force: true });
}
console.log(failed() ? `${failed()} check(s) failed` : 'all checks passed');
process.exit(failed() ? 1 : 0);
