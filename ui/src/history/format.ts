// The Results view's number rules: sizes, durations, savings, dates, the pager window and menu placement.

import { locale_tag } from '../i18n/language_store';
import { format_size } from '../studio/queue';

/** A UTC date-time text as a local date (medium) and time (short) in the interface language. */
export function local_date_time(text: string): string {
  const time = Date.parse(text);
  if (!Number.isFinite(time)) return text;
  return new Date(time).toLocaleString(locale_tag(), { dateStyle: 'medium', timeStyle: 'short' });
}

/** Bytes as "1.5 MB", "-2.0 KB" or "512 B"; the same rule as the queue's sizes. */
export const format_history_size: (bytes: number) => string = format_size;

/** Seconds as minutes:seconds, minutes not carried into hours (7503 → 125:03). */
export function format_history_duration(seconds: number): string {
  if (!Number.isFinite(seconds)) return '—';
  const whole = Math.max(0, Math.floor(seconds));
  const minutes = Math.floor(whole / 60);
  return `${String(minutes).padStart(2, '0')}:${String(whole % 60).padStart(2, '0')}`;
}

/** The share of the done files' bytes saved, in whole percent with halves upward; null when not shown. */
export function saved_percent(done: number, saved: number, outputSize: number): number | null {
  if (done <= 0 || saved + outputSize <= 0) return null;
  return Math.floor((saved / (saved + outputSize)) * 100 + 0.5);
}

export function page_count(total: number, size: number): number {
  return Math.max(1, Math.ceil(total / size));
}

/** The zero-based page numbers the pager shows: at most five around the current one. */
export function pager_pages(index: number, count: number): number[] {
  const first = Math.max(0, Math.min(index - 2, count - 5));
  const pages: number[] = [];
  for (let page = first; page < Math.min(first + 5, count); page++) pages.push(page);
  return pages;
}

/** Where the actions menu opens, from its button's rectangle and the window's inner size. */
export function menu_position(
  button: { right: number; bottom: number },
  window_size: { width: number; height: number },
): { left: number; top: number } {
  return {
    left: Math.max(8, Math.min(window_size.width - 220, button.right - 205)),
    top: Math.min(window_size.height - 245, button.bottom + 5),
  };
}

/** The statistics card of the processing time: minutes to one decimal from a minute on. */
export function stats_duration(seconds: number): { text: string; value: string } {
  if (seconds >= 60) return { text: '{0} min', value: (seconds / 60).toFixed(1) };
  return { text: '{0} s', value: String(Math.round(seconds)) };
}
