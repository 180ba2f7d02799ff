// Small helpers for the browser tier's scripts: one printed line per check, bounded waits,
// a free loopback port, plain HTTP to the board, and a click as a user makes it.
import http from 'node:http';
import net from 'node:net';

export const scale = Number(process.env.VENKOIP_TEST_TIME_SCALE || 1);
export const seconds = (s) => s * 1000 * scale;

let failures = 0;
export const failed = () => failures;

// Prints "ok" or "FAIL" and the check's name; a failure adds what was seen.
export function check(condition, what, detail = '') {
  console.log(`${condition ? 'ok  ' : 'FAIL'}  ${what}${condition || !detail ? '' : `: ${detail}`}`);
  if (!condition) failures++;
  return Boolean(condition);
}

export function same(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  return check(a === e, what, `got ${a}, expected ${e}`);
}

// The predicate's first truthy value, asked every 200 ms; throws after timeoutMs.
export async function until(what, predicate, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// A port nobody listens on at the moment, on `host`.
export async function freePort(host = '127.0.0.1') {
  return (await freePorts(1, host))[0];
}

// `count` different ports nobody listens on at the moment, on `host`: each is held until
// all are found, so two of them are never the same port handed out twice.
export async function freePorts(count, host = '127.0.0.1') {
  const servers = [];
  try {
    for (let i = 0; i < count; i += 1) {
      servers.push(await new Promise((resolve, reject) => {
        const server = net.createServer();
        server.on('error', reject);
        server.listen(0, host, () => resolve(server));
      }));
    }
    return servers.map((server) => server.address().port);
  } finally {
    await Promise.all(servers.map((server) => new Promise((r) => server.close(r))));
  }
}

// One request to 127.0.0.1:port: { status, headers, body }.
export function request(port, method, target, headers = {}, body = undefined) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers, agent: false },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => { text += chunk; });
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
      });
    req.setTimeout(seconds(10), () => req.destroy(new Error(`${method} ${target}: timeout`)));
    req.on('error', reject);
    req.end(body);
  });
}

// A left click in the middle of the element `selector` matches, through the browser's input
// events (so the page sees a real click, focus and a user activation), after scrolling it
// into view. Throws when nothing matches or the element has no size.
export async function click(page, selector) {
  const box = await page.eval(`(() => { const e = document.querySelector(${JSON.stringify(selector)});
    if (!e) return null; e.scrollIntoView({ block: 'center' }); const r = e.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2, w: r.width, h: r.height }; })()`);
  if (!box || box.w === 0 || box.h === 0) throw new Error(`click: nothing to click at ${selector}`);
  for (const type of ['mouseMoved', 'mousePressed', 'mouseReleased']) {
    await page.send('Input.dispatchMouseEvent',
      { type, x: box.x, y: box.y, button: type === 'mouseMoved' ? 'none' : 'left', clickCount: 1 });
  }
}

// The report target for `site` as the service writes it: the identifier's UTF-8 bytes, with
// only control bytes, the space and bytes from 0x7F up as upper-case %XX; everything else
// ("<", "/", "%", "&", quotes) goes as it is.
export function serviceTarget(site, interval) {
  let id = '';
  for (const byte of Buffer.from(site, 'utf8')) {
    id += byte <= 0x20 || byte >= 0x7f ? `%${byte.toString(16).toUpperCase().padStart(2, '0')}`
      : String.fromCharCode(byte);
  }
  return `/ip/auto.php?siteID=${id}&interval=${interval}`;
}

// A key pressed and released through the browser's input events, as from a keyboard.
export async function press(page, key) {
  const codes = { Enter: { code: 'Enter', windowsVirtualKeyCode: 13, text: '\r' } };
  const { text, ...rest } = codes[key] ?? { code: key, windowsVirtualKeyCode: 0 };
  await page.send('Input.dispatchKeyEvent', { type: 'keyDown', key, ...rest, ...(text ? { text } : {}) });
  await page.send('Input.dispatchKeyEvent', { type: 'keyUp', key, ...rest });
}

// Records the page's requests through the DevTools Network domain. Returns a function that
// lists them: { url, type, requestHeaders, status, bodyBytes (the body's bytes as received),
// headerBytes (the response's status line and headers as received), wireBytes (what the
// browser counts as received for it), ms (request to last byte), done }.
export async function recordRequests(page) {
  const requests = new Map();
  const headerBytes = new Map();
  page.browser.on(({ sessionId, method, params }) => {
    if (sessionId !== page.sessionId || !method?.startsWith('Network.')) return;
    if (method === 'Network.requestWillBeSent') {
      requests.set(params.requestId, { url: params.request.url, type: params.type,
        requestHeaders: params.request.headers, start: params.timestamp, bodyBytes: 0, done: false });
      return;
    }
    if (method === 'Network.responseReceivedExtraInfo') {
      // May come before the request's other events.
      headerBytes.set(params.requestId, Buffer.byteLength(params.headersText ?? ''));
      return;
    }
    const request = requests.get(params.requestId);
    if (!request) return;
    if (method === 'Network.responseReceived') {
      request.status = params.response.status;
    } else if (method === 'Network.dataReceived') {
      request.bodyBytes += params.dataLength;
    } else if (method === 'Network.loadingFinished' || method === 'Network.loadingFailed') {
      request.wireBytes = params.encodedDataLength ?? 0;
      request.ms = Math.round((params.timestamp - request.start) * 1000);
      request.failed = params.errorText;
      request.done = true;
    }
  });
  await page.send('Network.enable');
  return () => [...requests].map(([id, request]) => ({ ...request, headerBytes: headerBytes.get(id) }));
}
