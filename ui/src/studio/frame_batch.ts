// FrameBatch: gathers items pushed in quick succession and hands them over in one call, in the order
// they came, at most once per animation frame and no sooner than `interval` ms after the last call.
// The job's results go through one, so a burst of events costs the page one update.

export interface FrameBatchOptions {
  /** The least time between two hand-overs, in ms. */
  interval?: number;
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
  private last = -Infinity;
  private readonly interval: number;
  private readonly frame: (callback: () => void) => void;

  constructor(
    private readonly handler: (items: T[]) => void,
    options: FrameBatchOptions = {},
  ) {
    this.interval = options.interval ?? 0;
    this.frame = options.frame ?? next_frame;
  }

  push(item: T): void {
    this.items.push(item);
    if (this.scheduled) return;
    this.scheduled = true;
    const generation = this.generation;
    const wait = Math.max(0, this.last + this.interval - Date.now());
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
    this.last = Date.now();
    this.handler(items);
  }

  /** Drops what is gathered; nothing is handed over afterwards unless pushed again. */
  close(): void {
    this.generation++;
    this.scheduled = false;
    this.items = [];
  }
}
