// Which rows of a long list to draw: the lines that meet the visible area and a few lines around
// them, given where the list's lines lie (columns per line, the distance between lines).

export interface RowLayout {
  columns: number;
  /** Distance from one line's top to the next one's, in pixels. */
  pitch: number;
  /** Where the first line's top would be, in viewport pixels. */
  origin: number;
}

/** Rows first (inclusive) to last (exclusive). */
export interface RowRange {
  first: number;
  last: number;
}

/** The rows of the lines from `viewTop` to `viewBottom`, `overscan` lines more on each side; never less than one line. */
export function visible_rows(count: number, layout: RowLayout, viewTop: number, viewBottom: number, overscan: number): RowRange {
  const columns = Math.max(1, layout.columns);
  const lines = Math.ceil(count / columns);
  if (lines === 0) return { first: 0, last: 0 };
  const top = Math.floor((viewTop - layout.origin) / layout.pitch);
  const bottom = Math.ceil((viewBottom - layout.origin) / layout.pitch);
  const from = Math.min(lines - 1, Math.max(0, top));
  const to = Math.max(from + 1, Math.min(lines, bottom));
  const first = Math.max(0, from - overscan) * columns;
  const last = Math.min(count, Math.min(lines, to + overscan) * columns);
  return { first, last };
}

/** The room left above and below the drawn rows, so the list keeps its full height. */
export function spacer_sizes(
  count: number,
  range: RowRange,
  layout: Pick<RowLayout, 'columns' | 'pitch'>,
): { before: number; after: number } {
  const columns = Math.max(1, layout.columns);
  const lines = Math.ceil(count / columns);
  const before = Math.floor(range.first / columns) * layout.pitch;
  const after = Math.max(0, lines - Math.ceil(range.last / columns)) * layout.pitch;
  return { before, after };
}
