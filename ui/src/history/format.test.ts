import { describe, expect, it } from 'vitest';
import { csv_cell, history_csv } from './csv';
import { format_history_duration, format_history_size, menu_position, pager_pages, saved_percent, stats_duration } from './format';
import type { JobSummary } from '../bridge/records';
import { applied_operations } from './records';

describe('format_history_size', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1023.6, '1024 B'],
    [1024, '1.0 KB'],
    [-2048, '-2.0 KB'],
    [1_048_575, '1024.0 KB'],
    [1_048_576, '1.0 MB'],
    [-1_572_864, '-1.5 MB'],
    [5_000_000_000, '4768.4 MB'],
  ])('%d bytes → %s', (bytes, text) => {
    expect(format_history_size(bytes)).toBe(text);
  });
});

describe('format_history_duration', () => {
  it.each([
    [0, '00:00'],
    [59.99, '00:59'],
    [75.9, '01:15'],
    [600, '10:00'],
    [7503, '125:03'],
    [Number.NaN, '—'],
  ])('%d s → %s', (seconds, text) => {
    expect(format_history_duration(seconds)).toBe(text);
  });

  it('writes the statistics card in minutes from one minute on', () => {
    expect(stats_duration(59.4)).toEqual({ text: '{0} s', value: '59' });
    expect(stats_duration(90)).toEqual({ text: '{0} min', value: '1.5' });
  });
});

describe('table formulas', () => {
  it.each([
    [3, -2048, 12288, -20],
    [1, 512, 512, 50],
    [1, 1, 199, 1], // 0.5 % rounds up
    [0, 100, 100, null],
    [2, -100, 100, null],
  ])('done %d, saved %d, output %d → %j %%', (done, saved, output, percent) => {
    expect(saved_percent(done, saved, output)).toBe(percent);
  });

  it.each([
    [10, 12, [7, 8, 9, 10, 11]], // labelled 8 to 12
    [0, 12, [0, 1, 2, 3, 4]],
    [11, 12, [7, 8, 9, 10, 11]],
    [1, 3, [0, 1, 2]],
    [0, 1, [0]],
  ])('pager at index %d of %d pages shows %j', (index, count, pages) => {
    expect(pager_pages(index, count)).toEqual(pages);
  });

  it('keeps the actions menu inside the window', () => {
    expect(menu_position({ right: 1400, bottom: 900 }, { width: 1440, height: 960 })).toEqual({ left: 1195, top: 715 });
    expect(menu_position({ right: 100, bottom: 40 }, { width: 1440, height: 960 })).toEqual({ left: 8, top: 45 });
    expect(menu_position({ right: 1500, bottom: 40 }, { width: 1000, height: 700 })).toEqual({ left: 780, top: 45 });
  });
});

const job = (patch: Partial<JobSummary>): JobSummary => ({
  id: 1,
  createdAt: '2026-03-09T10:00:00.000Z',
  status: 'completed',
  pipeline: { presetName: '', format: 'webp' },
  title: '',
  notes: '',
  finishedAt: '2026-03-09T10:00:05.000Z',
  total: 2,
  done: 2,
  errors: 0,
  inputSize: 4096,
  outputSize: 1024,
  saved: 3072,
  thumbnail: null,
  duration: 5.25,
  ...patch,
});

describe('CSV export', () => {
  it.each([
    ['plain', '"plain"'],
    ['=SUM(A1)', `"'=SUM(A1)"`],
    ['+1', `"'+1"`],
    ['@cmd', `"'@cmd"`],
    ['-2', `"'-2"`],
    ['\tcalc', `"'\tcalc"`],
    ['\rcalc', `"'\rcalc"`],
    ['say "hi"', '"say ""hi"""'],
    ['=a"b', `"'=a""b"`],
    [' =x', '" =x"'],
    [-2048, '"-2048"'],
    [5.25, '"5.25"'],
    [3, '"3"'],
    [null, '""'],
    [undefined, '""'],
  ] as const)('cell %j → %s', (value, cell) => {
    expect(csv_cell(value)).toBe(cell);
  });

  it('writes a BOM, the header, the chosen rows in page order and CRLF without a final line end', () => {
    const rows = [
      job({ id: 7, title: '=SUM(A1)', saved: -2048, pipeline: { presetName: 'Web optimized', format: 'webp' } }),
      job({ id: 5, title: 'two', pipeline: null }),
      job({ id: 3, title: 'three' }),
    ];
    const text = history_csv(rows, [3, 7, 99]);
    expect([...new TextEncoder().encode(text).slice(0, 3)]).toEqual([0xef, 0xbb, 0xbf]);
    expect(text.endsWith('\r\n')).toBe(false);
    const lines = text.slice(1).split('\r\n');
    expect(lines).toEqual([
      '"id","session","created_at","preset","files","input_bytes","output_bytes","saved_bytes","duration_seconds","status","errors"',
      `"7","'=SUM(A1)","2026-03-09T10:00:00.000Z","Web optimized","2","4096","1024","-2048","5.25","completed","0"`,
      '"3","three","2026-03-09T10:00:00.000Z","webp","2","4096","1024","3072","5.25","completed","0"',
    ]);
    // A row whose pipeline is null still exports, with an empty preset cell.
    expect(history_csv(rows, [5]).split('\r\n')[1]).toContain('"5","two","2026-03-09T10:00:00.000Z","",');
  });
});

describe('applied_operations', () => {
  it.each([
    [
      'off operations are left out',
      { operationOrder: ['resize', 'crop', 'convert'], resize: true, crop: false, convert: false },
      ['resize'],
    ],
    [
      'settings decide the switchless ones',
      { operationOrder: ['rotate', 'sharpen', 'color', 'watermark'], rotation: 90, sharpen: 0, contrast: 10, watermarkPath: '' },
      ['rotate', 'color'],
    ],
    ['missing settings read as defaults', { operationOrder: ['resize', 'ai'] }, ['resize']],
    ['ids from other pipelines stay', { operationOrder: ['flip', 'crop', 'metadata'], crop: false }, ['flip', 'metadata']],
    ['no order, no operations', { resize: true }, []],
  ])('%s', (_name, pipeline, expected) => {
    expect(applied_operations(pipeline)).toEqual(expected);
  });

  it('a missing pipeline has none', () => {
    expect(applied_operations(null)).toEqual([]);
  });
});
