import { describe, expect, it } from 'vitest';
import { spacer_sizes, visible_rows } from './row_window';

describe('visible_rows', () => {
  // A list whose first line starts at y = 100, lines 50 px apart, seen from y = 0 to 600.
  it.each([
    ['the list at the top, one column', 10_000, 1, 100, [0, 13]],
    ['scrolled by 5000 px: line 98 at the top', 10_000, 1, 100 - 5000, [95, 113]],
    ['four columns: whole lines', 10_000, 4, 100, [0, 52]],
    ['four columns, scrolled by 5000 px', 10_000, 4, 100 - 5000, [380, 452]],
    ['the end of the list', 30, 1, 100 - 1000, [15, 30]],
    ['a list far below the view: its first lines', 500, 1, 5000, [0, 4]],
    ['a list far above the view: its last lines', 500, 1, -100_000, [496, 500]],
    ['an empty list', 0, 1, 100, [0, 0]],
  ] as const)('%s', (_, count, columns, origin, expected) => {
    const range = visible_rows(count, { columns, pitch: 50, origin }, 0, 600, 3);
    expect([range.first, range.last]).toEqual(expected);
  });

  it('the room above and below and the drawn lines add up to the whole list', () => {
    for (const [count, columns, origin] of [
      [10_000, 1, -123_456],
      [10_001, 4, -40_000],
      [7, 3, 0],
    ]) {
      const layout = { columns, pitch: 50, origin };
      const range = visible_rows(count, layout, 0, 600, 3);
      const { before, after } = spacer_sizes(count, range, layout);
      const drawn = Math.ceil(range.last / columns) - range.first / columns;
      expect(before + drawn * 50 + after).toBe(Math.ceil(count / columns) * 50);
      expect(range.first % columns).toBe(0);
    }
  });
});
