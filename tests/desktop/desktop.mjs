// What the window tests share: bounded waits, reading windows back from X,
// screenshots, the program under test, and a loopback network printer.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(what, timeoutMs, probe) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(50);
  }
}

export function x(tool, ...args) {
  try {
    // Generous: X tools take seconds on a machine whose cores are all busy.
    return execFileSync(tool, args, { encoding: 'utf8', timeout: 30_000, stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    return '';
  }
}

// What a person does to a window: activate, close, click X Y..., key NAME.
// Debian's own python3 when there is one: a version manager's shim can take
// seconds to start on a busy machine.
const python = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
export function xinput(...args) {
  execFileSync(python, [path.join(path.dirname(fileURLToPath(import.meta.url)), 'xinput.py'), ...args.map(String)], { timeout: 30_000 });
}

export function screenSize() {
  const m = /dimensions:\s+(\d+)x(\d+)/.exec(x('xdpyinfo'));
  return { width: Number(m[1]), height: Number(m[2]) };
}

// pid, parent pid and process group of every process.
export function processTable() {
  return x('ps', '-eo', 'pid=,ppid=,pgid=').trim().split('\n').map((line) => line.trim().split(/\s+/).map(Number));
}

// The top-level window "Pexolin Admin" whose _NET_WM_PID is one of `owners`,
// with its state as X reports it: a window of a program that is still going
// away keeps its title for a while, so the title alone does not tell whose it is.
function findWindow(owners) {
  for (const line of x('xwininfo', '-root', '-tree').split('\n')) {
    const m = /^\s*(0x[0-9a-f]+) "Pexolin Admin": .*\s(\d+)x(\d+)\+-?\d+\+-?\d+/.exec(line);
    if (!m || Number(m[2]) < 100) continue; // GTK's 10x10 leader window
    const props = x('xprop', '-id', m[1], '_NET_WM_NAME', '_NET_WM_STATE', 'WM_STATE', '_NET_WM_PID');
    const pid = /_NET_WM_PID\(CARDINAL\) = (\d+)/.exec(props);
    if (!pid || !owners.includes(Number(pid[1]))) continue;
    return { id: m[1], width: Number(m[2]), height: Number(m[3]), props };
  }
  return null;
}

// Top-level windows on the screen with the given name.
export function windowsNamed(name) {
  return x('xwininfo', '-root', '-tree').split('\n').filter((line) => line.includes(`"${name}"`) && !/ 10x10\+/.test(line)).length;
}

export const iconic = (window) => /window state: Iconic/.test(x('xprop', '-id', window.id, 'WM_STATE'));

export class Admin {
  constructor(exe, { args = [], env = process.env } = {}) {
    this.stderr = '';
    this.stdout = '';
    this.child = spawn(exe, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stdout.on('data', (d) => { this.stdout += d; });
    this.child.stderr.on('data', (d) => { this.stderr += d; });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    this.running = true;
    this.exited.then(() => { this.running = false; });
  }

  // The program and its children: the WebKitGTK window is the program's own,
  // the browser's is its child's.
  processes() {
    return [this.child.pid, ...processTable().filter(([, ppid]) => ppid === this.child.pid).map(([pid]) => pid)];
  }

  // This program's window, not one of an earlier run that is still closing.
  findWindow() { return findWindow(this.processes()); }

  fullscreenWindow(timeoutMs = 15_000) {
    const screen = screenSize();
    return until('the window full screen', timeoutMs, () => {
      const w = this.findWindow();
      return w && w.width === screen.width && w.height === screen.height && w.props.includes('_NET_WM_STATE_FULLSCREEN') ? w : null;
    });
  }

  // The exit, or null when the process still runs after `timeoutMs`.
  async exitWithin(timeoutMs) {
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(() => resolve(null), timeoutMs); });
    try {
      return await Promise.race([this.exited, late]);
    } finally {
      clearTimeout(timer);
    }
  }

  async stop() {
    if (this.running) this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.running && this.child.kill('SIGKILL'), 3000);
    await this.exited;
    clearTimeout(timer);
  }
}

export function httpGet(url, timeoutMs = 2000) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { timeout: timeoutMs }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', reject);
  });
}

export function httpPostJson(url, body, timeoutMs = 10_000) {
  return new Promise((resolve, reject) => {
    const text = JSON.stringify(body);
    const req = http.request(url, { method: 'POST', timeout: timeoutMs, headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) } }, (res) => {
      let reply = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { reply += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: reply }));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', reject);
    req.end(text);
  });
}

// Screenshots of the screen until the pixels at `points` show the colours
// wanted (or the bound passes); the last one is kept as `file`.
export async function screenshotShowing(file, points, timeoutMs = 20_000) {
  const pixel = (px, py) => execFileSync('convert', [file, '-format', `%[pixel:p{${px},${py}}]`, 'info:'], { encoding: 'utf8' }).replace(/^srgb/, 'rgb');
  let last = null;
  try {
    return await until('the screen painted', timeoutMs, () => {
      try {
        execFileSync('bash', ['-c', `set -o pipefail; xwd -root -silent | convert xwd:- "${file}"`], { timeout: 15_000, stdio: ['ignore', 'ignore', 'pipe'] });
      } catch {
        // xwd walks every window; one that closes under it (the browser's
        // transient windows do) fails that capture, not the check.
        return null;
      }
      last = Object.fromEntries(Object.entries(points).map(([name, p]) => [name, pixel(p.x, p.y)]));
      return Object.entries(points).every(([name, p]) => last[name] === p.colour) ? last : null;
    });
  } catch {
    return last ?? {};
  }
}

export const TITLE_BAR = 'rgb(8,22,39)';
export const STAND_IN_APP = 'rgb(232,245,233)';
export const ERROR_OVERLAY = 'rgb(255,245,245)';

// The title bar over the framed stand-in app.
export function paintedScreenshot(file, timeoutMs = 20_000) {
  return screenshotShowing(file, { titleBar: { x: 400, y: 6, colour: TITLE_BAR }, app: { x: 400, y: 400, colour: STAND_IN_APP } }, timeoutMs);
}

// A network printer on 127.0.0.1:9100, where the bridge sends network
// tickets: records each connection's bytes once its client closes it.
export async function startPrinter() {
  const jobs = [];
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    const chunks = [];
    socket.on('data', (d) => chunks.push(d));
    socket.on('close', () => { sockets.delete(socket); jobs.push(Buffer.concat(chunks)); });
    socket.on('error', () => {});
  });
  await until('127.0.0.1:9100 to be free', 60_000, () => new Promise((resolve) => {
    server.once('error', () => resolve(false));
    server.listen(9100, '127.0.0.1', () => resolve(true));
  }));
  return {
    jobs,
    nextJob(timeoutMs = 15_000) {
      const count = jobs.length;
      return until('a job at the printer', timeoutMs, () => jobs.length > count && jobs[count]);
    },
    close() {
      for (const s of sockets) s.destroy();
      return new Promise((r) => server.close(r));
    },
  };
}

export const TICKET = {
  ticket_data: [{ type: 'text', text: 'Mesa 4: 2 cafés, 1 tostada' }, { type: 'qrCode', content: '17' }],
  connection_type: 'network',
  ip_address: '127.0.0.1',
};

export function withoutStatusQueries(bytes) {
  let start = 0;
  while (bytes[start] === 0x10 && bytes[start + 1] === 0x04 && bytes[start + 2] >= 1 && bytes[start + 2] <= 4) start += 3;
  return bytes.subarray(start);
}

// The framed stand-in prints TICKET with fetch, as the administration
// application does; the same ticket sent straight to the bridge afterwards
// gives the bytes the printer must have received.
export async function printFromFrame(standIn, printer) {
  const before = standIn.state.reports.length;
  const job = printer.nextJob();
  standIn.queue({ fetch: { url: 'http://127.0.0.1:5173/print', init: { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(TICKET) } } });
  const fetched = await standIn.waitFor(() => standIn.reportsOf('fetched', before)[0], 20_000, 'the frame\'s print request');
  assert.equal(fetched.data.error, undefined, `the framed app reached the bridge: ${fetched.data.error}`);
  assert.equal(fetched.data.status, 200);
  const received = await job;
  const direct = printer.nextJob();
  const reply = await httpPostJson('http://127.0.0.1:5173/print', TICKET);
  assert.equal(reply.status, 200);
  // The bridge asks a printer for its state (DLE EOT n) before the first
  // ticket, and not again once it has learnt that this one never answers:
  // compare the tickets themselves.
  assert.deepEqual(withoutStatusQueries(received), withoutStatusQueries(await direct),
    'the printer got the same bytes as for the ticket sent straight to the bridge');
  assert.ok(received.includes(Buffer.from('Mesa 4: 2 caf')), 'the ticket\'s text reached the printer');
  return { fetched, received };
}
