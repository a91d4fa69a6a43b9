// The page's client of the desktop bridge: the shell test, command calls and event subscriptions.

export type Unlisten = () => void;

/** What the desktop shell injects before any page script runs. */
export interface VelmoraBridge {
  invoke(cmd: string, args: object): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten;
  ready(): void;
}

declare global {
  interface Window {
    velmoraBridge?: VelmoraBridge;
  }
}

function bridge(): VelmoraBridge | undefined {
  const scope = (typeof globalThis !== 'undefined' ? globalThis : window) as { velmoraBridge?: VelmoraBridge };
  return scope.velmoraBridge;
}

/** True when the page runs inside the desktop window; evaluated at each use. */
export function is_desktop_shell(): boolean {
  return Boolean(bridge());
}

/** Calls one back-end or framework command; rejects with the error text outside the shell. */
export async function invoke<T = unknown>(cmd: string, args: object = {}): Promise<T> {
  const b = bridge();
  if (!b) throw new Error('Ta operacja wymaga aplikacji desktopowej.');
  return (await b.invoke(cmd, args)) as T;
}

/** Subscribes to one back-end event; the promise yields the unsubscribe function. */
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const b = bridge();
  if (!b) return () => {};
  return b.listen(event, (payload) => handler(payload as T));
}

let readySent = false;

/** Tells the shell that the page's start-up listeners are in place; only the first call counts. */
export function signal_ready(): void {
  if (readySent) return;
  const b = bridge();
  if (!b) return;
  readySent = true;
  b.ready();
}

/**
 * The plain string form of a rejection, as the page shows it: the back end's text unchanged, and
 * "Error: " before the message of the page's own failures.
 */
export function error_text(error: unknown): string {
  return String(error);
}

/**
 * Collects the subscriptions of one mounted view. Unsubscribe functions that arrive after the view
 * was unmounted are called at once, so no handler of a gone view runs.
 */
export class Subscriptions {
  private unlisteners: Unlisten[] = [];
  private closed = false;

  add(pending: Promise<Unlisten>): void {
    pending.then(
      (unlisten) => {
        if (this.closed) unlisten();
        else this.unlisteners.push(unlisten);
      },
      () => {},
    );
  }

  get active(): boolean {
    return !this.closed;
  }

  close(): void {
    this.closed = true;
    for (const unlisten of this.unlisteners.splice(0)) unlisten();
  }
}
