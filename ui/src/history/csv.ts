// The CSV form of history rows, "velmora-history.csv": BOM, CRLF, every cell quoted and guarded.

import type { JobSummary } from '../bridge/records';
import { preset_label } from './records';

// Spreadsheets start a formula at any of these, a leading tab and carriage return included.
const FORMULA_START = /^[=+@\-\t\r]/;

/** One cell: numbers as JSON writes them, texts guarded against formula starts, always quoted. */
export function csv_cell(value: unknown): string {
  let text: string;
  if (value === null || value === undefined) text = '';
  else if (typeof value === 'number') text = Number.isFinite(value) ? JSON.stringify(value) : '';
  else text = String(value);
  if (typeof value === 'string' && FORMULA_START.test(text)) text = `'${text}`;
  return `"${text.split('"').join('""')}"`;
}

export const CSV_COLUMNS = [
  'id',
  'session',
  'created_at',
  'preset',
  'files',
  'input_bytes',
  'output_bytes',
  'saved_bytes',
  'duration_seconds',
  'status',
  'errors',
] as const;

function row_cells(row: JobSummary): unknown[] {
  return [
    row.id,
    row.title,
    row.createdAt,
    preset_label(row.pipeline),
    row.total,
    row.inputSize,
    row.outputSize,
    row.saved,
    row.duration,
    row.status,
    row.errors,
  ];
}

/** The page's rows whose id is chosen, in page order, as the file's text. */
export function history_csv(rows: readonly JobSummary[], chosen: readonly number[]): string {
  const wanted = new Set(chosen);
  const lines = [CSV_COLUMNS as readonly unknown[], ...rows.filter((row) => wanted.has(row.id)).map(row_cells)];
  return `\uFEFF${lines.map((cells) => cells.map(csv_cell).join(',')).join('\r\n')}`;
}
