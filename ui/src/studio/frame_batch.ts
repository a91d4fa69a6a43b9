// FrameBatch: gathers items pushed in quick succession and hands them over in one call, in the order
// they came, at most once per animation frame and on average no more often than once per `interval`
// ms; after a quiet moment `burst` hand-overs may follow each other frame by frame. The job's
// results go through one, so a stream of events costs the page a few updates a second, while the
// few results of a small job still show (and are announced) one by one.

export interface FrameBatchOptions {
  /** The average least time between two hand-overs, in ms. */
  interval?: number;
  /** How many hand-overs may follow each other at frame rate after a quiet moment. */
  burst?: number;
  /** Runs a callback at the next frame; a timer stands in where frames are held back. */
  frame?: (callback: () => void) => void;
}

function next_frame(callback: () => void): void {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    callback();
  };
  // A window that isn't drawn gets no frames: the timer makes sure the batch still goes out.
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(once);
  setTimeout(once, 100);
}

export class FrameBatch<T> {
  private items: T[] = [];
  private scheduled = false;
  private generation = 0;
  private readonly interval: number;
  private readonly burst: number;
  private tokens: number;
  private stamp = Date.now();
  private readonly frame: (callback: () => void) => void;

  constructor(
    private readonly handler: (items: T[]) => void,
    options: FrameBatchOptions = {},
  ) {
    this.interval = options.interval ?? 0;
    this.burst = Math.max(1, options.burst ?? 1);
    this.tokens = this.burst;
    this.frame = options.frame ?? next_frame;
  }

  /** Hand-overs allowed now: one more per `interval` ms since the last look, up to `burst`. */
  private refill(): void {
    const now = Date.now();
    this.tokens = this.interval > 0 ? Math.min(this.burst, this.tokens + (now - this.stamp) / this.interval) : this.burst;
    this.stamp = now;
  }

  push(item: T): void {
    this.items.push(item);
    if (this.scheduled) return;
    this.scheduled = true;
    const generation = this.generation;
    this.refill();
    const wait = this.tokens >= 1 ? 0 : (1 - this.tokens) * this.interval;
    const go = () => this.frame(() => generation === this.generation && this.flush());
    if (wait > 0) setTimeout(go, wait);
    else go();
  }

  /** Hands over what is gathered now (a run's end must see every result before it). */
  flush(): void {
    this.generation++;
    this.scheduled = false;
    if (this.items.length === 0) return;
    const items = this.items;
    this.items = [];
    this.refill();
    this.tokens = Math.max(0, this.tokens - 1);
    this.handler(items);
  }

  /** Drops what is gathered; nothing is handed over afterwards unless pushed again. */
  close(): void {
    this.generation++;
    this.scheduled = false;
    this.items = [];
  }
}
