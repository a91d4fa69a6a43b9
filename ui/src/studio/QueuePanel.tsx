// The Studio's queue: heading, dropzone, queue tools and the rows (at most the first 500 of the
// filtered list, of which only those in view or near it are drawn) with their thumbnails, estimate
// lines and status pills.

import { Check, Download, Folder, Grid2x2, Images, List, Search, SlidersHorizontal, Trash2 } from 'lucide-react';
import { memo, useEffect, useMemo, useRef, type DragEvent } from 'react';
import { is_desktop_shell } from '../bridge/shell';
import { first_usable, focus_first, refocus_after_render } from '../controls/focus';
import { useRowWindow } from '../controls/use_row_window';
import { translate, translate_exact, useLanguage } from '../i18n/language_store';
import { estimate_line, pending_count, type SizeEstimate } from './estimates';
import { STATUS_FILTERS, download_name, extension_label, format_size, status_label, type QueueItem } from './queue';
import { filtered_positions } from './queue_index';
import { ThumbnailButton } from './ThumbnailButton';
import type { EstimateTracker } from './use_estimates';
import type { Studio } from './use_studio';

export const ROW_LIMIT = 500;
const EMPTY_ITEMS: readonly QueueItem[] = [];

function EstimateText({
  item,
  estimate,
  busy,
  pending,
}: {
  item: QueueItem;
  estimate: SizeEstimate | undefined;
  busy: boolean;
  pending: number;
}) {
  const line = estimate_line(estimate, item.size, busy, pending);
  if (!line) return <small className="estimate-file" />;
  return (
    <small
      className={line.increase ? 'estimate-file increase' : 'estimate-file'}
      title={line.title === undefined ? undefined : translate_exact(line.title)}
    >
      {line.data ? line.text : translate(line.text)}
    </small>
  );
}

interface RowActions {
  toggle_select: (path: string) => void;
  open_preview: (item: QueueItem) => void;
  set_focused: (path: string) => void;
}

interface RowProps {
  item: QueueItem;
  row: number;
  count: number;
  file: File | undefined;
  selected: boolean;
  focused: boolean;
  busy: boolean;
  grid: boolean;
  desktop: boolean;
  estimate: SizeEstimate | undefined;
  pending: number;
  actions: RowActions;
}

/** One row, drawn again only when what it shows changes: a job's results mostly touch rows out of view. */
const QueueRow = memo(function QueueRow(props: RowProps) {
  const { item, row, count, file, selected, focused, busy, grid, desktop, estimate, pending, actions } = props;
  // The language is read here, since the list's drawing passes this row by.
  useLanguage();
  return (
    <li className={focused ? 'file-row focused' : 'file-row'} data-row={row} aria-setsize={count} aria-posinset={row + 1}>
      <span
        className={selected ? 'queue-check checked' : 'queue-check'}
        role="checkbox"
        tabIndex={busy ? -1 : 0}
        aria-checked={selected}
        aria-disabled={busy}
        aria-label={translate('Zaznacz {0}', item.name)}
        onClick={() => !busy && actions.toggle_select(item.path)}
        onKeyDown={(event) => {
          if (!busy && (event.key === ' ' || event.key === 'Enter')) {
            event.preventDefault();
            actions.toggle_select(item.path);
          }
        }}
      >
        {selected && <Check size={13} aria-hidden />}
      </span>
      <ThumbnailButton item={item} file={file} onOpen={() => actions.open_preview(item)} />
      <button
        type="button"
        className="queue-name"
        title={item.path}
        onClick={() => actions.set_focused(item.path)}
        onDoubleClick={() => actions.open_preview(item)}
      >
        <span>{item.name}</span>
        {!grid && <small>{extension_label(item)}</small>}
      </button>
      <span className="queue-dimensions">
        {item.width} × {item.height}
      </span>
      <span className="queue-size">
        {format_size(item.size)}
        {!grid && <EstimateText item={item} estimate={estimate} busy={busy} pending={pending} />}
      </span>
      {grid && item.status === undefined ? (
        <span />
      ) : (
        <span className={`status ${item.status ?? 'ready'}`} title={item.error}>
          {item.status === 'done' && <Check size={13} aria-hidden />}
          {translate(status_label(item.status))}
        </span>
      )}
      {!desktop && item.output ? (
        <a
          className="queue-download"
          href={item.output}
          download={download_name(item.name, item.producedFormat ?? '')}
          aria-label={translate('Pobierz wynik')}
        >
          <Download size={16} aria-hidden />
        </a>
      ) : (
        <span />
      )}
    </li>
  );
});

export function QueuePanel({ studio, estimates: tracker }: { studio: Studio; estimates: EstimateTracker }) {
  const { queue, index, selection, busy, importing, dragging, list } = studio;
  const estimates = tracker.map;
  const inert = busy || importing;
  const desktop = is_desktop_shell();
  const grid = list.layout === 'grid';
  // Results change statuses, not names: only a status filter follows them.
  const statuses = list.filter === 'all' ? EMPTY_ITEMS : queue;
  const positions = useMemo(
    () => filtered_positions(index, list.search, list.filter, statuses),
    [index, list.search, list.filter, statuses],
  );
  const filteredCount = positions === null ? queue.length : positions.length;
  const filteredPaths = useMemo(() => (positions === null ? index.paths : positions.map((at) => index.paths[at])), [index, positions]);
  const allFiltered = useMemo(
    () => filteredPaths.length > 0 && filteredPaths.every((path) => selection.has(path)),
    [filteredPaths, selection],
  );
  const rowCount = Math.min(filteredCount, ROW_LIMIT);
  const rowWindow = useRowWindow<HTMLUListElement>(rowCount);
  const drawn =
    positions === null
      ? queue.slice(rowWindow.first, rowWindow.last)
      : positions.slice(rowWindow.first, rowWindow.last).map((at) => queue[at]);
  // The estimate lines show in the table only, and only they tell whether estimates are pending.
  const lines = !grid && !busy;
  const pending = useMemo(() => (lines ? pending_count(index.paths, estimates) : 0), [lines, index, estimates]);
  // The rows drawn in the table are the ones whose estimates are asked for; the grid asks for none.
  const drawnKey = grid ? '' : drawn.map((item) => item.path).join('\n');
  const { show } = tracker;
  useEffect(() => show(drawnKey === '' ? [] : drawnKey.split('\n')), [drawnKey, show]);
  const focusedPath = studio.focused?.path ?? null;
  const dropzone = useRef<HTMLDivElement>(null);
  // The rows' handlers, the same for every drawing, so that the rows' props change only with what they show.
  const latest = useRef(studio);
  latest.current = studio;
  const actions = useMemo<RowActions>(
    () => ({
      toggle_select: (path) => latest.current.toggle_select(path),
      open_preview: (item) => latest.current.open_preview(item),
      set_focused: (path) => latest.current.set_focused(path),
    }),
    [],
  );

  // Emptying the queue takes its heading away: the focus goes on to the dropzone.
  const clear = () => {
    studio.clear_queue();
    refocus_after_render(() => dropzone.current);
  };

  const drop = (event: DragEvent<HTMLDivElement>) => {
    event.preventDefault();
    studio.set_dragging(false);
    if (!desktop) void studio.import_browser_files([...event.dataTransfer.files]);
  };

  return (
    <section className="panel queue-panel">
      {queue.length > 0 && (
        // Shown when it has the focus: a keyboard user's way past the queue to the pipeline.
        <button type="button" className="skip-link" onClick={() => focus_first(first_usable(document.querySelector('.studio-rail')))}>
          {translate('Pomiń kolejkę')}
        </button>
      )}
      {queue.length > 0 && (
        <div className="panel-heading queue-heading">
          <Images size={17} aria-hidden />
          <h2>{translate('{0} zdjęć', queue.length)}</h2>
          <button
            type="button"
            className="text-button"
            aria-label={translate('Opcje kolejki')}
            aria-pressed={list.tools}
            onClick={() => list.setTools(!list.tools)}
          >
            <SlidersHorizontal size={16} aria-hidden />
          </button>
          <button type="button" className="text-button" disabled={inert} onClick={clear}>
            <Trash2 size={16} aria-hidden />
            {translate('Wyczyść')}
          </button>
        </div>
      )}
      <div
        ref={dropzone}
        className={dragging ? 'dropzone dragging' : 'dropzone'}
        role="button"
        tabIndex={0}
        aria-disabled={inert}
        onClick={() => !inert && void studio.open_import_dialog(false)}
        onKeyDown={(event) => {
          if (event.target !== event.currentTarget) return;
          if (event.key === 'Enter' || event.key === ' ') {
            event.preventDefault();
            if (!inert) void studio.open_import_dialog(false);
          }
        }}
        onDragOver={(event) => {
          event.preventDefault();
          if (!desktop) studio.set_dragging(true);
        }}
        onDragLeave={() => !desktop && studio.set_dragging(false)}
        onDrop={drop}
      >
        <Images size={30} aria-hidden />
        <strong>{translate(importing ? 'Analizuję zdjęcia…' : 'Upuść tutaj zdjęcia lub foldery')}</strong>
        <span>{translate('lub wybierz pliki z komputera')}</span>
        <small>
          {translate('JPEG, PNG, WebP, TIFF')} · {translate('Wszystko pozostaje na Twoim urządzeniu')}
        </small>
        <button
          type="button"
          className="secondary"
          disabled={inert}
          onClick={(event) => {
            event.stopPropagation();
            void studio.open_import_dialog(false);
          }}
        >
          <Folder size={16} aria-hidden />
          {translate('Przeglądaj pliki')}
        </button>
      </div>
      {list.tools && queue.length > 0 && (
        <div className="queue-tools">
          <strong className="queue-tools-caption">{translate('Kolejka plików')}</strong>
          <label className="queue-search">
            <Search size={15} aria-hidden />
            <input
              type="search"
              aria-label={translate('Szukaj w kolejce')}
              value={list.search}
              placeholder={translate('Szukaj pliku…')}
              onChange={(event) => list.setSearch(event.target.value)}
            />
          </label>
          <button type="button" className="secondary" aria-pressed={list.compare} onClick={() => list.setCompare(!list.compare)}>
            {translate('Przed / Po')}
          </button>
          <span
            className={allFiltered ? 'queue-select-all checked' : 'queue-select-all'}
            role="checkbox"
            tabIndex={busy ? -1 : 0}
            aria-checked={allFiltered}
            aria-disabled={busy}
            aria-label={translate('Zaznacz pliki w bieżącym filtrze')}
            onClick={() => !busy && studio.toggle_filtered(filteredPaths)}
            onKeyDown={(event) => {
              if (!busy && (event.key === ' ' || event.key === 'Enter')) {
                event.preventDefault();
                studio.toggle_filtered(filteredPaths);
              }
            }}
          >
            {allFiltered && <Check size={13} aria-hidden />}
          </span>
          <span className="queue-selected">
            {selection.size} {translate('zaznaczonych')}
          </span>
          <div className="queue-filters">
            {STATUS_FILTERS.map(([id, label]) => (
              <button
                key={id}
                type="button"
                aria-pressed={list.filter === id}
                className={list.filter === id ? 'chosen' : ''}
                onClick={() => list.setFilter(id)}
              >
                {translate(label)}
              </button>
            ))}
          </div>
          <div className="queue-layouts">
            <button
              type="button"
              className={grid ? '' : 'chosen'}
              aria-pressed={!grid}
              aria-label={translate('Widok tabeli')}
              title={translate('Widok tabeli')}
              onClick={() => list.setLayout('table')}
            >
              <List size={16} aria-hidden />
            </button>
            <button
              type="button"
              className={grid ? 'chosen' : ''}
              aria-pressed={grid}
              aria-label={translate('Widok siatki')}
              title={translate('Widok siatki')}
              onClick={() => list.setLayout('grid')}
            >
              <Grid2x2 size={16} aria-hidden />
            </button>
          </div>
        </div>
      )}
      {filteredCount === 0 ? (
        <div className="queue-empty">
          <Images size={26} aria-hidden />
          <strong>{translate('Brak plików w kolejce')}</strong>
          <span>{translate('Dodaj zdjęcia, aby rozpocząć.')}</span>
        </div>
      ) : (
        <ul ref={rowWindow.ref} className={grid ? 'queue-list queue-grid' : 'queue-list'} style={rowWindow.style}>
          {drawn.map((item, offset) => (
            <QueueRow
              key={item.path}
              item={item}
              row={rowWindow.first + offset}
              count={rowCount}
              file={studio.browser_files.get(item.path)}
              selected={selection.has(item.path)}
              focused={item.path === focusedPath}
              busy={busy}
              grid={grid}
              desktop={desktop}
              estimate={grid ? undefined : estimates.get(item.path)}
              // Rows tell only whether any estimate is pending: the count itself would draw them all.
              pending={Math.min(pending, 1)}
              actions={actions}
            />
          ))}
        </ul>
      )}
      {filteredCount > ROW_LIMIT && (
        <p className="queue-note">{translate('Wyświetlono pierwszych 500 plików. Przetwarzanie obejmuje całą kolejkę.')}</p>
      )}
    </section>
  );
}
