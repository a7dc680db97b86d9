// Calls into the desktop shell.
//
// In the WebKitGTK window the shell's script message handler lives in an
// isolated script world that only this top-level page gets; the page reaches it
// by posting to its own window. In the browser window the shell gives the page
// a protocol binding instead, and takes calls only from this page's own
// top-level document. Replies come back the same way in both: a message the
// page posts to itself. Frames cannot take part: only messages whose source is
// this very window are taken as replies.

const INVOKE = 'pexolin:invoke';
const REPLY = 'pexolin:reply';

interface Reply {
  kind: typeof REPLY;
  id: number;
  ok: boolean;
  value?: unknown;
  error?: string;
}

// The browser window's binding: a function taking one string, answering nothing.
const BINDING = 'pexolinShell';

let nextId = 1;
const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void }>();

window.addEventListener('message', (event: MessageEvent) => {
  if (event.source !== window || event.origin !== window.location.origin) return;
  const data = event.data as Partial<Reply> | null;
  if (!data || data.kind !== REPLY || typeof data.id !== 'number') return;
  const call = pending.get(data.id);
  if (!call) return;
  pending.delete(data.id);
  if (data.ok) call.resolve(data.value);
  else call.reject(new Error(String(data.error ?? 'unknown shell error')));
});

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const id = nextId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    const binding = (window as unknown as Record<string, unknown>)[BINDING];
    if (typeof binding === 'function') {
      (binding as (payload: string) => void)(JSON.stringify({ id, cmd, args }));
      return;
    }
    // '/' keeps the message on this page's own origin, whatever scheme the shell serves it from.
    window.postMessage({ kind: INVOKE, id, cmd, args }, '/');
  });
}

export function closeWindow(label: string): Promise<void> {
  return invoke<void>('plugin:window|close', { label });
}

export function minimizeWindow(label: string): Promise<void> {
  return invoke<void>('plugin:window|minimize', { label });
}
