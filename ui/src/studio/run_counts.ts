// The counts of a run that the action bar and the announcements show: over the queue entries whose
// path is among the run's paths, by status. Counted once when a run starts or the queue's entries
// change, then kept up to date entry by entry as results come.

import type { QueueItem, QueueStatus } from './queue';

export interface RunCounts {
  finished: number;
  processing: number;
  queued: number;
  errors: number;
  total: number;
}

export const NO_COUNTS: RunCounts = { finished: 0, processing: 0, queued: 0, errors: 0, total: 0 };

function add(counts: RunCounts, status: QueueStatus | undefined, by: number): void {
  if (status === 'done' || status === 'error') counts.finished += by;
  if (status === 'processing') counts.processing += by;
  if (status === 'queued') counts.queued += by;
  if (status === 'error') counts.errors += by;
}

/** Counts the run's entries afresh. */
export function run_counts(queue: readonly QueueItem[], runPaths: ReadonlySet<string>): RunCounts {
  const counts = { ...NO_COUNTS };
  for (const item of queue) {
    if (!runPaths.has(item.path)) continue;
    counts.total++;
    add(counts, item.status, 1);
  }
  return counts;
}

/** The counts after one of the run's entries went from `before` to `after`. */
export function count_change(counts: RunCounts, before: QueueStatus | undefined, after: QueueStatus | undefined): RunCounts {
  if (before === after) return counts;
  const next = { ...counts };
  add(next, before, -1);
  add(next, after, 1);
  return next;
}
