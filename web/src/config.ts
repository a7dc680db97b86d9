// Build-time settings and constants of the page.

// The administration web application's origin, hosted in the frame. A build
// without it makes a page that fails at once rather than one that quietly
// shows another origin.
export const ADMIN_ORIGIN: string = new URL(import.meta.env.VITE_ADMIN_ORIGIN).origin;

// The web application's own development server may also drive the window.
export const DEV_ORIGIN = 'http://localhost:3000';

export const APP_VERSION: string = import.meta.env.VITE_APP_VERSION;
export const LOAD_TIMEOUT_MS = 15_000;
export const RETRY_LABEL_LIMIT = 5;

// The window that shows this page, as the shell's window table names it.
export const WINDOW_LABEL = 'main';

export const ADMIN_HOST: string = new URL(ADMIN_ORIGIN).hostname;

export function frameAddress(timestamp: number): string {
  return `${ADMIN_ORIGIN}?isWebview=true&versionApp=${APP_VERSION}&hideScrollbars=true&_t=${timestamp}`;
}

export function isAcceptedOrigin(origin: string): boolean {
  return origin === ADMIN_ORIGIN || origin === DEV_ORIGIN;
}
