// The real pexolin-admin window under Xvfb + openbox (with-xvfb.sh starts both).
// The executable is the test build whose page frames http://localhost:3000,
// where these tests serve a stand-in for the administration application.
//
// Env: PEXOLIN_ADMIN (the executable), SCREENSHOT_DIR (where the window's
// screenshot is written), DISPLAY (from with-xvfb.sh).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { startStandIn } from '../web/standin.mjs';
import { Admin, httpGet, paintedScreenshot, printFromFrame, sleep, startPrinter, until, windowsNamed, x } from './desktop.mjs';

const exe = process.env.PEXOLIN_ADMIN;
const screenshotDir = process.env.SCREENSHOT_DIR ?? fs.mkdtempSync('/tmp/pexolin-shot-');
assert.ok(exe && fs.existsSync(exe), 'PEXOLIN_ADMIN must name the pexolin-admin test build');
assert.ok(process.env.DISPLAY, 'run under with-xvfb.sh');

// The WebKitGTK window (the default), under the name the helpers know.
const startAdmin = (env = process.env) => new Admin(exe, { env });
const screenshot = () => paintedScreenshot(path.join(screenshotDir, 'pexolin-admin.png'));

let standIn;
before(async () => { standIn = await startStandIn({ port: 3000 }); });
after(async () => { await standIn?.close(); });

test('opens full screen as "Pexolin Admin", shows the title bar over the app, serves the bridge and keeps the shell out of the frame\'s reach', async () => {
  const started = standIn.state.reports.length;
  const admin = startAdmin();
  try {
    const window = await admin.fullscreenWindow();
    assert.match(window.props, /_NET_WM_NAME\(UTF8_STRING\) = "Pexolin Admin"/);

    assert.equal(await until('the bridge on 127.0.0.1:5173', 5000, () => httpGet('http://127.0.0.1:5173/').catch(() => null)), 200);

    const loaded = await standIn.waitFor(() => standIn.reportsOf('loaded', started).at(-1), 30_000, 'the app page in the frame');
    const query = new URL(loaded.data.href).searchParams;
    assert.equal(query.get('isWebview'), 'true');
    assert.equal(query.get('versionApp'), process.env.PEXOLIN_VERSION);
    assert.equal(query.get('hideScrollbars'), 'true');
    assert.match(query.get('_t'), /^\d{13}$/);

    // The framed application sees no shell handler.
    const probe = await standIn.waitFor(() => standIn.reportsOf('direct-probe').at(-1), 5000, 'the direct-call probe');
    assert.equal(probe.data, 'no handler');

    // The title bar over the app, once painted (the overlay fades out in 0.3 s,
    // later on a busy machine).
    const shot = await screenshot();
    assert.equal(shot.titleBar, 'rgb(8,22,39)', 'title bar colour');
    assert.equal(shot.app, 'rgb(232,245,233)', 'the stand-in app shown in the frame');
    // The frame's forged bridge message went out before its first report.
    assert.ok(admin.running, 'a forged bridge message from the frame must not close the window');
  } finally {
    await admin.stop();
  }
  assert.equal(admin.stdout + admin.stderr.replace(/^.*(Gtk|GLib|dbind|at-spi|libEGL|MESA).*\n/gm, ''), '', 'writes nothing of its own');
});

test('window messages: "minimizarApp" and "cerrarApp" act from http://localhost:3000 and are ignored from another origin', async () => {
  const started = standIn.state.reports.length;
  const admin = startAdmin();
  try {
    const window = await admin.fullscreenWindow();
    await standIn.waitFor(() => standIn.reportsOf('loaded', started).length > 0, 30_000, 'the app page');
    const reportsBefore = standIn.state.reports.length;

    // http://127.0.0.1:3000 is another origin than http://localhost:3000. Its
    // "cerrarApp" goes out first; once the accepted "minimizarApp" that follows
    // has acted, the page has seen both.
    standIn.queue({ frame: 'http://127.0.0.1:3000/other?action=cerrarApp' });
    await standIn.waitFor(() => standIn.reportsOf('posted-from-other', reportsBefore).length > 0, 10_000, 'the other origin\'s message');
    standIn.queue({ post: { action: 'minimizarApp' } });
    await until('the window minimised', 10_000, () => /WM_STATE.*\n\s*window state: Iconic/.test(x('xprop', '-id', window.id, 'WM_STATE')));
    assert.ok(admin.running, '"cerrarApp" from another origin must not close the window');

    standIn.queue({ post: { action: 'cerrarApp' } });
    const result = await Promise.race([admin.exited, sleep(10_000).then(() => null)]);
    assert.ok(result, '"cerrarApp" from http://localhost:3000 ends the process');
    assert.equal(result.signal, null);
  } finally {
    await admin.stop();
  }
});

test('odd strings the framed app posts (a lone surrogate, a cut emoji, a long string) leave the window working', async () => {
  const started = standIn.state.reports.length;
  const admin = startAdmin();
  try {
    const window = await admin.fullscreenWindow();
    await standIn.waitFor(() => standIn.reportsOf('loaded', started).length > 0, 30_000, 'the app page');
    const reportsBefore = standIn.state.reports.length;
    const odd = ['\uD800', `${'a'.repeat(49)}\u{1F600}`, 'x'.repeat(200_000)];
    for (const action of odd) standIn.queue({ post: { action } });
    await standIn.waitFor(() => standIn.reportsOf('posted', reportsBefore).length === odd.length,
      15_000, 'the odd messages posted');
    standIn.queue({ post: { action: 'minimizarApp' } });
    await until('the window minimised', 10_000, () => /WM_STATE.*\n\s*window state: Iconic/.test(x('xprop', '-id', window.id, 'WM_STATE')));
    standIn.queue({ post: { action: 'cerrarApp' } });
    const result = await Promise.race([admin.exited, sleep(10_000).then(() => null)]);
    assert.deepEqual(result, { code: 0, signal: null });
  } finally {
    await admin.stop();
  }
});

test('the window stays on its page: the framed app opens no window and cannot take the top frame, but moves itself', async () => {
  const started = standIn.state.reports.length;
  const admin = startAdmin();
  try {
    await admin.fullscreenWindow();
    await standIn.waitFor(() => standIn.reportsOf('loaded', started).length > 0, 30_000, 'the app page');
    const reportsBefore = standIn.state.reports.length;
    const since = (what) => standIn.reportsOf(what, reportsBefore);

    standIn.queue({ open: 'http://localhost:3000/?popup=1' });
    const opened = await standIn.waitFor(() => since('opened').at(-1), 10_000, 'window.open');
    assert.equal(opened.data, 'null');
    standIn.queue({ top: 'http://localhost:3000/?top=1' });
    await standIn.waitFor(() => since('clicked-top').length > 0, 10_000, 'the link to _top');
    // The frame moves on; had the top frame gone, nothing would report from it.
    standIn.queue({ go: 'http://localhost:3000/?moved=1' });
    await standIn.waitFor(() => since('loaded').some((r) => r.data.href.includes('moved=1')), 15_000, 'the frame moved');

    assert.equal(windowsNamed('Pexolin Admin'), 1, 'one window');
    assert.equal(windowsNamed('Stand-in admin'), 0, 'no window of the app');
    assert.ok(!standIn.state.requests.some((r) => /popup=1|top=1/.test(r.url)), 'neither address was loaded');
    const shot = await screenshot();
    assert.equal(shot.titleBar, 'rgb(8,22,39)', 'the page\'s title bar is still there');
  } finally {
    await admin.stop();
  }
});

// WebKit's web processes below `pid` (a sandbox may sit in between), from /proc.
function webProcessesOf(pid) {
  const parents = new Map();
  const names = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      names.set(Number(entry), stat.slice(stat.indexOf('(') + 1, close));
      parents.set(Number(entry), Number(stat.slice(close + 2).split(' ')[1]));
    } catch { /* ended meanwhile */ }
  }
  const below = (child) => {
    for (let p = parents.get(child); p; p = parents.get(p)) if (p === pid) return true;
    return false;
  };
  return [...names].filter(([child, name]) => name.startsWith('WebKitWebProces') && below(child)).map(([child]) => child);
}

test('a web process that dies is replaced and the page comes back with the app', async () => {
  const loadsAtStart = standIn.reportsOf('loaded').length;
  const admin = startAdmin();
  try {
    await admin.fullscreenWindow();
    await standIn.waitFor(() => standIn.reportsOf('loaded').length > loadsAtStart, 15_000, 'the app page');
    const [victim] = await until('the web process', 10_000, () => {
      const found = webProcessesOf(admin.child.pid);
      return found.length === 1 ? found : null;
    });
    const loadsBefore = standIn.reportsOf('loaded').length;
    process.kill(victim, 'SIGKILL');

    await standIn.waitFor(() => standIn.reportsOf('loaded').length > loadsBefore, 60_000, 'the app loaded again');
    const after = webProcessesOf(admin.child.pid);
    assert.equal(after.length, 1);
    assert.notEqual(after[0], victim);
    assert.ok(admin.running);
    const shot = await screenshot();
    assert.equal(shot.titleBar, 'rgb(8,22,39)', 'the page\'s title bar is back');
    assert.equal(shot.app, 'rgb(232,245,233)', 'the app is back in the frame');
  } finally {
    await admin.stop();
  }
});

test('with 127.0.0.1:5173 taken beforehand the window still opens and runs', async () => {
  // The web view's helper processes of the previous window may hold the port
  // for a moment after it closed.
  const blocker = net.createServer((socket) => socket.destroy());
  await until('127.0.0.1:5173 to be free', 10_000, () => new Promise((resolve) => {
    blocker.once('error', () => resolve(false));
    blocker.listen(5173, '127.0.0.1', () => resolve(true));
  }));
  const started = standIn.state.reports.length;
  const admin = startAdmin();
  try {
    await admin.fullscreenWindow();
    await standIn.waitFor(() => standIn.reportsOf('loaded', started).length > 0, 30_000, 'the app page');
    // The bridge gave up on the port at start, long before the app's page got here.
    assert.ok(admin.running);
  } finally {
    await admin.stop();
    await new Promise((r) => blocker.close(r));
  }
  const bindLines = admin.stderr.split('\n').filter((line) => line.includes('error binding'));
  assert.deepEqual(bindLines, ['error binding to 127.0.0.1:5173: Address already in use; the window runs without the print bridge'],
    'one line tells why tickets will not print');
});

test('without a display the process stops with one fatal line', async () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const admin = startAdmin(env);
  const result = await Promise.race([admin.exited, sleep(10_000).then(() => null)]);
  try {
    assert.ok(result, 'exits');
    assert.notEqual(result.code, 0);
    assert.equal(admin.stderr, 'error while running desktop application: cannot open display\n');
  } finally {
    await admin.stop();
  }
});

test('the everyday path: the framed app prints a ticket through the bridge to a loopback printer', async () => {
  const printer = await startPrinter();
  const started = standIn.state.reports.length;
  const admin = startAdmin();
  try {
    await admin.fullscreenWindow();
    await standIn.waitFor(() => standIn.reportsOf('loaded', started).length > 0, 30_000, 'the app page');
    await printFromFrame(standIn, printer);
  } finally {
    await admin.stop();
    await printer.close();
  }
});
