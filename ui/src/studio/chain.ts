// One-at-a-time work queues of the page: each task starts after the previous one has settled, and
// a failed task doesn't break the chain.

export class TaskChain {
  private tail: Promise<unknown> = Promise.resolve();

  append<T>(task: () => Promise<T> | T): Promise<T> {
    const run = this.tail.then(task);
    this.tail = run.catch(() => {});
    return run;
  }
}

/** The details dialog (the queue's thumbnails have a pool of their own). */
export const inspection_chain = new TaskChain();
/** Before/after comparisons. */
export const comparison_chain = new TaskChain();
