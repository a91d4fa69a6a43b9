// HistoryRow: one job of the Results table with its tick box and actions menu.

import { Clock, Download, Ellipsis, FolderOpen, Images, Play, Trash2 } from 'lucide-react';
import { useEffect, useRef, type KeyboardEvent, type ReactNode } from 'react';
import { refocus_after_render } from '../controls/focus';
import { translate, translate_exact } from '../i18n/language_store';
import { ThumbnailButton } from '../studio/ThumbnailButton';
import { format_history_duration, format_history_size, local_date_time, menu_position, saved_percent } from './format';
import type { JobSummary } from '../bridge/records';
import { OPERATION_LABELS, applied_operations, pipeline_text, status_label } from './records';

export interface OpenMenu {
  id: number;
  left: number;
  top: number;
}

export interface HistoryRowProps {
  row: JobSummary;
  ticked: boolean;
  locked: boolean;
  menu: OpenMenu | null;
  onTick: () => void;
  /** Opens (with the button that opened it) or closes the row's menu. */
  onMenu: (menu: OpenMenu | null, button?: HTMLElement) => void;
  onOpen: () => void;
  onOpenFolder: (path: string) => void;
  onRerun: () => void;
  onExport: () => void;
  onDelete: () => void;
}

export function HistoryRow(props: HistoryRowProps) {
  const { row, ticked, locked, menu, onTick, onMenu } = props;
  const presetName = pipeline_text(row.pipeline, 'presetName');
  const format = pipeline_text(row.pipeline, 'format');
  const output = pipeline_text(row.pipeline, 'output');
  const operations = applied_operations(row.pipeline)
    .map((id) => translate(OPERATION_LABELS[id] ?? id))
    .join(' · ');
  const percent = saved_percent(row.done, row.saved, row.outputSize);
  const running = row.status === 'running';
  const menuOpen = menu?.id === row.id;
  const badge = row.errors > 0 ? 'with-errors' : row.status;
  const statusText = row.errors > 0 && row.done > 0 ? translate('Zakończono z błędami') : translate(status_label(row.status));

  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const toggle_menu = () => {
    if (menuOpen || !button.current) return onMenu(null);
    const rect = button.current.getBoundingClientRect();
    onMenu({ id: row.id, ...menu_position(rect, { width: window.innerWidth, height: window.innerHeight }) }, button.current);
  };

  // An opened menu takes the focus on its first item; when it closes under the focus (an action
  // ended, a press elsewhere), the focus goes back to its button.
  useEffect(() => {
    if (!menuOpen) return;
    list.current?.querySelector<HTMLElement>('[role="menuitem"]:not(:disabled)')?.focus();
    const opener = button.current;
    return () => refocus_after_render(opener);
  }, [menuOpen]);

  // Arrows move among the enabled items (round), Home and End go to the ends; Escape closes and
  // Tab leaves, both from the menu's button, which Tab then moves on from.
  const menu_keys = (event: KeyboardEvent<HTMLDivElement>) => {
    const items = [...(list.current?.querySelectorAll<HTMLElement>('[role="menuitem"]:not(:disabled)') ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    const go = (index: number) => {
      event.preventDefault();
      items[(index + items.length) % items.length]?.focus();
    };
    if (event.key === 'ArrowDown') go(at + 1);
    else if (event.key === 'ArrowUp') go(at < 0 ? -1 : at - 1);
    else if (event.key === 'Home') go(0);
    else if (event.key === 'End') go(-1);
    else if (event.key === 'Escape' || event.key === 'Tab') {
      if (event.key === 'Escape') event.preventDefault();
      event.stopPropagation();
      button.current?.focus();
      onMenu(null);
    }
  };

  const item = (label: string, icon: ReactNode, disabled: boolean, run: () => void, danger = false) => (
    <button type="button" role="menuitem" tabIndex={-1} className={danger ? 'history-danger' : undefined} disabled={disabled} onClick={run}>
      {icon}
      {translate(label)}
    </button>
  );

  return (
    <tr className={ticked ? 'selected' : undefined}>
      <td>
        <button
          type="button"
          className={ticked ? 'history-checkbox checked' : 'history-checkbox'}
          role="checkbox"
          aria-checked={ticked}
          aria-label={translate('Zaznacz sesję {0}', row.id)}
          onClick={onTick}
        >
          {ticked ? '✓' : ''}
        </button>
      </td>
      <td className="history-session">
        {row.thumbnail?.path ? (
          <ThumbnailButton
            item={{
              path: row.thumbnail.path,
              name: row.thumbnail.name ?? '',
              size: row.inputSize,
              width: row.thumbnail.width ?? 0,
              height: row.thumbnail.height ?? 0,
            }}
            file={undefined}
            onOpen={props.onOpen}
          />
        ) : (
          <span className="history-thumb-empty">
            <Images size={18} aria-hidden />
          </span>
        )}
        <div>
          <button type="button" className="history-session-title" onClick={props.onOpen}>
            {row.title || (presetName ? translate_exact(presetName) : translate('Sesja #{0}', row.id))}
          </button>
          <small>{local_date_time(row.createdAt)}</small>
          <small title={output || undefined}>{output || '—'}</small>
        </div>
      </td>
      <td>
        <strong>{presetName ? translate_exact(presetName) : format ? format.toUpperCase() : translate('Własny')}</strong>
        <small>{operations}</small>
      </td>
      <td>{row.total}</td>
      <td>{format_history_size(row.inputSize)}</td>
      <td>{row.done > 0 ? format_history_size(row.outputSize) : '—'}</td>
      <td title={row.errors > 0 ? translate('Tylko poprawnie przetworzone pliki') : undefined}>
        {percent !== null && <span className="history-saved-percent">{percent}%</span>}
        <span className={row.saved < 0 ? 'history-saved increase' : 'history-saved'}>
          {row.done > 0 ? format_history_size(row.saved) : '—'}
        </span>
      </td>
      <td>
        {row.finishedAt !== '' ? (
          <span className="history-duration">
            <Clock size={13} aria-hidden />
            {format_history_duration(row.duration)}
          </span>
        ) : (
          '—'
        )}
      </td>
      <td>
        <span className={`history-status ${badge}`}>{statusText}</span>
      </td>
      <td>
        <div className="history-row-actions">
          <button
            type="button"
            className="text-button"
            aria-label={translate('Akcje sesji {0}', row.id)}
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            ref={button}
            onClick={toggle_menu}
          >
            <Ellipsis size={17} aria-hidden />
          </button>
          {menuOpen && menu && (
            <div
              ref={list}
              className="history-menu"
              role="menu"
              aria-label={translate('Akcje sesji {0}', row.id)}
              style={{ position: 'fixed', left: menu.left, top: menu.top, width: 205 }}
              onKeyDown={menu_keys}
            >
              {item('Zobacz pliki', <Images size={15} aria-hidden />, false, props.onOpen)}
              {item('Otwórz folder', <FolderOpen size={15} aria-hidden />, output === '', () => props.onOpenFolder(output))}
              {item('Uruchom ponownie', <Play size={15} aria-hidden />, locked || running, props.onRerun)}
              {item('Eksportuj raport', <Download size={15} aria-hidden />, locked, props.onExport)}
              {item('Usuń z historii', <Trash2 size={15} aria-hidden />, running || locked, props.onDelete, true)}
            </div>
          )}
        </div>
      </td>
    </tr>
  );
}
