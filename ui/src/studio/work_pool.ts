// WorkPool: at most `size` pieces of background work at a time, started in the order asked for.
// Thumbnails and estimates each have one, so that the back end works on several files at once
// without the page flooding it.

/** Frees the slot it was handed with; a second call does nothing. */
export type Release = () => void;

export class WorkPool {
  private running = 0;
  private readonly waiting: ((release: Release) => void)[] = [];

  constructor(readonly size: number) {}

  /** Resolves with a release function once a slot is free. */
  acquire(): Promise<Release> {
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      this.hand_out();
    });
  }

  /** Runs `task` in a slot, which is held until the task settles. */
  async run<T>(task: () => Promise<T> | T): Promise<T> {
    const release = await this.acquire();
    try {
      return await task();
    } finally {
      release();
    }
  }

  private hand_out(): void {
    while (this.running < this.size && this.waiting.length > 0) {
      this.running++;
      let held = true;
      const next = this.waiting.shift()!;
      next(() => {
        if (!held) return;
        held = false;
        this.running--;
        this.hand_out();
      });
    }
  }
}

/** The cores the page knows of, held within 1 and 8; 4 when the browser doesn't say. */
export function background_slots(): number {
  const cores = typeof navigator === 'undefined' ? 0 : navigator.hardwareConcurrency;
  return Math.min(8, Math.max(1, Number.isFinite(cores) && cores > 0 ? Math.floor(cores) : 4));
}

/** Thumbnails of the queue. */
export const thumbnail_pool = new WorkPool(background_slots());
/**
 * Size estimates of the queue. The back end estimates on a thread or two of its own: two asked at a
 * time keep it busy, and the rest wait here, where a row that scrolled away is dropped before it is
 * asked for.
 */
export const estimate_pool = new WorkPool(Math.min(2, background_slots()));
