// The Local Network Access policy that the Debian package installs, in the
// real Chromium: a page of a public origin may call the bridge on 127.0.0.1
// with the policy, and is held up without it.
//
// The page is served on 127.0.0.1:3000 under the name shop.test (a host
// resolver rule), and Chromium is told that address is public and the origin
// secure, as the administration application's https server is. The policy file comes from the same
// CMake function as the package's, for shop.test; the test puts it in
// Chromium's managed folder and removes it again however the test ends.
//
// Env: PEXOLIN_POLICY_FILE (the generated policy), PEXOLIN_ORIGIN_BRIDGE (the
// test bridge program), PEXOLIN_WEB_NODE_MODULES (playwright-core).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { createRequire } from 'node:module';

const { chromium } = createRequire(path.join(process.env.PEXOLIN_WEB_NODE_MODULES, 'noop.js'))('playwright-core');
const policySource = process.env.PEXOLIN_POLICY_FILE;
const SHOP = 'http://shop.test:3000';
const MANAGED = '/etc/chromium/policies/managed';
const installedPolicy = path.join(MANAGED, `pexolin-test-${process.pid}.json`);
let createdFolders = [];

function removePolicy() {
  fs.rmSync(installedPolicy, { force: true });
  for (const folder of createdFolders.reverse()) {
    try { fs.rmdirSync(folder); } catch { /* not empty: someone else's */ }
  }
  createdFolders = [];
}
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => { removePolicy(); process.exit(1); });
process.on('exit', removePolicy);

function installPolicy() {
  for (const folder of ['/etc/chromium/policies', MANAGED]) {
    if (!fs.existsSync(folder)) {
      fs.mkdirSync(folder);
      createdFolders.push(folder);
    }
  }
  fs.copyFileSync(policySource, installedPolicy);
}

let bridge, bridgePort, shop;

before(async () => {
  assert.deepEqual(JSON.parse(fs.readFileSync(policySource, 'utf8')), { LocalNetworkAccessAllowedForUrls: [SHOP] });
  bridge = spawn(process.env.PEXOLIN_ORIGIN_BRIDGE, [SHOP], { stdio: ['pipe', 'pipe', 'inherit'] });
  const firstLine = await new Promise((resolve, reject) => {
    readline.createInterface({ input: bridge.stdout }).once('line', resolve);
    bridge.once('exit', (code) => reject(new Error(`the test bridge ended (${code})`)));
  });
  bridgePort = Number(firstLine);
  assert.ok(bridgePort > 0, `the bridge's port: ${firstLine}`);
  shop = http.createServer((req, res) => res.writeHead(200, { 'content-type': 'text/html' }).end('<title>shop</title>'));
  await new Promise((resolve, reject) => shop.once('error', reject).listen(3000, '127.0.0.1', resolve));
});

after(async () => {
  removePolicy();
  bridge?.stdin.end();
  await new Promise((resolve) => shop?.close(resolve));
});

// Calls the bridge from the shop's page: GET / and a POST whose JSON content
// type makes the browser send a CORS preflight first. Without the policy the
// browser may hold the call on a permission prompt nobody answers, so the
// wait is bounded and a call still pending counts as not reaching it.
async function callBridgeFromShop() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'pexolin-policy-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--host-resolver-rules=MAP shop.test 127.0.0.1', '--ip-address-space-overrides=127.0.0.1:3000=public',
      // Browsers let only secure contexts ask for local network access; the
      // administration application is served over https, the test page is
      // made one the same way.
      `--unsafely-treat-insecure-origin-as-secure=${SHOP}`],
  });
  try {
    const page = context.pages()[0] ?? await context.newPage();
    await page.goto(`${SHOP}/`);
    return await page.evaluate(async (bridge) => {
      const bounded = (call) => Promise.race([
        call.then(async (r) => ({ status: r.status, body: await r.text() }), (e) => ({ error: String(e) })),
        new Promise((resolve) => setTimeout(() => resolve({ error: 'no answer within 8 s' }), 8000)),
      ]);
      return {
        root: await bounded(fetch(`${bridge}/`)),
        drawer: await bounded(fetch(`${bridge}/open-drawer`, {
          method: 'POST', headers: { 'content-type': 'application/json' }, body: '{"connection_type":"serial"}',
        })),
      };
    }, `http://127.0.0.1:${bridgePort}`);
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

test('without the policy a public page does not reach the bridge', async () => {
  removePolicy();
  const result = await callBridgeFromShop();
  assert.ok(result.root.error, `GET / reached the bridge: ${JSON.stringify(result.root)}`);
  assert.ok(result.drawer.error, `POST reached the bridge: ${JSON.stringify(result.drawer)}`);
});

test('with the package policy the same page calls the bridge', async () => {
  installPolicy();
  try {
    const result = await callBridgeFromShop();
    assert.deepEqual(result.root, { status: 200, body: 'server is running!' });
    assert.equal(result.drawer.status, 200);
    assert.match(JSON.parse(result.drawer.body).status, /^Failed to open drawer: /);
  } finally {
    removePolicy();
  }
});

test('the older private-network preflight is answered for the allowed origin only', async () => {
  const preflight = (origin) => new Promise((resolve, reject) => {
    const request = http.request({
      host: '127.0.0.1', port: bridgePort, method: 'OPTIONS', path: '/print',
      headers: { origin, 'access-control-request-method': 'POST', 'access-control-request-headers': 'content-type',
        'access-control-request-private-network': 'true' },
    }, (res) => { res.resume(); res.on('end', () => resolve(res)); });
    request.setTimeout(10000, () => request.destroy(new Error('no answer within 10 s')));
    request.on('error', reject);
    request.end();
  });
  const allowed = await preflight(SHOP);
  assert.equal(allowed.statusCode, 200);
  assert.equal(allowed.headers['access-control-allow-private-network'], 'true');
  assert.equal(allowed.headers['access-control-allow-origin'], SHOP);
  const refused = await preflight('http://elsewhere.test:3000');
  assert.equal(refused.statusCode, 403);
  assert.equal(refused.headers['access-control-allow-private-network'], undefined);
});
