// Every line the page writes starts with this prefix so that the shell's lines
// stand out in the web view's console next to the hosted application's own.
const PREFIX = '[Pexolin Shell]:';

export function log(...parts: unknown[]): void {
  console.log(PREFIX, ...parts);
}

export function logError(...parts: unknown[]): void {
  console.error(PREFIX, ...parts);
}

interface MemoryInfo {
  usedJSHeapSize: number;
  totalJSHeapSize: number;
  jsHeapSizeLimit: number;
}

const toMB = (bytes: number) => `${Math.round(bytes / 1048576)}MB`;

// Not every web view reports heap figures; where it does not, nothing is logged.
export function logMemory(label: string, withLimit = true, error = false): void {
  const memory = (performance as Performance & { memory?: MemoryInfo }).memory;
  if (!memory) return;
  const figures: Record<string, string> = {
    used: toMB(memory.usedJSHeapSize),
    total: toMB(memory.totalJSHeapSize),
  };
  if (withLimit) figures.limit = toMB(memory.jsHeapSizeLimit);
  (error ? logError : log)(label, figures);
}
