// HistoryRow: one job of the Results table with its tick box and actions menu.

import { Clock, Download, Ellipsis, FolderOpen, Images, Play, Trash2 } from 'lucide-react';
import type { ReactNode } from 'react';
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
  onMenu: (menu: OpenMenu | null) => void;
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

  const toggle_menu = (button: HTMLElement) => {
    if (menuOpen) return onMenu(null);
    const rect = button.getBoundingClientRect();
    onMenu({ id: row.id, ...menu_position(rect, { width: window.innerWidth, height: window.innerHeight }) });
  };

  const item = (label: string, icon: ReactNode, disabled: boolean, run: () => void, danger = false) => (
    <button type="button" role="menuitem" className={danger ? 'history-danger' : undefined} disabled={disabled} onClick={run}>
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
            onClick={(event) => toggle_menu(event.currentTarget)}
          >
            <Ellipsis size={17} aria-hidden />
          </button>
          {menuOpen && menu && (
            <div className="history-menu" role="menu" style={{ position: 'fixed', left: menu.left, top: menu.top, width: 205 }}>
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
