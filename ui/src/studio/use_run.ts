// The Studio's runs: a batch over the selected items (by the back end in the shell, by the canvas
// engine outside it), its start and counts, job control, the job events, name conflicts answered
// one at a time, and re-runs of a history entry.

import { useEffect, useRef, useState } from 'react';
import { call, subscribe, type ImageResult } from '../bridge/commands';
import { Subscriptions, error_text, is_desktop_shell } from '../bridge/shell';
import { process_in_browser } from '../engine/process_in_browser';
import { translate } from '../i18n/language_store';
import { get_preferences } from '../preferences/store';
import type { StudioState } from './config';
import { NO_CONFLICTS, drop_conflict, is_conflict, note_conflict, type Conflicts, type LastJob } from './conflicts';
import { answer_conflict, run_document, type ConflictAnswer } from './documents';
import { FrameBatch } from './frame_batch';
import type { QueueItem } from './queue';
import type { RunCounts } from './run_counts';
import type { StudioHost } from './studio_host';
import { useMounted } from './use_mounted';
import type { Preferences } from '../preferences/preferences';
import type { QueueHook } from './use_queue';

/** What `rerun_history_entry` needs of a job report. */
export interface RerunReport {
  jobId: number;
  files: { original: { path: string; name: string; size: number; width: number; height: number } }[];
}

export interface RunProgress {
  /** When the run started, in ms since the epoch (the action bar keeps its own clock). */
  start: number;
  counts: RunCounts;
}

export interface RunHook {
  busy: boolean;
  paused: boolean;
  run: RunProgress;
  run_batch: () => Promise<void>;
  control_running_job: (action: 'pause' | 'resume' | 'cancel') => void;
  /** The path whose name conflict waits for an answer. */
  conflict: string | null;
  resolve_conflict: (answer: ConflictAnswer) => Promise<void>;
  /** Runs a history entry again over its original files; a rejection goes back to the caller. */
  rerun_history_entry: (report: RerunReport) => Promise<void>;
}

const unfinished = (item: QueueItem) => item.status === 'queued' || item.status === 'processing';

/** One result as it arrived; a name conflict keeps the job and preferences it arrived under. */
interface Arrived {
  result: ImageResult;
  conflict: { job: LastJob; preferences: Preferences } | null;
}

/**
 * The queue's results on average at most this often: each hand-over draws the window anew, which
 * costs the web process more than the results themselves, so a job's progress is drawn twice a second.
 */
export const RESULTS_INTERVAL_MS = 500;
/** Hand-overs that may follow each other frame by frame after a quiet moment. */
export const RESULTS_BURST = 4;

export function useRun(host: StudioHost, config: { studio: StudioState; loaded: boolean }, queue: QueueHook): RunHook {
  const { fail, fail_with, clear_banner, show } = host;
  const { studio, loaded } = config;
  const { set_queue: setQueue, set_selection: setSelection, set_items, apply_results, count_run } = queue.edit;
  const desktop = is_desktop_shell();
  const [busy, setBusy] = useState(false);
  const [paused, setPaused] = useState(false);
  const [runStart, setRunStart] = useState(0);
  const [conflicts, setConflicts] = useState<Conflicts>(NO_CONFLICTS);
  const lastJob = useRef<LastJob>({ pipeline: {}, paths: [] });
  const alive = useMounted();

  const cancel_unfinished = (paths: Iterable<string>) =>
    set_items(paths, (item) => (unfinished(item) ? { ...item, status: 'cancelled' } : item));

  // Job events, in the desktop shell only. Results are gathered and folded into the queue in one
  // update per frame; a conflict is noted with the job it came from, and goes out at once with the
  // results before it.
  const results = useRef<FrameBatch<Arrived> | null>(null);
  useEffect(() => {
    if (!is_desktop_shell()) return;
    const batch = new FrameBatch<Arrived>(
      (arrived) => {
        const noted = arrived.filter((entry) => entry.conflict !== null);
        if (noted.length > 0) {
          setConflicts((current) =>
            noted.reduce((state, { result, conflict }) => note_conflict(state, result.path, conflict!.job, conflict!.preferences), current),
          );
        }
        apply_results(arrived.map((entry) => entry.result));
      },
      { interval: RESULTS_INTERVAL_MS, burst: RESULTS_BURST },
    );
    results.current = batch;
    const subs = new Subscriptions();
    subs.add(
      subscribe('job-started', (payload) => {
        lastJob.current = { pipeline: payload?.pipeline ?? {}, paths: payload?.paths ?? [] };
      }),
    );
    subs.add(
      subscribe('image-result', (result) => {
        if (!result || typeof result.path !== 'string') return;
        const conflict = is_conflict(result.error) ? { job: lastJob.current, preferences: get_preferences() } : null;
        batch.push({ result, conflict });
        // The conflict prompt shows at once.
        if (conflict) batch.flush();
      }),
    );
    return () => {
      subs.close();
      batch.close();
      if (results.current === batch) results.current = null;
    };
  }, [apply_results]);
  // A run's end sees every result that came before it.
  const take_results = () => results.current?.flush();

  const start_run = (paths: string[]) => {
    setBusy(true);
    setPaused(false);
    setRunStart(Date.now());
    count_run(paths);
  };

  const run_batch = async () => {
    clear_banner();
    const entries = queue.queue.filter((item) => queue.selection.has(item.path));
    if (entries.length === 0) return;
    if (!loaded) return fail('Poczekaj na odczyt ustawień.');
    if (!desktop && (studio.config.losslessOptimize || studio.deleteOriginal)) return fail('Ta operacja wymaga aplikacji desktopowej.');
    const paths = entries.map((item) => item.path);
    start_run(paths);
    set_items(paths, ({ error: _e, resultSize: _r, output: _o, producedFormat: _p, ...item }) => ({ ...item, status: 'queued' }));
    let ok = true;
    try {
      if (desktop) {
        const pipeline = run_document(studio, new Date());
        lastJob.current = { pipeline, paths };
        await call('process_images', { paths, pipeline });
      } else {
        for (const entry of entries) {
          const single = [entry.path];
          set_items(single, (item) => ({ ...item, status: 'processing' }));
          try {
            const file = queue.browser_files.get(entry.path);
            if (!file) throw new Error(translate('Plik źródłowy nie jest dostępny.'));
            const render = await process_in_browser(file, studio.config);
            const url = URL.createObjectURL(render.blob);
            set_items(single, (item) => ({
              ...item,
              status: 'done',
              output: url,
              resultSize: render.blob.size,
              producedFormat: render.format,
            }));
          } catch (failure) {
            const text = failure instanceof Error ? failure.message : error_text(failure);
            set_items(single, (item) => ({ ...item, status: 'error', error: text }));
          }
        }
      }
    } catch (failure) {
      ok = false;
      fail_with(failure);
    } finally {
      take_results();
      setBusy(false);
      cancel_unfinished(paths);
    }
    if (!ok || !alive.current) return;
    const prefs = get_preferences();
    if (prefs.openOutput && desktop && studio.output !== '') {
      call('open_local_folder', { path: studio.output, kind: null }).catch(fail_with);
    }
    if (prefs.removeCompleted) {
      setQueue((current) => current.filter((item) => item.status !== 'done'));
      setSelection(new Set());
    }
    show('results');
  };

  const control_running_job = (action: 'pause' | 'resume' | 'cancel') => {
    call('control_job', { action }).then(() => setPaused(action === 'pause'), fail_with);
  };

  const resolve_conflict = async (answer: ConflictAnswer) => {
    const path = conflicts.list[0];
    if (path === undefined) return;
    if (answer === 'skip') {
      setConflicts((current) => drop_conflict(current, path));
      set_items([path], (item) => ({ ...item, status: 'cancelled' }));
      return;
    }
    const request = conflicts.retries.get(path);
    if (!request) return fail('Nie można odtworzyć parametrów zadania. Uruchom je ponownie ze Studio.');
    setBusy(true);
    try {
      await call('process_images', { paths: [path], pipeline: answer_conflict(request, answer) });
      setConflicts((current) => drop_conflict(current, path));
      clear_banner();
    } catch (failure) {
      fail_with(failure);
    } finally {
      take_results();
      setBusy(false);
    }
  };

  const rerun_history_entry = async (report: RerunReport) => {
    clear_banner();
    const originals = report.files.map((file) => file.original);
    const paths = originals.map((original) => original.path);
    setQueue(originals.map(({ path, name, size, width, height }) => ({ path, name, size, width, height, status: 'queued' as const })));
    setSelection(new Set(paths));
    start_run(paths);
    try {
      await call('rerun_history', { id: report.jobId });
    } finally {
      take_results();
      setBusy(false);
      setQueue((current) => current.map((item) => (unfinished(item) ? { ...item, status: 'cancelled' } : item)));
      show('results');
    }
  };

  return {
    busy,
    paused,
    run: { start: runStart, counts: queue.run_counts },
    run_batch,
    control_running_job,
    conflict: conflicts.list[0] ?? null,
    resolve_conflict,
    rerun_history_entry,
  };
}
