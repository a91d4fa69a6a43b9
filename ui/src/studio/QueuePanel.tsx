// The Studio's queue: heading, dropzone and one row per entry (the browser path downloads results).

import { Check, Download, FileImage, Folder, Images, SlidersHorizontal, Trash2 } from 'lucide-react';
import type { DragEvent } from 'react';
import { useState } from 'react';
import { is_desktop_shell } from '../bridge/shell';
import { translate } from '../i18n/language_store';
import { download_name, format_size, status_label, type QueueItem } from './queue';

export const ROW_LIMIT = 500;

export interface QueuePanelProps {
  queue: readonly QueueItem[];
  selection: ReadonlySet<string>;
  focused: string | null;
  busy: boolean;
  importing: boolean;
  dragging: boolean;
  onBrowse: () => void;
  onDropFiles: (files: File[]) => void;
  onDragHighlight: (on: boolean) => void;
  onToggleSelect: (path: string) => void;
  onFocus: (path: string) => void;
  onClear: () => void;
}

function extension_label(item: QueueItem): string {
  if (item.format) return item.format.toUpperCase();
  const dot = item.name.lastIndexOf('.');
  return dot >= 0 ? item.name.slice(dot + 1).toUpperCase() : '';
}

export function QueuePanel(props: QueuePanelProps) {
  const { queue, selection, focused, busy, importing, dragging } = props;
  const [tools, setTools] = useState(false);
  const inert = busy || importing;
  const desktop = is_desktop_shell();
  const rows = queue.slice(0, ROW_LIMIT);

  const drop = (event: DragEvent<HTMLDivElement>) => {
    event.preventDefault();
    props.onDragHighlight(false);
    if (!desktop) props.onDropFiles([...event.dataTransfer.files]);
  };

  return (
    <section className="panel queue-panel">
      {queue.length > 0 && (
        <div className="panel-heading queue-heading">
          <Images size={17} aria-hidden />
          <h2>{translate('{0} zdjęć', queue.length)}</h2>
          <button
            type="button"
            className="text-button"
            aria-label={translate('Opcje kolejki')}
            aria-pressed={tools}
            onClick={() => setTools(!tools)}
          >
            <SlidersHorizontal size={16} aria-hidden />
          </button>
          <button type="button" className="text-button" disabled={inert} onClick={props.onClear}>
            <Trash2 size={16} aria-hidden />
            {translate('Wyczyść')}
          </button>
        </div>
      )}
      <div
        className={dragging ? 'dropzone dragging' : 'dropzone'}
        role="button"
        tabIndex={0}
        aria-disabled={inert}
        onClick={() => !inert && props.onBrowse()}
        onKeyDown={(event) => {
          if (!inert && (event.key === 'Enter' || event.key === ' ')) {
            event.preventDefault();
            props.onBrowse();
          }
        }}
        onDragOver={(event) => {
          event.preventDefault();
          if (!desktop) props.onDragHighlight(true);
        }}
        onDragLeave={() => !desktop && props.onDragHighlight(false)}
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
            props.onBrowse();
          }}
        >
          <Folder size={16} aria-hidden />
          {translate('Przeglądaj pliki')}
        </button>
      </div>
      {queue.length === 0 ? (
        <div className="queue-empty">
          <Images size={26} aria-hidden />
          <strong>{translate('Brak plików w kolejce')}</strong>
          <span>{translate('Dodaj zdjęcia, aby rozpocząć.')}</span>
        </div>
      ) : (
        <ul className="queue-list">
          {rows.map((item) => (
            <li key={item.path} className={item.path === focused ? 'file-row focused' : 'file-row'}>
              <input
                type="checkbox"
                aria-label={translate('Zaznacz {0}', item.name)}
                checked={selection.has(item.path)}
                disabled={busy}
                onChange={() => props.onToggleSelect(item.path)}
              />
              <FileImage className="queue-thumb" size={22} aria-hidden />
              <button type="button" className="queue-name" title={item.path} onClick={() => props.onFocus(item.path)}>
                <span>{item.name}</span>
                <small>{extension_label(item)}</small>
              </button>
              <span className="queue-dimensions">
                {item.width} × {item.height}
              </span>
              <span className="queue-size">{format_size(item.size)}</span>
              <span className={`status ${item.status ?? 'ready'}`} title={item.error}>
                {item.status === 'done' && <Check size={13} aria-hidden />}
                {translate(status_label(item.status))}
              </span>
              {!desktop && item.output && (
                <a
                  className="queue-download"
                  href={item.output}
                  download={download_name(item.name, item.producedFormat ?? '')}
                  aria-label={translate('Pobierz wynik')}
                >
                  <Download size={16} aria-hidden />
                </a>
              )}
            </li>
          ))}
        </ul>
      )}
      {queue.length > ROW_LIMIT && (
        <p className="queue-note">{translate('Wyświetlono pierwszych 500 plików. Przetwarzanie obejmuje całą kolejkę.')}</p>
      )}
    </section>
  );
}
