// QueueState: the queue's entries with their index and the current run's counts. Entries joining
// or leaving index and count the queue anew; changes of entries in place (a run's statuses, a job's
// results) touch only those entries, so their cost follows the change, not the queue.

import { QueueIndex } from './queue_index';
import type { QueueItem } from './queue';
import { count_change, run_counts, type RunCounts } from './run_counts';

export interface QueueState {
  items: QueueItem[];
  index: QueueIndex;
  /** The paths of the current or last run, and its counts. */
  run: ReadonlySet<string>;
  counts: RunCounts;
}

export function queue_state(items: QueueItem[], run: ReadonlySet<string> = new Set()): QueueState {
  return { items, index: new QueueIndex(items), run, counts: run_counts(items, run) };
}

/** The state with other entries (some may have joined or left). */
export function with_items(state: QueueState, items: QueueItem[]): QueueState {
  return items === state.items ? state : queue_state(items, state.run);
}

/** The state counting the run of `paths`. */
export function with_run(state: QueueState, paths: Iterable<string>): QueueState {
  return queue_state(state.items, new Set(paths));
}

/** The entries of `paths` replaced by `change(entry)`; paths not queued are passed over. */
export function change_entries(state: QueueState, paths: Iterable<string>, change: (item: QueueItem) => QueueItem): QueueState {
  let items: QueueItem[] | null = null;
  let counts = state.counts;
  for (const path of paths) {
    const at = state.index.position(path);
    if (at === undefined) continue;
    // The new array copies the old one's references, a native copy; nothing else of the queue is read.
    items ??= state.items.slice();
    const before = items[at];
    const after = change(before);
    items[at] = after;
    if (state.run.has(path)) counts = count_change(counts, before.status, after.status);
  }
  return items === null ? state : { ...state, items, counts };
}
