// The real pexolin-admin (test build) with `--window browser`: Debian's
// Chromium in app mode under Xvfb + openbox (with-xvfb.sh starts both),
// driven by the program over the DevTools pipe. The page frames
// http://localhost:3000, where these tests serve a stand-in for the
// administration application; the browser is told that address is public, so
// the framed application reaches the print bridge on loopback only through
// the permission the program grants the page.
//
// Env: PEXOLIN_ADMIN (the executable), PEXOLIN_VERSION, SCREENSHOT_DIR, DISPLAY.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startStandIn } from '../web/standin.mjs';
import {
  Admin, ERROR_OVERLAY, STAND_IN_APP, TITLE_BAR, httpGet, iconic, paintedScreenshot, printFromFrame,
  processTable, screenshotShowing, startPrinter, until, windowsNamed, x, xinput,
} from './desktop.mjs';

const exe = process.env.PEXOLIN_ADMIN;
const screenshotDir = process.env.SCREENSHOT_DIR ?? fs.mkdtempSync('/tmp/pexolin-shot-');
assert.ok(exe && fs.existsSync(exe), 'PEXOLIN_ADMIN must name the pexolin-admin test build');
assert.ok(process.env.DISPLAY, 'run under with-xvfb.sh');

// --no-sandbox: CI runs as root, where Chromium refuses to start without it
// (--test-type keeps its warning bar off the page). The stand-in's address is
// made public, whichever loopback address "localhost" resolves to.
const TEST_BROWSER_ARGUMENTS = [
  ...(process.getuid() === 0 ? ['--no-sandbox', '--test-type'] : []),
  '--ip-address-space-overrides=127.0.0.1:3000=public,[::1]:3000=public',
].join(' ');

const profiles = fs.mkdtempSync(path.join(os.tmpdir(), 'pexolin-browser-'));

// Each run gets a fresh profile of its own, as a new till would, unless it
// names the cache of an earlier one.
function browserAdmin(extraEnv = {}) {
  const cache = extraEnv.XDG_CACHE_HOME ?? fs.mkdtempSync(path.join(profiles, 'cache-'));
  return new Admin(exe, {
    args: ['--window', 'browser'],
    env: { ...process.env, XDG_CACHE_HOME: cache, PEXOLIN_TEST_BROWSER_ARGUMENTS: TEST_BROWSER_ARGUMENTS, ...extraEnv },
  });
}

// The browser: the program's child, leader of a process group of its own.
function browserGroup(admin) {
  const rows = processTable();
  const leader = rows.find(([, ppid]) => ppid === admin.child.pid);
  if (!leader) return null;
  return { leader: leader[0], pids: rows.filter(([, , pgid]) => pgid === leader[0]).map(([pid]) => pid) };
}

// A process that has ended but is not yet reaped (a zombie) counts as gone:
// orphans are left to pid 1, which need not reap them soon.
const alive = (pid) => {
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, '')[0] !== 'Z';
  } catch {
    return false;
  }
};

let standIn;
before(async () => { standIn = await startStandIn({ port: 3000 }); });
after(async () => {
  await standIn?.close();
  // The last browser's processes may still be writing as they end.
  fs.rmSync(profiles, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
});

test('opens full screen as "Pexolin Admin", shows the title bar over the app, serves the bridge, listens on no port and keeps the binding out of the frames\' reach', async () => {
  standIn.setMode('normal');
  const started = standIn.state.reports.length;
  const admin = browserAdmin();
  try {
    const window = await admin.fullscreenWindow(60_000);
    assert.match(window.props, /_NET_WM_NAME\(UTF8_STRING\) = "Pexolin Admin"/);
    assert.equal(await until('the bridge on 127.0.0.1:5173', 5000, () => httpGet('http://127.0.0.1:5173/').catch(() => null)), 200);

    const loaded = await standIn.waitFor(() => standIn.reportsOf('loaded', started).at(-1), 30_000, 'the app page in the frame');
    const query = new URL(loaded.data.href).searchParams;
    assert.equal(query.get('isWebview'), 'true');
    assert.equal(query.get('versionApp'), process.env.PEXOLIN_VERSION);
    assert.equal(query.get('hideScrollbars'), 'true');
    assert.match(query.get('_t'), /^\d{13}$/);

    const shot = await paintedScreenshot(path.join(screenshotDir, 'pexolin-admin-browser.png'));
    assert.equal(shot.titleBar, TITLE_BAR, 'title bar colour');
    assert.equal(shot.app, STAND_IN_APP, 'the stand-in app shown in the frame');

    // The frame, and a frame inside it, find no binding (and call it if they did).
    assert.equal((await standIn.waitFor(() => standIn.reportsOf('binding-probe').at(-1), 5000, 'the binding probe')).data, 'undefined');
    const reportsBefore = standIn.state.reports.length;
    standIn.queue({ frame: 'http://127.0.0.1:3000/other?action=none' });
    const nested = await standIn.waitFor(() => standIn.reportsOf('other-binding-probe', reportsBefore)[0], 10_000, 'the nested frame');
    assert.equal(nested.data, 'undefined');
    // Their calls and forged bridge messages have been made; the window is still there.
    standIn.queue({ post: { action: 'unknown' } });
    await standIn.waitFor(() => standIn.reportsOf('posted', reportsBefore).length > 0, 10_000, 'a later message');
    assert.ok(admin.running, 'no frame may close the window');

    // The DevTools pipe is the browser's only channel: no process of its group listens on TCP.
    const group = browserGroup(admin);
    assert.ok(group && group.pids.length > 1, 'the browser and its helpers run in a group of their own');
    const listeners = x('ss', '-ltnpH');
    for (const pid of group.pids) assert.ok(!listeners.includes(`pid=${pid},`), `browser process ${pid} listens on TCP:\n${listeners}`);
  } finally {
    await admin.stop();
  }
  assert.equal(admin.stdout + admin.stderr, '', 'writes nothing of its own');
});

test('the everyday path: the framed app prints a ticket through the bridge to a loopback printer', async () => {
  standIn.setMode('normal');
  const started = standIn.state.reports.length;
  const printer = await startPrinter();
  const admin = browserAdmin();
  try {
    await admin.fullscreenWindow(60_000);
    await standIn.waitFor(() => standIn.reportsOf('loaded', started).length > 0, 30_000, 'the app page');
    await printFromFrame(standIn, printer);
  } finally {
    await admin.stop();
    await printer.close();
  }
});

test('"minimizarApp" minimises, the window returns to full screen when restored, and "cerrarApp" ends the program', async () => {
  standIn.setMode('normal');
  const started = standIn.state.reports.length;
  const admin = browserAdmin();
  try {
    const window = await admin.fullscreenWindow(60_000);
    await standIn.waitFor(() => standIn.reportsOf('loaded', started).length > 0, 30_000, 'the app page');
    const reportsBefore = standIn.state.reports.length;

    // Another origin's "cerrarApp" goes first; once the accepted "minimizarApp"
    // has acted, the page has seen both.
    standIn.queue({ frame: 'http://127.0.0.1:3000/other?action=cerrarApp' });
    await standIn.waitFor(() => standIn.reportsOf('posted-from-other', reportsBefore).length > 0, 10_000, 'the other origin\'s message');
    standIn.queue({ post: { action: 'minimizarApp' } });
    await until('the window minimised', 10_000, () => iconic(window));
    assert.ok(admin.running, '"cerrarApp" from another origin must not close the window');

    // The person brings it back, as a task bar would.
    xinput('activate', window.id);
    const restored = await admin.fullscreenWindow(10_000);
    assert.ok(!iconic(restored));

    standIn.queue({ post: { action: 'cerrarApp' } });
    const result = await admin.exitWithin(15_000);
    assert.ok(result, '"cerrarApp" ends the process');
    assert.deepEqual(result, { code: 0, signal: null });
  } finally {
    await admin.stop();
  }
});

// Strings the framed application may post that a browser reports in pieces:
// a lone surrogate, an emoji cut by the 50-unit preview, and one far longer
// than any preview.
const ODD_ACTIONS = ['\uD800', `${'a'.repeat(49)}\u{1F600}`, 'x'.repeat(200_000)];

test('nothing the framed app posts ends the program: odd strings, then "minimizarApp" and "cerrarApp" still work', async () => {
  standIn.setMode('normal');
  const started = standIn.state.reports.length;
  const admin = browserAdmin();
  try {
    const window = await admin.fullscreenWindow(60_000);
    await standIn.waitFor(() => standIn.reportsOf('loaded', started).length > 0, 30_000, 'the app page');
    const reportsBefore = standIn.state.reports.length;
    for (const action of ODD_ACTIONS) standIn.queue({ post: { action } });
    await standIn.waitFor(() => standIn.reportsOf('posted', reportsBefore).length === ODD_ACTIONS.length,
      15_000, 'the odd messages posted');
    standIn.queue({ post: { action: 'minimizarApp' } });
    await until('the window minimised', 15_000, () => iconic(window));
    assert.ok(admin.running, 'the odd messages must not end the program');
    xinput('activate', window.id);
    await admin.fullscreenWindow(10_000);
    standIn.queue({ post: { action: 'cerrarApp' } });
    assert.deepEqual(await admin.exitWithin(15_000), { code: 0, signal: null });
  } finally {
    await admin.stop();
  }
});

// The browser's processes of a kind (--type=renderer), in the program's browser group.
function browserProcesses(admin, type) {
  const group = browserGroup(admin);
  if (!group) return [];
  return x('ps', '-eo', 'pid=,pgid=,args=').trim().split('\n').map((line) => line.trim().match(/^(\d+)\s+(\d+)\s+(.*)$/))
    .filter((m) => m && Number(m[2]) === group.leader && m[3].includes(`--type=${type}`)).map((m) => Number(m[1]));
}

test('a page process that dies is loaded again', async () => {
  standIn.setMode('normal');
  const started = standIn.state.reports.length;
  const admin = browserAdmin();
  try {
    await standIn.waitFor(() => standIn.reportsOf('loaded', started).length > 0, 60_000, 'the app page');
    await admin.fullscreenWindow(30_000);
    const reportsBefore = standIn.state.reports.length;
    const renderers = browserProcesses(admin, 'renderer');
    assert.ok(renderers.length > 0, 'the browser runs renderers');
    for (const pid of renderers) process.kill(pid, 'SIGKILL');
    await standIn.waitFor(() => standIn.reportsOf('loaded', reportsBefore).length > 0, 60_000, 'the app page loaded again');
    const shot = await paintedScreenshot(path.join(screenshotDir, 'pexolin-admin-browser-reloaded.png'));
    assert.equal(shot.titleBar, TITLE_BAR, 'the page is back');
    assert.ok(admin.running);
    assert.match(admin.stderr, /the page's process ended/);
  } finally {
    await admin.stop();
  }
});

test('a browser that dies is started again while the bridge answers throughout; a close still ends the program', async () => {
  standIn.setMode('normal');
  const started = standIn.state.reports.length;
  const admin = browserAdmin();
  try {
    await standIn.waitFor(() => standIn.reportsOf('loaded', started).length > 0, 60_000, 'the app page');
    await admin.fullscreenWindow(30_000);
    const reportsBefore = standIn.state.reports.length;
    const { leader } = await until('the browser\'s group', 10_000, () => browserGroup(admin));
    // SIGTERM would make the browser close its windows, which is a close.
    process.kill(leader, 'SIGKILL');
    let answered = 0;
    await until('the app page loaded in a new browser', 90_000, async () => {
      assert.equal(await httpGet('http://127.0.0.1:5173/'), 200, 'the bridge answers while the browser is down');
      answered += 1;
      return standIn.reportsOf('loaded', reportsBefore).length > 0;
    });
    assert.ok(answered > 0);
    assert.notEqual(browserGroup(admin)?.leader ?? leader, leader, 'a new browser');
    assert.match(admin.stderr, /the browser ended by itself \(signal 9 \(Killed\)\); starting it again/);
    await admin.fullscreenWindow(30_000);
    standIn.queue({ post: { action: 'cerrarApp' } });
    assert.deepEqual(await admin.exitWithin(15_000), { code: 0, signal: null });
  } finally {
    await admin.stop();
  }
});

test('the page\'s files are refused to every frame but the page itself', async () => {
  standIn.setMode('normal');
  const started = standIn.state.reports.length;
  const admin = browserAdmin();
  try {
    await admin.fullscreenWindow(60_000);
    await standIn.waitFor(() => standIn.reportsOf('loaded', started).length > 0, 30_000, 'the app page');
    const reportsBefore = standIn.state.reports.length;
    standIn.queue({ script: 'https://pexolin-admin.invalid/index.html' });
    const loaded = await standIn.waitFor(() => standIn.reportsOf('script', reportsBefore)[0], 15_000, 'the script\'s fate');
    assert.equal(loaded.data, 'error');
  } finally {
    await admin.stop();
  }
});

test('the framed app\'s login survives: its third-party cookie is kept, also after the program starts again', async () => {
  standIn.setMode('normal');
  const started = standIn.state.reports.length;
  const cache = fs.mkdtempSync(path.join(profiles, 'cache-'));
  const first = browserAdmin({ XDG_CACHE_HOME: cache });
  try {
    await first.fullscreenWindow(60_000);
    await standIn.waitFor(() => standIn.reportsOf('loaded', started).length > 0, 30_000, 'the app page');
    const before = standIn.state.reports.length;
    standIn.queue({ cookie: 'pexolin_session=abc123; SameSite=None; Secure; Max-Age=3600' });
    const set = await standIn.waitFor(() => standIn.reportsOf('cookie', before)[0], 10_000, 'the cookie set');
    assert.match(set.data, /pexolin_session=abc123/);
    standIn.queue({ post: { action: 'cerrarApp' } });
    assert.deepEqual(await first.exitWithin(15_000), { code: 0, signal: null });
  } finally {
    await first.stop();
  }
  const before = standIn.state.reports.length;
  const second = browserAdmin({ XDG_CACHE_HOME: cache });
  try {
    const loaded = await standIn.waitFor(() => standIn.reportsOf('loaded', before)[0], 60_000, 'the app page again');
    assert.match(loaded.data.cookie, /pexolin_session=abc123/);
  } finally {
    await second.stop();
  }
});

test('a second program on the same profile stops naming the profile in use, and the first window stays', async () => {
  standIn.setMode('normal');
  const cache = fs.mkdtempSync(path.join(profiles, 'cache-'));
  const first = browserAdmin({ XDG_CACHE_HOME: cache });
  let second;
  try {
    await first.fullscreenWindow(60_000);
    // Its browser hands the start over to the first one's and ends at once.
    second = browserAdmin({ XDG_CACHE_HOME: cache });
    const result = await second.exitWithin(60_000);
    assert.ok(result, `the second program exits; it wrote:\n${second.stderr}`);
    assert.notEqual(result.code, 0);
    assert.match(second.stderr, /error while running desktop application: the browser profile is in use by another window\n$/);
    assert.equal(first.child.exitCode, null, 'the first program runs on');
    assert.ok(await first.fullscreenWindow(10_000), 'the first window is still there');
  } finally {
    await second?.stop();
    await first.stop();
  }
});

test('the page\'s close button ends the program, and the browser goes with it', async () => {
  standIn.setMode('normal');
  const started = standIn.state.reports.length;
  const admin = browserAdmin();
  try {
    await standIn.waitFor(() => standIn.reportsOf('loaded', started).length > 0, 60_000, 'the app page');
    await admin.fullscreenWindow(30_000);
    const { pids } = await until('the browser\'s group', 10_000, () => browserGroup(admin));
    const { width } = admin.findWindow();
    xinput('click', width - 18, 14); // the close button, 8 px from the right edge of the 28 px title bar
    const result = await admin.exitWithin(15_000);
    assert.deepEqual(result, { code: 0, signal: null });
    await until('the browser\'s processes gone', 10_000, () => pids.every((pid) => !alive(pid)));
  } finally {
    await admin.stop();
  }
});

test('closing the window through the window manager ends the program', async () => {
  standIn.setMode('normal');
  const admin = browserAdmin();
  try {
    const window = await admin.fullscreenWindow(60_000);
    xinput('close', window.id);
    const result = await admin.exitWithin(15_000);
    assert.deepEqual(result, { code: 0, signal: null });
  } finally {
    await admin.stop();
  }
});

test('when the program is killed the browser goes with it', async () => {
  standIn.setMode('normal');
  const admin = browserAdmin();
  try {
    await admin.fullscreenWindow(60_000);
    const { pids } = await until('the browser\'s group', 30_000, () => browserGroup(admin));
    admin.child.kill('SIGKILL');
    await admin.exited;
    await until('the browser\'s processes gone', 15_000, () => pids.every((pid) => !alive(pid)));
  } finally {
    await admin.stop();
  }
});

test('the window stays on its page: no window of the framed app, no F12 developer tools, no top-frame navigation', async () => {
  standIn.setMode('normal');
  const started = standIn.state.reports.length;
  const admin = browserAdmin();
  try {
    const window = await admin.fullscreenWindow(60_000);
    await standIn.waitFor(() => standIn.reportsOf('loaded', started).length > 0, 30_000, 'the app page');
    const reportsBefore = standIn.state.reports.length;
    const since = (what) => standIn.reportsOf(what, reportsBefore);

    standIn.queue({ open: 'http://localhost:3000/?popup=1' });
    await standIn.waitFor(() => since('opened').at(-1), 10_000, 'window.open');
    standIn.queue({ top: 'http://localhost:3000/?top=1' });
    await standIn.waitFor(() => since('clicked-top').length > 0, 10_000, 'the link to _top');
    xinput('activate', window.id);
    xinput('key', 'F12');
    // The frame moves on; had the top frame gone, nothing would report from it.
    standIn.queue({ go: 'http://localhost:3000/?moved=1' });
    await standIn.waitFor(() => since('loaded').some((r) => r.data.href.includes('moved=1')), 15_000, 'the frame moved');

    await until('the one window "Pexolin Admin"', 10_000, () => windowsNamed('Pexolin Admin') === 1);
    assert.equal(windowsNamed('Stand-in admin'), 0, 'no window of the app');
    // The developer tools open as a target of their own and are closed as they
    // appear; on a busy machine their window can still be on the screen a moment.
    await until('no developer tools', 10_000, () => x('xwininfo', '-root', '-tree').split('\n').every((l) => !/DevTools/.test(l)));
    assert.ok(!standIn.state.requests.some((r) => /popup=1|top=1/.test(r.url)), 'neither address was loaded');
    const shot = await paintedScreenshot(path.join(screenshotDir, 'pexolin-admin-browser-after.png'));
    assert.equal(shot.titleBar, TITLE_BAR, 'the page\'s title bar is still there');
  } finally {
    await admin.stop();
  }
});

test('a frame that never loads shows the error overlay after 15 s, and the retry loads it', async () => {
  standIn.setMode('hang');
  const admin = browserAdmin();
  try {
    await admin.fullscreenWindow(60_000);
    await standIn.waitFor(() => standIn.appRequests().length > 0, 30_000, 'the frame\'s request');
    const shot = await screenshotShowing(path.join(screenshotDir, 'pexolin-admin-browser-error.png'),
      { titleBar: { x: 400, y: 6, colour: TITLE_BAR }, overlay: { x: 40, y: 400, colour: ERROR_OVERLAY } }, 30_000);
    assert.equal(shot.overlay, ERROR_OVERLAY, 'the error overlay after the time-out');
    standIn.setMode('normal');
    const requests = standIn.appRequests().length;
    const reportsBefore = standIn.state.reports.length;
    const { width, height } = admin.findWindow();
    // The retry button sits below the centred texts; a click anywhere on its row finds it.
    await until('the retry loads the app', 20_000, () => {
      if (standIn.appRequests().length === requests) {
        const points = [];
        for (let y = Math.round(height / 2); y < height / 2 + 140; y += 10) points.push(Math.round(width / 2), y);
        xinput('click', ...points);
      }
      return standIn.reportsOf('loaded', reportsBefore).length > 0;
    });
    const shown = await paintedScreenshot(path.join(screenshotDir, 'pexolin-admin-browser-retried.png'));
    assert.equal(shown.app, STAND_IN_APP);
  } finally {
    standIn.setMode('normal');
    await admin.stop();
  }
});

test('without a browser the process stops with one fatal line', async () => {
  const emptyPath = fs.mkdtempSync(path.join(profiles, 'path-'));
  const admin = browserAdmin({ PATH: emptyPath });
  const result = await admin.exitWithin(15_000);
  try {
    assert.ok(result, 'exits');
    assert.notEqual(result.code, 0);
    assert.equal(admin.stderr,
      'error while running desktop application: no Chromium-based browser found on PATH (looked for chromium, chromium-browser, google-chrome-stable, google-chrome, microsoft-edge-stable, microsoft-edge)\n');
  } finally {
    await admin.stop();
  }
});

test('--window takes webkit or browser only', () => {
  for (const args of [['--window', 'firefox'], ['--window']]) {
    let status = 0;
    let stderr = '';
    try {
      execFileSync(exe, args, { stdio: ['ignore', 'pipe', 'pipe'], timeout: 5000 });
    } catch (e) {
      status = e.status;
      stderr = String(e.stderr);
    }
    assert.equal(status, 2, args.join(' '));
    assert.match(stderr, /^pexolin-admin: .*(unknown window 'firefox'|needs a value).*\n$/);
  }
});
