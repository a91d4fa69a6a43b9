// Size estimates of the queue: one round at a time, 600 ms after the last change; each round
// estimates the rows shown (in queue order), several files at a time through the estimate pool,
// each under a 30-second limit with a 40 ms pause before its slot takes the next file; any change
// cancels the round and starts a new one. An estimate already made for the same file and
// configuration is taken again instead of asked for.

import { FrameBatch } from './frame_batch';
import { format_size } from './queue';
import { estimate_pool, type Release, type WorkPool } from './work_pool';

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
/** Configurations whose estimates are kept; the one used longest ago goes first. */
const KEPT_CONFIGURATIONS = 8;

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
  /** What a file's estimate is kept under: the configuration's text and the file's key; none keeps nothing. */
  memo?: { config: string; file: (path: string) => string };
}

interface Round {
  id: number;
  order: Map<string, number>;
  paths: readonly string[];
  estimate: (path: string) => Promise<unknown>;
  /** The estimates kept for this configuration, by file key, and the file key of a path. */
  kept?: Map<string, number>;
  file?: (path: string) => string;
  /** Where the walk over every path (nothing shown) has got to. */
  cursor: number;
}

/** Publishes at once; the Studio passes a frame batch instead. */
const at_once = (flush: () => void) => flush();

/**
 * The tracker's rounds. `publish` receives a fresh map after the steps of a moment; `start` begins
 * a new round (cancelling the previous one); `stop` cancels without starting; `show` names the
 * rows in view, the only ones estimated (every path until it is first called).
 */
export class EstimateRounds {
  private map = new Map<string, SizeEstimate>();
  private round = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private active: Round | null = null;
  private shown: ReadonlySet<string> | null = null;
  private asking = false;
  private dirty = false;
  private readonly kept = new Map<string, Map<string, number>>();

  constructor(
    private readonly publish: (map: EstimateMap) => void,
    private readonly pool: WorkPool = estimate_pool,
    private readonly defer: (flush: () => void) => void = at_once,
  ) {}

  stop(): void {
    this.round++;
    this.active = null;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  show(paths: readonly string[]): void {
    this.shown = new Set(paths);
    this.pump();
  }

  start(input: RoundInput): void {
    this.stop();
    // While a job runs the rows keep what they had; what was kept is forgotten, since the job may
    // change the files.
    if (input.busy) {
      this.kept.clear();
      return;
    }
    const round = this.round;
    const invalid = input.maxWidth < 1 || input.maxHeight < 1;
    this.map = new Map();
    const kept = input.memo && this.kept_for(input.memo.config);
    const file = input.memo?.file;
    for (const path of input.paths) {
      const size = invalid || !kept || !file ? undefined : kept.get(file(path));
      this.map.set(
        path,
        invalid ? { status: 'error', error: BAD_SIZE } : size !== undefined ? { status: 'done', size } : { status: 'queued' },
      );
    }
    this.emit();
    if (input.paths.length === 0 || invalid) return;
    const next: Round = {
      id: round,
      order: new Map(input.paths.map((path, index) => [path, index])),
      paths: [...input.paths],
      estimate: input.estimate,
      kept,
      file,
      cursor: 0,
    };
    this.timer = setTimeout(() => {
      this.timer = null;
      this.active = next;
      this.pump();
    }, ESTIMATE_DELAY_MS);
  }

  private emit(): void {
    if (this.dirty) return;
    this.dirty = true;
    this.defer(() => {
      this.dirty = false;
      this.publish(new Map(this.map));
    });
  }

  /** The next waiting path of the round: the first shown one in queue order. */
  private next(round: Round): string | null {
    if (this.shown === null) {
      while (round.cursor < round.paths.length) {
        const path = round.paths[round.cursor++];
        if (this.map.get(path)?.status === 'queued') return path;
      }
      return null;
    }
    let best: string | null = null;
    let bestIndex = Infinity;
    for (const path of this.shown) {
      const index = round.order.get(path);
      if (index !== undefined && index < bestIndex && this.map.get(path)?.status === 'queued') {
        best = path;
        bestIndex = index;
      }
    }
    return best;
  }

  /** Asks the pool for a slot while the round has a waiting path; each slot estimates one file. */
  private pump(): void {
    const round = this.active;
    if (!round || this.asking || !this.next_exists(round)) return;
    this.asking = true;
    void this.pool.acquire().then((release) => {
      this.asking = false;
      // The round may have changed while the slot was awaited: the current one takes it.
      const current = this.active;
      const path = current ? this.next(current) : null;
      if (!current || path === null) return release();
      void this.estimate_one(current, path, release);
      this.pump();
    });
  }

  private next_exists(round: Round): boolean {
    if (this.shown === null) return round.cursor < round.paths.length;
    for (const path of this.shown) if (round.order.has(path) && this.map.get(path)?.status === 'queued') return true;
    return false;
  }

  private async estimate_one(round: Round, path: string, release: Release): Promise<void> {
    this.map.set(path, { status: 'processing' });
    this.emit();
    let next: SizeEstimate;
    try {
      const size = await within_limit(
        Promise.resolve().then(() => round.estimate(path)),
        ESTIMATE_LIMIT_MS,
      );
      next =
        typeof size === 'number' && Number.isFinite(size) && size >= 0 ? { status: 'done', size } : { status: 'error', error: BAD_RESULT };
    } catch (error) {
      next = { status: 'error', error: failure_text(error) };
    }
    if (round.id !== this.round) return release();
    if (next.size !== undefined && round.kept && round.file) round.kept.set(round.file(path), next.size);
    this.map.set(path, next);
    this.emit();
    await sleep(ESTIMATE_PAUSE_MS);
    release();
  }

  /** The estimates kept for a configuration, which becomes the most recently used one. */
  private kept_for(config: string): Map<string, number> {
    const kept = this.kept.get(config) ?? new Map<string, number>();
    this.kept.delete(config);
    this.kept.set(config, kept);
    for (const oldest of this.kept.keys()) {
      if (this.kept.size <= KEPT_CONFIGURATIONS) break;
      this.kept.delete(oldest);
    }
    return kept;
  }
}

/** A `defer` for EstimateRounds: the newest map goes out at most once per frame and four times a second. */
export function framed_publishing(): (flush: () => void) => void {
  const batch = new FrameBatch<() => void>((flushes) => flushes[flushes.length - 1](), { interval: 250 });
  return (flush) => batch.push(flush);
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
