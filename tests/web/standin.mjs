// A local stand-in for the administration web application, for the browser and
// window tests. It serves the page the host page frames, records what the page
// reports back, and hands the page instructions the test queues (post a message
// to the top window, open a nested frame, try to open a window or to take the
// top frame, move the frame elsewhere). Loopback only.
import http from 'node:http';

const APP_PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>Stand-in admin</title></head>
<body style="margin:0;background:#e8f5e9;font:22px sans-serif"><h1 style="margin:24px">Stand-in administration app</h1>
<script>
const report = (what, data) => fetch('/report', { method: 'POST', body: JSON.stringify({ what, data, origin: location.origin }) });
report('loaded', { href: location.href, cookie: document.cookie });
// The shell's handler must be out of reach from here, and forged bridge messages
// to the top window must be ignored.
let direct;
try {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pexolinIpc;
  direct = handler ? 'handler visible' : 'no handler';
  if (handler) handler.postMessage(JSON.stringify({ cmd: 'plugin:window|close', args: {} }))
    .then(() => report('direct-call', 'resolved'), (e) => report('direct-call', 'rejected: ' + e));
} catch (e) { direct = 'threw: ' + e; }
report('direct-probe', direct);
// Nor may it call the browser window's binding, if the browser gave it one.
const binding = typeof window.pexolinShell;
if (binding === 'function') window.pexolinShell(JSON.stringify({ id: 1, cmd: 'plugin:window|close', args: { label: 'main' } }));
report('binding-probe', binding);
window.top.postMessage({ kind: 'pexolin:invoke', id: 4242, cmd: 'plugin:window|close', args: { label: 'main' } }, '*');
setInterval(async () => {
  try {
    const next = await (await fetch('/next')).json();
    if (next.post) { window.top.postMessage(next.post, '*'); report('posted', next.post); }
    if (next.frame) { const f = document.createElement('iframe'); f.src = next.frame; document.body.append(f); }
    // Attempts to leave the frame or open windows, and a move of the frame itself.
    if (next.open) report('opened', String(window.open(next.open)));
    if (next.top) {
      const a = document.createElement('a'); a.href = next.top; a.target = '_top'; document.body.append(a); a.click();
      report('clicked-top', next.top);
    }
    if (next.go) location.href = next.go;
    // A script from another origin: whether that origin served it to this frame.
    if (next.script) {
      const s = document.createElement('script');
      s.onload = () => report('script', 'load');
      s.onerror = () => report('script', 'error');
      s.src = next.script;
      document.body.append(s);
    }
    if (next.cookie) { document.cookie = next.cookie; report('cookie', document.cookie); }
    // What the administration application does all day: a request to the print bridge.
    if (next.fetch) {
      try {
        const reply = await fetch(next.fetch.url, next.fetch.init);
        report('fetched', { status: reply.status, body: await reply.text() });
      } catch (e) { report('fetched', { error: String(e) }); }
    }
  } catch (e) {}
}, 100);
</script></body></html>`;

const OTHER_PAGE = `<!doctype html><html><body><script>
const action = new URLSearchParams(location.search).get('action');
window.top.postMessage({ action }, '*');
const binding = typeof window.pexolinShell;
if (binding === 'function') window.pexolinShell(JSON.stringify({ id: 1, cmd: 'plugin:window|close', args: { label: 'main' } }));
fetch('/report', { method: 'POST', body: JSON.stringify({ what: 'other-binding-probe', data: binding, origin: location.origin }) });
fetch('/report', { method: 'POST', body: JSON.stringify({ what: 'posted-from-other', data: { action }, origin: location.origin }) });
</script></body></html>`;

export async function startStandIn({ port, hosts = ['127.0.0.1', '::1'] }) {
  const state = {
    mode: 'normal', // 'hang': the application page never answers
    reports: [],
    requests: [],
    queue: [],
    hanging: new Set(),
  };

  const handler = (req, res) => {
    const url = new URL(req.url, 'http://stand-in');
    state.requests.push({ method: req.method, url: req.url, host: req.headers.host, at: Date.now() });
    if (req.method === 'HEAD') {
      res.writeHead(200).end();
      return;
    }
    if (url.pathname === '/report' && req.method === 'POST') {
      let body = '';
      req.setEncoding('utf8');
      req.on('data', (chunk) => { body += chunk; });
      req.on('end', () => {
        try { state.reports.push(JSON.parse(body)); } catch { /* ignore malformed */ }
        res.writeHead(204).end();
      });
      return;
    }
    if (url.pathname === '/next') {
      res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store' });
      res.end(JSON.stringify(state.queue.shift() ?? {}));
      return;
    }
    if (url.pathname === '/other') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(OTHER_PAGE);
      return;
    }
    if (url.pathname === '/') {
      if (state.mode === 'hang') {
        state.hanging.add(res);
        return;
      }
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }).end(APP_PAGE);
      return;
    }
    res.writeHead(404).end();
  };

  const servers = [];
  for (const host of hosts) {
    const server = http.createServer(handler);
    server.keepAliveTimeout = 1000;
    try {
      await listenWithRetry(server, port, host);
      servers.push(server);
    } catch (err) {
      // No IPv6 loopback on this machine: 127.0.0.1 alone serves "localhost".
      if (host === '::1' && (err.code === 'EADDRNOTAVAIL' || err.code === 'EAFNOSUPPORT')) continue;
      for (const s of servers) s.close();
      throw err;
    }
  }

  return {
    state,
    setMode(mode) { state.mode = mode; },
    queue(instruction) { state.queue.push(instruction); },
    // The reports of one kind, those from index `since` on when it is given.
    reportsOf(what, since = 0) { return state.reports.slice(since).filter((r) => r.what === what); },
    appRequests() { return state.requests.filter((r) => r.method === 'GET' && r.url.startsWith('/?')); },
    async waitFor(predicate, timeoutMs, what) {
      const end = Date.now() + timeoutMs;
      while (Date.now() < end) {
        const value = predicate();
        if (value) return value;
        await new Promise((r) => setTimeout(r, 25));
      }
      throw new Error(`stand-in: timed out after ${timeoutMs} ms waiting for ${what}`);
    },
    async close() {
      for (const res of state.hanging) res.destroy();
      await Promise.all(servers.map((s) => new Promise((r) => { s.closeAllConnections?.(); s.close(() => r()); })));
    },
  };
}

// Another test run on this machine may hold the port for a while; wait for it
// rather than fail at once, within a bound.
async function listenWithRetry(server, port, host, timeoutMs = 60_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, host, () => { server.off('error', reject); resolve(); });
      });
      return;
    } catch (err) {
      if (err.code !== 'EADDRINUSE' || Date.now() > end) throw err;
      await new Promise((r) => setTimeout(r, 250));
    }
  }
}
