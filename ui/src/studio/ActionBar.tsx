// The Studio's action bar: selection summary or run progress, job control and the process button.

import { Pause, Play, Square } from 'lucide-react';
import { is_desktop_shell } from '../bridge/shell';
import { translate } from '../i18n/language_store';
import { format_size, type QueueItem } from './queue';

export interface RunCounts {
  finished: number;
  processing: number;
  queued: number;
  errors: number;
  total: number;
}

export function run_counts(queue: readonly QueueItem[], runPaths: readonly string[]): RunCounts {
  const paths = new Set(runPaths);
  const counts: RunCounts = { finished: 0, processing: 0, queued: 0, errors: 0, total: 0 };
  for (const item of queue) {
    if (!paths.has(item.path)) continue;
    counts.total++;
    if (item.status === 'done' || item.status === 'error') counts.finished++;
    if (item.status === 'processing') counts.processing++;
    if (item.status === 'queued') counts.queued++;
    if (item.status === 'error') counts.errors++;
  }
  return counts;
}

/** Seconds left, rounded up, or null while nothing has finished or the job is paused. */
export function eta_seconds(start: number, clock: number, finished: number, total: number, paused: boolean): number | null {
  if (finished <= 0 || paused) return null;
  return Math.ceil(((clock - start) / 1000 / finished) * (total - finished));
}

export interface ActionBarProps {
  queue: readonly QueueItem[];
  selection: ReadonlySet<string>;
  busy: boolean;
  paused: boolean;
  runPaths: readonly string[];
  start: number;
  clock: number;
  deleteOriginal: boolean;
  canProcess: boolean;
  onProcess: () => void;
  onControl: (action: 'pause' | 'resume' | 'cancel') => void;
}

export function ActionBar(props: ActionBarProps) {
  const { queue, selection, busy, paused, runPaths, start, clock, deleteOriginal, canProcess } = props;
  const counts = run_counts(queue, runPaths);
  const eta = eta_seconds(start, clock, counts.finished, counts.total, paused);
  const selectedSize = queue.filter((item) => selection.has(item.path)).reduce((sum, item) => sum + item.size, 0);

  return (
    <div className="action-bar">
      <div className="action-summary">
        {busy ? (
          <>
            <strong>
              {translate(paused ? 'Wstrzymano' : 'Przetwarzanie')} · {counts.finished}/{counts.total}
            </strong>
            <small>
              {translate('W toku:')} {counts.processing} {translate('· oczekuje:')} {counts.queued} {translate('· błędy:')}{' '}
              {counts.errors} {translate('· ETA:')} {eta === null ? '—' : `${eta} s`}
            </small>
            <div
              className="action-progress"
              role="progressbar"
              aria-label={translate('Postęp przetwarzania')}
              aria-valuemin={0}
              aria-valuemax={counts.total}
              aria-valuenow={counts.finished}
            >
              <div style={{ width: `${counts.total === 0 ? 0 : (counts.finished / counts.total) * 100}%` }} />
            </div>
          </>
        ) : (
          <>
            <strong>{translate('{0} zdjęć wybranych', selection.size)}</strong>
            <small>
              {deleteOriginal
                ? translate('Oryginały zostaną usunięte po eksporcie')
                : `${format_size(selectedSize)} · ${translate('Gotowe do przetwarzania')}`}
            </small>
          </>
        )}
      </div>
      {busy && is_desktop_shell() && (
        <div className="action-controls">
          <button type="button" className="secondary" onClick={() => props.onControl(paused ? 'resume' : 'pause')}>
            {paused ? <Play size={16} aria-hidden /> : <Pause size={16} aria-hidden />}
          </button>
          <button type="button" className="secondary" onClick={() => props.onControl('cancel')}>
            <Square size={16} aria-hidden />
          </button>
        </div>
      )}
      <button type="button" className="primary action-process" disabled={!canProcess} onClick={props.onProcess}>
        <Play size={16} aria-hidden />
        {busy ? translate('Przetwarzanie…') : translate('Przetwórz {0} zdjęć', selection.size)}
      </button>
    </div>
  );
}
