// Size estimates of the queue: one round at a time over the whole queue, 600 ms after the last
// change, one file at a time with a 40 ms pause, each under a 30-second limit; any change cancels
// the round and starts a new one.

import { estimate_chain, type TaskChain } from './chain';
import { format_size } from './queue';

export interface SizeEstimate {
  status: 'queued' | 'processing' | 'done' | 'error';
  size?: number;
  error?: string;
}

export type EstimateMap = ReadonlyMap<string, SizeEstimate>;

export const ESTIMATE_DELAY_MS = 600;
export const ESTIMATE_PAUSE_MS = 40;
export const ESTIMATE_LIMIT_MS = 30_000;
export const TIMED_OUT = 'Analiza przekroczyła 30 s. Zmień ustawienia lub ponów analizę.';
export const BAD_RESULT = 'Nieprawidłowy wynik analizy';
export const BAD_SIZE = 'Nieprawidłowe wymiary';

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** The estimate, or the timeout failure once the limit has passed; a late answer is ignored. */
function within_limit<T>(work: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(TIMED_OUT)), ms);
    work.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

function failure_text(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export interface RoundInput {
  paths: readonly string[];
  maxWidth: number;
  maxHeight: number;
  busy: boolean;
  estimate: (path: string) => Promise<unknown>;
}

/**
 * The tracker's rounds. `publish` receives a fresh map after every step; `start` begins a new
 * round (cancelling the previous one); `stop` cancels without starting.
 */
export class EstimateRounds {
  private map = new Map<string, SizeEstimate>();
  private round = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly publish: (map: EstimateMap) => void,
    private readonly chain: TaskChain = estimate_chain,
  ) {}

  stop(): void {
    this.round++;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  start(input: RoundInput): void {
    this.stop();
    // While a job runs the rows keep what they had.
    if (input.busy) return;
    const round = this.round;
    this.map = new Map(input.paths.map((path) => [path, { status: 'queued' }]));
    if (input.paths.length > 0 && (input.maxWidth < 1 || input.maxHeight < 1)) {
      for (const path of input.paths) this.map.set(path, { status: 'error', error: BAD_SIZE });
    }
    this.emit();
    if (input.paths.length === 0 || input.maxWidth < 1 || input.maxHeight < 1) return;
    const paths = [...input.paths];
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.chain.append(() => this.walk(round, paths, input.estimate));
    }, ESTIMATE_DELAY_MS);
  }

  private emit(): void {
    this.publish(new Map(this.map));
  }

  private async walk(round: number, paths: string[], estimate: (path: string) => Promise<unknown>): Promise<void> {
    for (const path of paths) {
      if (round !== this.round) return;
      this.map.set(path, { status: 'processing' });
      this.emit();
      let next: SizeEstimate;
      try {
        const size = await within_limit(
          Promise.resolve().then(() => estimate(path)),
          ESTIMATE_LIMIT_MS,
        );
        next =
          typeof size === 'number' && Number.isFinite(size) && size >= 0
            ? { status: 'done', size }
            : { status: 'error', error: BAD_RESULT };
      } catch (error) {
        next = { status: 'error', error: failure_text(error) };
      }
      if (round !== this.round) return;
      this.map.set(path, next);
      this.emit();
      await sleep(ESTIMATE_PAUSE_MS);
    }
  }
}

/** Entries whose estimate is missing, waiting or running. */
export function pending_count(paths: readonly string[], map: EstimateMap): number {
  let count = 0;
  for (const path of paths) {
    const status = map.get(path)?.status;
    if (status === undefined || status === 'queued' || status === 'processing') count++;
  }
  return count;
}

export interface EstimateLine {
  /** A source text to translate, or a finished text when `data` is set. */
  text: string;
  data?: boolean;
  increase?: boolean;
  title?: string;
}

/** The row's estimate line; null shows nothing. */
export function estimate_line(estimate: SizeEstimate | undefined, sourceSize: number, busy: boolean, pending: number): EstimateLine | null {
  if (estimate?.size !== undefined) {
    const saving = sourceSize > 0 ? Math.round(((sourceSize - estimate.size) / sourceSize) * 100) : 0;
    return { text: `${saving === 0 ? 0 : saving}% · → ${format_size(estimate.size)}`, data: true, increase: estimate.size > sourceSize };
  }
  if (estimate?.status === 'error') return { text: 'Błąd analizy', title: estimate.error };
  if (busy) return null;
  if (estimate?.status === 'processing') return { text: 'Obliczanie…' };
  return { text: pending > 0 ? 'Oczekuje na analizę' : 'Brak szacunku' };
}
