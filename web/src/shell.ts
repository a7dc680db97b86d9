// Calls into the desktop shell.
//
// The shell's script message handler lives in an isolated script world that
// only this top-level page gets; the page reaches it by posting to its own
// window. Replies come back the same way. Frames cannot take part: the shell's
// side only accepts messages whose source is this very window.

const INVOKE = 'pexolin:invoke';
const REPLY = 'pexolin:reply';

interface Reply {
  kind: typeof REPLY;
  id: number;
  ok: boolean;
  value?: unknown;
  error?: string;
}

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
