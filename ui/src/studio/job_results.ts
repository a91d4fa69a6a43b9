// What the job's results do to the queue: each result sets its entry's status, output, result size
// and error; a batch of them is folded in one pass, later results of a path winning.

import type { ImageResult } from '../bridge/commands';
import type { QueueItem } from './queue';

/** The entry after one result of its file. */
export function with_result(item: QueueItem, result: ImageResult): QueueItem {
  return {
    ...item,
    status: result.error ? 'error' : result.output ? 'done' : 'processing',
    output: result.output ?? undefined,
    resultSize: result.size,
    error: result.error ?? undefined,
  };
}

/** The queue after the results in their order; the same array when none of them is queued. */
export function apply_results(queue: QueueItem[], results: readonly ImageResult[]): QueueItem[] {
  // Each result sets every field it touches, so the last one of a path decides.
  const last = new Map<string, ImageResult>();
  for (const result of results) last.set(result.path, result);
  let changed = false;
  const next = queue.map((item) => {
    const result = last.get(item.path);
    if (!result) return item;
    changed = true;
    return with_result(item, result);
  });
  return changed ? next : queue;
}
