// QueueIndex: what the queue's membership alone decides (its paths in order, where each one is,
// names and sizes), made anew only when entries join or leave. A job's results change entries in
// place, so they find their entries here without a walk over the queue. The names are lower-cased
// for the search once, on the first search.

import type { QueueItem, StatusFilter } from './queue';
import { passes_filter } from './queue';

/**
 * Lower-casing as `toLocaleLowerCase(locale)` does it. Only Lithuanian, Turkish and Azeri map
 * letters of their own (I, J, Į, Ì, Í, Ĩ, İ); in every other locale the plain mapping gives the
 * same text, many times faster in WebKit, whose locale-aware call costs microseconds a name.
 */
export function case_folding(locale?: string): (text: string) => string {
  const probe = 'IJĮÌÍĨİ';
  if (probe.toLocaleLowerCase(locale) === probe.toLowerCase()) return (text) => text.toLowerCase();
  return (text) => text.toLocaleLowerCase(locale);
}

/** The search's letter case: the page's default locale, as the search has always matched. */
export const fold_case = case_folding();

export class QueueIndex {
  readonly paths: readonly string[];
  readonly sizes: readonly number[];
  private readonly names: readonly string[];
  private readonly at = new Map<string, number>();
  private folded: readonly string[] | null = null;

  constructor(items: readonly QueueItem[]) {
    const paths: string[] = [];
    const names: string[] = [];
    const sizes: number[] = [];
    for (const item of items) {
      // A path is queued once; should it come twice, its first entry is the one results reach.
      if (!this.at.has(item.path)) this.at.set(item.path, paths.length);
      paths.push(item.path);
      names.push(item.name);
      sizes.push(item.size);
    }
    this.paths = paths;
    this.names = names;
    this.sizes = sizes;
  }

  get length(): number {
    return this.paths.length;
  }

  position(path: string): number | undefined {
    return this.at.get(path);
  }

  /** The names lower-cased, by position. */
  folded_names(): readonly string[] {
    this.folded ??= this.names.map(fold_case);
    return this.folded;
  }
}

/**
 * The positions of the entries whose name contains the search text (any letter case) and that pass
 * the filter, in queue order; null when nothing is filtered (every entry). Only a status filter
 * reads `items`, the entries as they are now.
 */
export function filtered_positions(index: QueueIndex, search: string, filter: StatusFilter, items: readonly QueueItem[]): number[] | null {
  if (search === '' && filter === 'all') return null;
  const names = search === '' ? null : index.folded_names();
  const needle = fold_case(search);
  const kept: number[] = [];
  for (let at = 0; at < index.length; at++) {
    if (names !== null && !names[at].includes(needle)) continue;
    if (filter !== 'all' && !passes_filter(items[at], filter)) continue;
    kept.push(at);
  }
  return kept;
}
