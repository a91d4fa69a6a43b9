// What the job's results do to the queue: each result sets its entry's status, output, result size
// and error; a batch of them is folded in one step, later results of a path winning.

import type { ImageResult } from '../bridge/commands';
import type { QueueItem } from './queue';
import { change_entries, type QueueState } from './queue_state';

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

/** The queue after the results in their order; the same state when none of them is queued. */
export function apply_results(state: QueueState, results: readonly ImageResult[]): QueueState {
  // Each result sets every field it touches, so the last one of a path decides.
  const last = new Map<string, ImageResult>();
  for (const result of results) last.set(result.path, result);
  return change_entries(state, last.keys(), (item) => with_result(item, last.get(item.path)!));
}
