// The Studio's action bar: selection summary or run progress, job control and the process button.

import { Pause, Play, Square } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';
import { is_desktop_shell } from '../bridge/shell';
import { translate } from '../i18n/language_store';
import { format_size } from './queue';
import type { QueueIndex } from './queue_index';
import { ThumbnailButton } from './ThumbnailButton';
import type { Studio } from './use_studio';

/** The summed sizes of the selected entries; sizes are the sources', which results leave alone. */
export function selected_size(index: QueueIndex, selection: ReadonlySet<string>): number {
  let sum = 0;
  for (const path of selection) {
    const at = index.position(path);
    if (at !== undefined) sum += index.sizes[at];
  }
  return sum;
}

/** The time every second while `running` (the ETA is in whole seconds): its ticks draw the action bar alone. */
function useClock(running: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!running) return;
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, [running]);
  return now;
}

/** Seconds left, rounded up, or null while nothing has finished or the job is paused. */
export function eta_seconds(start: number, clock: number, finished: number, total: number, paused: boolean): number | null {
  if (finished <= 0 || paused) return null;
  return Math.ceil(((clock - start) / 1000 / finished) * (total - finished));
}

export function ActionBar({ studio }: { studio: Studio }) {
  const { index, selection, busy, paused, run, focused } = studio;
  const { config } = studio.studio;
  const counts = run.counts;
  // A clock from before the run's start counts as its start until the next tick.
  const clock = Math.max(useClock(busy), run.start);
  const eta = eta_seconds(run.start, clock, counts.finished, counts.total, paused);
  const selectedSize = useMemo(() => selected_size(index, selection), [index, selection]);
  const canProcess = selection.size > 0 && !busy && config.width >= 1 && config.height >= 1 && studio.loaded;

  return (
    <div className="action-bar">
      {focused && (
        <ThumbnailButton item={focused} file={studio.browser_files.get(focused.path)} onOpen={() => studio.open_preview(focused)} />
      )}
      <div className="action-summary">
        {busy ? (
          <>
            <strong>
              {translate(paused ? 'Wstrzymano' : 'Przetwarzanie')} · {counts.finished}/{counts.total}
            </strong>
            <small>
              {translate('W toku:')} {counts.processing} {translate('· oczekuje:')} {counts.queued} {translate('· błędy:')} {counts.errors}{' '}
              {translate('· ETA:')} {eta === null ? '—' : `${eta} s`}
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
              {studio.studio.deleteOriginal
                ? translate('Oryginały zostaną usunięte po eksporcie')
                : `${format_size(selectedSize)} · ${translate('Gotowe do przetwarzania')}`}
            </small>
          </>
        )}
      </div>
      {busy && is_desktop_shell() && (
        <div className="action-controls">
          <button
            type="button"
            className="secondary action-pause"
            aria-label={translate(paused ? 'Wznów' : 'Wstrzymaj')}
            title={translate(paused ? 'Wznów' : 'Wstrzymaj')}
            onClick={() => studio.control_running_job(paused ? 'resume' : 'pause')}
          >
            {paused ? <Play size={16} aria-hidden /> : <Pause size={16} aria-hidden />}
          </button>
          <button
            type="button"
            className="secondary action-cancel"
            aria-label={translate('Anuluj')}
            title={translate('Anuluj')}
            onClick={() => studio.control_running_job('cancel')}
          >
            <Square size={16} aria-hidden />
          </button>
        </div>
      )}
      <button type="button" className="primary action-process" disabled={!canProcess} onClick={() => void studio.run_batch()}>
        <Play size={16} aria-hidden />
        {busy ? translate('Przetwarzanie…') : translate('Przetwórz {0} zdjęć', selection.size)}
      </button>
    </div>
  );
}
