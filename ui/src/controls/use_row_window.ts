// useRowWindow: draws only the rows of a long list that are in view or near it. The list's element
// gets the ref; each drawn row carries data-row with its index; the list's padding stands in for
// the rows not drawn. Before the list has a layout (hidden, or no layout engine) the first
// `initial` rows are drawn. The row that holds the keyboard focus stays drawn, with a line on each
// side and the rows between it and the view, so that scrolling away never takes the focus away.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type RefObject } from 'react';
import { spacer_sizes, visible_rows, type RowLayout, type RowRange } from './row_window';

export interface RowWindow<E extends HTMLElement> {
  ref: RefObject<E | null>;
  first: number;
  last: number;
  /** The list's padding for the rows above and below the drawn ones. */
  style: CSSProperties | undefined;
}

interface Measured extends RowRange {
  columns: number;
  pitch: number;
}

/** Where the drawn rows say the list's lines lie; null without a layout. */
function measure_layout(list: HTMLElement): RowLayout | null {
  // A hidden list (its view not shown) has no boxes: it keeps the rows it had.
  if (list.getClientRects().length === 0) return null;
  const rows = list.querySelectorAll<HTMLElement>(':scope > [data-row]');
  if (rows.length === 0) return null;
  const tops: number[] = [];
  let columns = 0;
  let run = 0;
  for (const row of rows) {
    const top = row.getBoundingClientRect().top;
    if (tops.length > 0 && Math.abs(top - tops[tops.length - 1]) < 1) run++;
    else {
      tops.push(top);
      run = 1;
    }
    columns = Math.max(columns, run);
  }
  let pitch: number;
  if (tops.length >= 2) {
    pitch = (tops[tops.length - 1] - tops[0]) / (tops.length - 1);
  } else {
    const gap = parseFloat(getComputedStyle(list).rowGap);
    pitch = rows[0].getBoundingClientRect().height + (Number.isFinite(gap) ? gap : 0);
  }
  if (!(pitch > 0)) return null;
  const index = Number(rows[0].dataset.row);
  return { columns, pitch, origin: tops[0] - Math.floor(index / columns) * pitch };
}

/** The part of the viewport in which the list can be seen: inside every scrolling box around it. */
function view_area(list: HTMLElement): { top: number; bottom: number } {
  let top = 0;
  let bottom = window.innerHeight;
  for (let element: HTMLElement | null = list; element; element = element.parentElement) {
    const overflow = getComputedStyle(element).overflowY;
    if (overflow === 'visible' || overflow === '') continue;
    const rect = element.getBoundingClientRect();
    top = Math.max(top, rect.top);
    bottom = Math.min(bottom, rect.bottom);
  }
  return { top, bottom: Math.max(top, bottom) };
}

export function useRowWindow<E extends HTMLElement>(count: number, { initial = 40, overscan = 3 } = {}): RowWindow<E> {
  const ref = useRef<E>(null);
  const [measured, setMeasured] = useState<Measured | null>(null);
  const [focusRow, setFocusRow] = useState<number | null>(null);

  const measure = useCallback(() => {
    const list = ref.current;
    if (!list) return;
    const layout = measure_layout(list);
    if (!layout) return;
    const area = view_area(list);
    const range = visible_rows(count, layout, area.top, area.bottom, overscan);
    const next: Measured = { ...range, columns: layout.columns, pitch: Math.round(layout.pitch * 2) / 2 };
    setMeasured((current) =>
      current &&
      current.first === next.first &&
      current.last === next.last &&
      current.columns === next.columns &&
      current.pitch === next.pitch
        ? current
        : next,
    );
  }, [count, overscan]);

  // After every drawing: the rows, their layout or the list's place may have changed.
  useLayoutEffect(measure);

  useEffect(() => {
    let frame = 0;
    const later = () => {
      if (frame !== 0) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        measure();
      });
    };
    window.addEventListener('scroll', later, { capture: true, passive: true });
    window.addEventListener('resize', later);
    const resize = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(later);
    const list = ref.current;
    if (resize && list) resize.observe(list);
    const focus_in = (event: FocusEvent) => {
      const row = (event.target as Element | null)?.closest?.('[data-row]');
      setFocusRow(row instanceof HTMLElement ? Number(row.dataset.row) : null);
    };
    const focus_out = (event: FocusEvent) => {
      if (!(event.relatedTarget instanceof Node) || !list?.contains(event.relatedTarget)) setFocusRow(null);
    };
    list?.addEventListener('focusin', focus_in);
    list?.addEventListener('focusout', focus_out);
    return () => {
      list?.removeEventListener('focusin', focus_in);
      list?.removeEventListener('focusout', focus_out);
      window.removeEventListener('scroll', later, { capture: true });
      window.removeEventListener('resize', later);
      resize?.disconnect();
      if (frame !== 0) cancelAnimationFrame(frame);
    };
  }, [measure]);

  // Until measured, and when the list has shrunk below the drawn rows, the first rows are drawn and measured.
  if (!measured || (count > 0 && measured.first >= count)) return { ref, first: 0, last: Math.min(count, initial), style: undefined };
  let first = Math.min(measured.first, count);
  let last = Math.max(first, Math.min(measured.last, count));
  if (focusRow !== null && focusRow < count) {
    // Its line and one line on each side, so that Tab and Shift+Tab find their next stop.
    const columns = Math.max(1, measured.columns);
    const line = focusRow - (focusRow % columns);
    first = Math.min(first, Math.max(0, line - columns));
    last = Math.max(last, Math.min(count, line + 2 * columns));
  }
  const { before, after } = spacer_sizes(count, { first, last }, measured);
  return { ref, first, last, style: { paddingTop: before, paddingBottom: after } };
}
