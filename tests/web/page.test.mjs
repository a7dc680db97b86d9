// The admin host page in a real browser: Debian's Chromium driven by
// playwright-core, against the page built for the administration origin
// http://127.0.0.1:3001, where a stand-in application is served. The shell's
// side of the bridge is played by an init script that records every call the
// page makes and answers it, as the shell's bridge world would.
//
// Env: PEXOLIN_WEB_DIST (the built page), PEXOLIN_WEB_NODE_MODULES (playwright-core).
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { startStandIn } from './standin.mjs';

const dist = process.env.PEXOLIN_WEB_DIST;
const nodeModules = process.env.PEXOLIN_WEB_NODE_MODULES;
assert.ok(dist && fs.existsSync(path.join(dist, 'index.html')), 'PEXOLIN_WEB_DIST must hold the built page');
const { chromium } = createRequire(path.join(nodeModules, 'noop.js'))('playwright-core');

const ADMIN = 'http://127.0.0.1:3001';
const DEV = 'http://localhost:3000';
const OTHER = 'http://localhost:3001'; // same server as ADMIN, another origin
const PREFIX = '[Pexolin Shell]: ';
const FIXED_QUERY = { isWebview: 'true', versionApp: '0.1.9', hideScrollbars: 'true' };

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png', '.woff2': 'font/woff2', '.woff': 'font/woff' };

function servePage() {
  const server = http.createServer((req, res) => {
    const pathname = new URL(req.url, 'http://page').pathname;
    const file = path.join(dist, pathname === '/' ? 'index.html' : pathname);
    if (!file.startsWith(dist) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Plays the shell's bridge world: answers {kind:'pexolin:invoke'} from the page itself.
const SHELL_STAND_IN = () => {
  window.__shellCalls = [];
  window.addEventListener('message', (event) => {
    const d = event.data;
    if (event.source !== window || !d || d.kind !== 'pexolin:invoke') return;
    window.__shellCalls.push({ cmd: d.cmd, args: d.args });
    window.postMessage({ kind: 'pexolin:reply', id: d.id, ok: true, value: null }, '/');
  });
};

let browser, pageServer, pageUrl, admin, dev, userDataDir;
let context, page, consoleLines;

before(async () => {
  pageServer = await servePage();
  pageUrl = `http://127.0.0.1:${pageServer.address().port}/index.html`;
  admin = await startStandIn({ port: 3001 });
  dev = await startStandIn({ port: 3000 });
  userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'pexolin-chromium-'));
  browser = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  await admin?.close();
  await dev?.close();
  await new Promise((r) => pageServer?.close(r));
  if (userDataDir) fs.rmSync(userDataDir, { recursive: true, force: true });
});

beforeEach(async () => {
  admin.setMode('normal');
  admin.state.requests.length = 0;
  page = await browser.newPage();
  consoleLines = [];
  page.on('console', (m) => consoleLines.push({ type: m.type(), text: m.text(), frame: m.location().url }));
  await page.addInitScript(SHELL_STAND_IN);
});

afterEach(async () => { await page?.close(); });

const visible = (selector) => page.locator(selector).isVisible();
const retryLabel = () => page.locator('.retry-button').textContent();
const shellCalls = () => page.evaluate(() => window.__shellCalls);
const frameSrc = () => page.locator('iframe.app-frame').getAttribute('src');

function assertFrameAddress(src, { notBefore, seen }) {
  assert.ok(src.startsWith(`${ADMIN}?`), src);
  const query = new URL(src).searchParams;
  for (const [key, value] of Object.entries(FIXED_QUERY)) assert.equal(query.get(key), value, `${key} in ${src}`);
  const t = Number(query.get('_t'));
  assert.match(query.get('_t'), /^\d+$/);
  assert.ok(t >= notBefore, `_t ${t} is fresh`);
  assert.ok(!seen.has(t), `_t ${t} was not used before`);
  seen.add(t);
}

// Polls `probe` until it gives something truthy, within a bound.
async function until(what, probe, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await page.waitForTimeout(25);
  }
}

async function adminFrame() {
  const deadline = Date.now() + 10_000;
  for (;;) {
    const frame = page.frames().find((f) => f.url().startsWith(`${ADMIN}/`));
    if (frame) return frame;
    if (Date.now() > deadline) throw new Error('no administration frame');
    await page.waitForTimeout(50);
  }
}

test('a frame that loads hides the overlay and shows the application; layout and tooltips', async () => {
  await page.goto(pageUrl);
  await page.locator('.loading-overlay').waitFor({ state: 'hidden', timeout: 10_000 });
  assert.equal(await visible('.error-overlay'), false);
  await page.waitForFunction(() => getComputedStyle(document.querySelector('iframe.app-frame')).opacity === '1');
  assertFrameAddress(await frameSrc(), { notBefore: 0, seen: new Set() });

  const frame = page.locator('iframe.app-frame');
  assert.equal(await frame.getAttribute('sandbox'),
    'allow-same-origin allow-scripts allow-popups allow-forms allow-downloads allow-modals allow-popups-to-escape-sandbox');
  // Chromium-based browsers let a cross-origin frame reach loopback only when its parent delegates it.
  assert.equal(await frame.getAttribute('allow'), 'local-network-access; loopback-network');
  const style = await page.evaluate(() => {
    const bar = getComputedStyle(document.querySelector('.titlebar'));
    const font = getComputedStyle(document.documentElement).fontFamily;
    return { height: bar.height, background: bar.backgroundColor, border: bar.borderBottom, font };
  });
  assert.deepEqual(style, { height: '28px', background: 'rgb(8, 22, 39)', border: '1px solid rgb(5, 15, 27)', font: style.font });
  assert.match(style.font, /^Nunito/);
  // The font comes with the page, not from a public service.
  assert.ok(await page.evaluate(async () => { await document.fonts.ready; return document.fonts.check('500 13px Nunito'); }));

  assert.equal(await page.locator('.reload-button').getAttribute('title'), 'Recargar aplicación');
  assert.equal(await page.locator('.minimize-button').getAttribute('title'), null);
  assert.equal(await page.locator('.close-button').getAttribute('title'), null);
  assert.equal(await page.locator('.titlebar-name').textContent(), 'Pexolin');

  // Loaded once: the frame still shows the address it was first given, and
  // the application was asked for once.
  const app = await adminFrame();
  const src = new URL(await frameSrc()).href;
  assert.equal(app.url(), src);
  assert.equal(admin.appRequests().length, 1);
  assert.equal(new URL(admin.appRequests()[0].url, ADMIN).href, src);
});

test('a frame that never loads: error after 15 s, retry labels without limit, reload resets the count, fresh addresses', async () => {
  admin.setMode('hang');
  await page.clock.install();
  // Paused: an installed clock otherwise goes on with real time, and on a
  // busy machine the page's load alone could eat the margins of the 15 s checks.
  await page.clock.pauseAt(new Date(Date.now() + 1000));
  // The window's own load waits for the frame, which never comes.
  await page.goto(pageUrl, { waitUntil: 'domcontentloaded' });
  await page.locator('iframe.app-frame').waitFor({ state: 'attached' });
  const seen = new Set();
  assertFrameAddress(await frameSrc(), { notBefore: 0, seen });
  assert.equal(await visible('.loading-overlay'), true);
  assert.equal(await page.locator('.loading-text').textContent(), 'Cargando Pexolin...');

  await page.clock.runFor(14_900);
  assert.equal(await visible('.loading-overlay'), true);
  assert.equal(await visible('.error-overlay'), false);
  await page.clock.runFor(200);
  assert.equal(await visible('.error-overlay'), true);
  assert.equal(await visible('.loading-overlay'), false);
  assert.equal(await page.locator('.error-title').textContent(), 'Error al cargar Pexolin');
  assert.equal(await page.locator('.error-text').innerText(), 'No se pudo conectar con 127.0.0.1\nVerifica tu conexión a internet');
  assert.equal(await retryLabel(), '🔄 Reintentar (0/5)');

  for (let n = 1; n <= 6; ++n) {
    const before = await page.evaluate(() => Date.now());
    await page.locator('.retry-button').click();
    assert.equal(await visible('.loading-overlay'), true);
    assertFrameAddress(await frameSrc(), { notBefore: before, seen });
    await page.clock.runFor(15_100);
    assert.equal(await visible('.error-overlay'), true);
    assert.equal(await retryLabel(), `🔄 Reintentar (${n}/5)`);
  }

  const before = await page.evaluate(() => Date.now());
  await page.locator('.reload-button').click();
  assert.equal(await visible('.loading-overlay'), true);
  assertFrameAddress(await frameSrc(), { notBefore: before, seen });
  // A reload while loading neither re-arms nor extends the time-out.
  await page.clock.runFor(10_000);
  await page.locator('.reload-button').click();
  assertFrameAddress(await frameSrc(), { notBefore: before, seen });
  await page.clock.runFor(5_100);
  assert.equal(await visible('.error-overlay'), true);
  assert.equal(await retryLabel(), '🔄 Reintentar (0/5)');

  const lines = consoleLines.filter((l) => l.frame.startsWith(pageUrl.replace('index.html', '')));
  assert.ok(lines.length > 0);
  for (const line of lines) assert.ok(line.text.startsWith(PREFIX), line.text);
  assert.ok(lines.some((l) => l.text.startsWith(`${PREFIX}⏰ Timeout loading iframe, marking as error`)));
});

test('messages act only from the administration and development origins', async () => {
  await page.goto(pageUrl);
  await page.locator('.loading-overlay').waitFor({ state: 'hidden', timeout: 10_000 });
  const app = await adminFrame();

  const postFrom = async (origin, data) => {
    // A frame of `origin` nested in the application posts to the top window.
    const url = `${origin}/other?action=unused`;
    await app.evaluate((u) => { const f = document.createElement('iframe'); f.src = u; document.body.append(f); }, url);
    const deadline = Date.now() + 10_000;
    let frame;
    while (!(frame = page.frames().find((f) => f.url() === url && !f.__used))) {
      if (Date.now() > deadline) throw new Error(`no frame for ${origin}`);
      await page.waitForTimeout(50);
    }
    frame.__used = true;
    await frame.evaluate((d) => window.top.postMessage(d, '*'), data);
  };
  // Waits until the page has handled everything posted so far: a message of
  // an unknown action from the application, posted last, has been logged.
  // Returns the console lines logged before that message's own two.
  let sentinels = 0;
  const settled = async (linesBefore) => {
    const action = `sentinel-${++sentinels}`;
    await app.evaluate((d) => window.top.postMessage(d, '*'), { action });
    const isSentinel = (l) => l.text.startsWith(`${PREFIX}❓ Unknown action:`) && l.text.includes(action);
    await until(`the page to log ${action}`, () => consoleLines.some(isSentinel));
    const lines = consoleLines.slice(linesBefore, consoleLines.findIndex(isSentinel)).map((l) => l.text);
    lines.splice(lines.findLastIndex((t) => t.startsWith(`${PREFIX}📨 Message received from iframe:`)), 1);
    return lines;
  };
  const cases = [
    { from: ADMIN, data: { action: 'minimizarApp' }, call: { cmd: 'plugin:window|minimize', args: { label: 'main' } } },
    { from: DEV, data: { action: 'cerrarApp' }, call: { cmd: 'plugin:window|close', args: { label: 'main' } } },
    { from: DEV, data: { action: 'minimizarApp' }, call: { cmd: 'plugin:window|minimize', args: { label: 'main' } } },
    { from: ADMIN, data: { action: 'cerrarApp' }, call: { cmd: 'plugin:window|close', args: { label: 'main' } } },
    { from: OTHER, data: { action: 'cerrarApp' }, call: null },
    { from: 'http://127.0.0.1:3000', data: { action: 'minimizarApp' }, call: null },
    { from: ADMIN, data: { action: 'borrarTodo' }, call: null, logs: '❓ Unknown action:' },
    { from: ADMIN, data: 'cerrarApp', call: null, logs: '❓ Unknown action:' },
  ];
  for (const c of cases) {
    const callsBefore = (await shellCalls()).length;
    const linesBefore = consoleLines.length;
    if (c.from === ADMIN) {
      await app.evaluate((d) => window.top.postMessage(d, '*'), c.data);
    } else {
      await postFrom(c.from, c.data);
    }
    const lines = await settled(linesBefore);
    const calls = (await shellCalls()).slice(callsBefore);
    assert.deepEqual(calls, c.call ? [c.call] : [], `${JSON.stringify(c.data)} from ${c.from}`);
    const received = lines.some((t) => t.startsWith(`${PREFIX}📨 Message received from iframe:`));
    assert.equal(received, c.from === ADMIN || c.from === DEV, `trace for ${c.from}`);
    if (c.logs) assert.ok(lines.some((t) => t.startsWith(`${PREFIX}${c.logs}`)), lines.join('\n'));
  }
});

test('the title bar buttons ask the shell to minimise and close the window', async () => {
  await page.goto(pageUrl);
  await page.locator('.minimize-button').click();
  await page.locator('.close-button').click();
  await page.waitForFunction(() => window.__shellCalls.length === 2);
  assert.deepEqual(await shellCalls(), [
    { cmd: 'plugin:window|minimize', args: { label: 'main' } },
    { cmd: 'plugin:window|close', args: { label: 'main' } },
  ]);
});

test('with the browser window\'s binding present, the page calls through it and takes the replies posted to itself', async () => {
  // Plays the browser window's shell: the binding records each call and answers
  // it the way the shell does, with a message the page posts to itself.
  await page.addInitScript(() => {
    window.__bindingCalls = [];
    window.pexolinShell = (payload) => {
      const call = JSON.parse(payload);
      window.__bindingCalls.push(call);
      const reply = call.cmd === 'plugin:window|close'
        ? { kind: 'pexolin:reply', id: call.id, ok: false, error: 'refused for the test' }
        : { kind: 'pexolin:reply', id: call.id, ok: true, value: null };
      // After the call has returned, as the shell's answer comes.
      queueMicrotask(() => window.postMessage(reply, '/'));
    };
  });
  await page.goto(pageUrl);
  await page.locator('.minimize-button').click();
  await page.locator('.close-button').click();
  await page.waitForFunction(() => window.__bindingCalls.length === 2);
  const calls = await page.evaluate(() => window.__bindingCalls);
  assert.deepEqual(calls.map(({ cmd, args }) => ({ cmd, args })), [
    { cmd: 'plugin:window|minimize', args: { label: 'main' } },
    { cmd: 'plugin:window|close', args: { label: 'main' } },
  ]);
  assert.ok(Number.isInteger(calls[0].id) && calls[1].id !== calls[0].id, 'each call has an id of its own');
  // Nothing went the WebKitGTK way, and the refusal reached the page's error log.
  assert.deepEqual(await shellCalls(), []);
  await until('the refusal logged', () => consoleLines.some((l) => l.type === 'error' && l.text.includes('Closing the window failed')));
});
