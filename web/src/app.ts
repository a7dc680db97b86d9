import {
  ADMIN_HOST,
  ADMIN_ORIGIN,
  LOAD_TIMEOUT_MS,
  RETRY_LABEL_LIMIT,
  WINDOW_LABEL,
  frameAddress,
  isAcceptedOrigin,
} from './config';
import { log, logError, logMemory } from './log';
import { closeWindow, minimizeWindow } from './shell';

const FRAME_SANDBOX =
  'allow-same-origin allow-scripts allow-popups allow-forms allow-downloads allow-modals allow-popups-to-escape-sandbox';

// The framed application calls the print bridge on loopback. Chromium-based
// browsers ask the embedding page to delegate that to a cross-origin frame;
// WebKitGTK ignores the attribute.
const FRAME_ALLOW = 'local-network-access; loopback-network';

function element<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: { className?: string; text?: string; attrs?: Record<string, string> } = {},
  ...children: Node[]
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (props.className) node.className = props.className;
  if (props.text !== undefined) node.textContent = props.text;
  for (const [name, value] of Object.entries(props.attrs ?? {})) node.setAttribute(name, value);
  node.append(...children);
  return node;
}

// The host page: a title bar of its own over a frame with the administration
// web application, a loading overlay, and an error overlay with a retry button.
//
// loading and error are never both true. The load time-out is armed whenever
// the page enters the loading state and measures 15 s from that moment; a reload
// while already loading neither re-arms nor extends it.
export class App {
  private loading = true;
  private error = false;
  private retryCount = 0;
  private pendingTimeout: ReturnType<typeof setTimeout> | undefined;
  private frameTimestamp = 0;
  private armedBefore = false;

  private readonly frame: HTMLIFrameElement;
  private readonly loadingOverlay: HTMLDivElement;
  private readonly errorOverlay: HTMLDivElement;
  private readonly retryButton: HTMLButtonElement;

  private readonly onMessage = (event: MessageEvent) => this.handleMessage(event);

  constructor(private readonly root: HTMLElement) {
    const reload = element('button', {
      className: 'titlebar-button reload-button',
      text: '🔄',
      attrs: { title: 'Recargar aplicación', type: 'button', 'aria-label': 'Recargar aplicación' },
    });
    reload.addEventListener('click', () => this.reload());
    const minimize = element('button', { className: 'titlebar-button minimize-button', text: '—', attrs: { type: 'button' } });
    minimize.addEventListener('click', () => void this.minimize());
    const close = element('button', { className: 'titlebar-button close-button', text: '✕', attrs: { type: 'button' } });
    close.addEventListener('click', () => void this.close());

    const titleBar = element(
      'div',
      { className: 'titlebar', attrs: { 'data-drag-region': '' } },
      element('div', { className: 'titlebar-left' }, reload, element('span', { className: 'titlebar-name', text: 'Pexolin' })),
      element('div', { className: 'titlebar-right' }, minimize, close),
    );

    this.loadingOverlay = element(
      'div',
      { className: 'overlay loading-overlay' },
      element('div', { className: 'loading-icon', text: '⏳' }),
      element('div', { className: 'loading-text', text: 'Cargando Pexolin...' }),
    );

    this.retryButton = element('button', { className: 'retry-button', attrs: { type: 'button' } });
    this.retryButton.addEventListener('click', () => this.retry());
    this.errorOverlay = element(
      'div',
      { className: 'overlay error-overlay' },
      element('div', { className: 'error-icon', text: '⚠️' }),
      element('div', { className: 'error-title', text: 'Error al cargar Pexolin' }),
      element(
        'div',
        { className: 'error-text' },
        document.createTextNode(`No se pudo conectar con ${ADMIN_HOST}`),
        element('br'),
        document.createTextNode('Verifica tu conexión a internet'),
      ),
      this.retryButton,
    );

    this.frame = element('iframe', {
      className: 'app-frame',
      attrs: { sandbox: FRAME_SANDBOX, allow: FRAME_ALLOW, title: 'Pexolin' },
    });
    this.frame.addEventListener('load', () => this.frameLoaded());
    this.frame.addEventListener('error', (event) => this.frameFailed(event));

    // The address goes in before the frame joins the document: a frame inserted
    // without one loads about:blank first, and that load would end the loading state.
    this.navigateFrame();
    const content = element('div', { className: 'content' }, this.loadingOverlay, this.errorOverlay, this.frame);
    this.root.replaceChildren(element('div', { className: 'app' }, titleBar, content));
  }

  start(): void {
    this.render();
    this.rearmLoadWatch();
  }

  private navigateFrame(): void {
    this.frameTimestamp = Date.now();
    this.frame.src = frameAddress(this.frameTimestamp);
  }

  private render(): void {
    this.loadingOverlay.hidden = !this.loading;
    this.errorOverlay.hidden = !this.error;
    this.frame.classList.toggle('covered', this.loading || this.error);
    this.retryButton.textContent = `🔄 Reintentar (${this.retryCount}/${RETRY_LABEL_LIMIT})`;
  }

  private setState(next: { loading?: boolean; error?: boolean; retryCount?: number }): void {
    const wasLoading = this.loading;
    this.loading = next.loading ?? this.loading;
    this.error = next.error ?? this.error;
    this.retryCount = next.retryCount ?? this.retryCount;
    this.render();
    if (this.loading !== wasLoading) this.rearmLoadWatch();
  }

  // Runs at start and each time the loading flag flips, either way: drops the
  // previous message listener and time-out, logs the environment, and arms a
  // fresh listener and a time-out that marks the load failed only if it was
  // armed while loading.
  private rearmLoadWatch(): void {
    if (this.armedBefore) {
      log('🧹 Cleaning up event listeners and timeouts');
      window.removeEventListener('message', this.onMessage);
      this.clearPendingTimeout();
    }
    this.armedBefore = true;

    log('🚀 Pexolin App Started');
    log('Environment:', {
      userAgent: navigator.userAgent,
      timestamp: new Date().toISOString(),
      iframeTimestamp: this.frameTimestamp,
      iframeSrc: this.frame.src,
      retryCount: this.retryCount,
    });
    logMemory('💾 Memory usage:');

    fetch(ADMIN_ORIGIN, { method: 'HEAD', mode: 'no-cors' }).then(
      () => log('🌐 Initial connectivity test: SUCCESS'),
      (reason: unknown) => logError('🌐 Initial connectivity test: FAILED', reason),
    );

    window.addEventListener('message', this.onMessage);

    const armedWhileLoading = this.loading;
    this.pendingTimeout = setTimeout(() => {
      this.pendingTimeout = undefined;
      if (!armedWhileLoading) return;
      log('⏰ Timeout loading iframe, marking as error');
      logMemory('💾 Memory at timeout:', false);
      this.setState({ error: true, loading: false });
    }, LOAD_TIMEOUT_MS);
  }

  private clearPendingTimeout(): void {
    if (this.pendingTimeout !== undefined) clearTimeout(this.pendingTimeout);
    this.pendingTimeout = undefined;
  }

  private frameLoaded(): void {
    log('✅ Iframe loaded successfully');
    log('Current iframe src:', this.frame.src);
    log('Load timestamp:', new Date().toISOString());
    logMemory('💾 Memory after load:');
    try {
      const doc = this.frame.contentDocument;
      if (doc) {
        log('Iframe document title:', doc.title);
        log('Iframe document ready state:', doc.readyState);
      }
    } catch (err) {
      log('Cannot access iframe content (CORS):', err);
    }
    this.setState({ loading: false, error: false });
    this.clearPendingTimeout();
  }

  private frameFailed(event: Event): void {
    logError('❌ Iframe failed to load');
    logError('Error event:', event);
    logError('Current iframe src:', this.frame.src);
    logError('Error timestamp:', new Date().toISOString());
    logMemory('💾 Memory at error:', true, true);
    fetch(ADMIN_ORIGIN, { method: 'HEAD', mode: 'no-cors' }).then(
      () => log(`✅ ${ADMIN_HOST} is reachable`),
      (reason: unknown) => logError(`❌ ${ADMIN_HOST} is NOT reachable:`, reason),
    );
    this.setState({ error: true, loading: false });
    this.clearPendingTimeout();
  }

  private retry(): void {
    log(`🔄 Retrying iframe load (attempt ${this.retryCount + 1})`);
    this.navigateFrame();
    this.setState({ retryCount: this.retryCount + 1, loading: true, error: false });
    logMemory('💾 Memory before retry:');
  }

  private reload(): void {
    log('🔄 Manual refresh requested');
    this.navigateFrame();
    this.setState({ loading: true, error: false, retryCount: 0 });
    logMemory('💾 Memory before refresh:');
  }

  private async close(): Promise<void> {
    try {
      await closeWindow(WINDOW_LABEL);
    } catch (err) {
      logError('Closing the window failed:', err);
    }
  }

  private async minimize(): Promise<void> {
    try {
      await minimizeWindow(WINDOW_LABEL);
    } catch (err) {
      logError('Minimizing the window failed:', err);
    }
  }

  private handleMessage(event: MessageEvent): void {
    // Anything not from the administration application is not ours to answer.
    if (!isAcceptedOrigin(event.origin)) return;
    const data: unknown = event.data;
    const action = data !== null && typeof data === 'object' ? (data as { action?: unknown }).action : undefined;
    log('📨 Message received from iframe:', { action, origin: event.origin });
    switch (action) {
      case 'cerrarApp':
        log('🚪 Closing app requested');
        void this.close();
        break;
      case 'minimizarApp':
        log('⬇️ Minimizing app requested');
        void this.minimize();
        break;
      default:
        log('❓ Unknown action:', action);
    }
  }
}
