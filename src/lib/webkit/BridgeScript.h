#pragma once

namespace pexolin {

// The isolated script world that holds the shell's message handler. The main
// world of a page (and every frame's) cannot see handlers registered here.
inline constexpr char const* bridgeWorld = "pexolin-bridge";
inline constexpr char const* bridgeHandler = "pexolinIpc";

// Injected into the top frame of the embedded page only, in the bridge world.
// The page asks for a command by posting {kind: "pexolin:invoke", id, cmd, args}
// to its own window; only messages whose source is that very window and whose
// origin is the page's own are forwarded, so a framed application (whatever its
// origin) cannot reach the shell by posting to the top window. The reply goes
// back as {kind: "pexolin:reply", id, ok, value | error}.
//
// It also keeps links meant for a new window out of the web view: such clicks
// are handed to the shell ("plugin:shell|open"), which the capability refuses.
inline constexpr char const* bridgeScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.pexolinIpc;
  const call = (cmd, args) => handler.postMessage(JSON.stringify({ cmd: String(cmd), args: args ?? {} }));
  const reply = (message) => window.postMessage(message, '/');
  window.addEventListener('message', (event) => {
    if (event.source !== window || event.origin !== window.location.origin) return;
    const data = event.data;
    if (data === null || typeof data !== 'object' || data.kind !== 'pexolin:invoke') return;
    const id = data.id;
    call(data.cmd, data.args).then(
      (value) => reply({ kind: 'pexolin:reply', id, ok: true, value: value == null ? null : JSON.parse(value) }),
      (error) => reply({ kind: 'pexolin:reply', id, ok: false, error: String(error && error.message !== undefined ? error.message : error) }));
  });
  document.addEventListener('click', (event) => {
    const target = event.target;
    const link = target && typeof target.closest === 'function' ? target.closest('a') : null;
    if (!link || link.target !== '_blank') return;
    const href = link.href;
    if (!/^(https?:\/\/|mailto:|tel:)/i.test(href)) return;
    event.preventDefault();
    call('plugin:shell|open', { path: href }).catch((error) => console.error(String(error && error.message !== undefined ? error.message : error)));
  }, true);
})();)JS";

}
