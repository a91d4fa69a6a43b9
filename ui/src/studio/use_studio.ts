// The Studio's working state, held by AppShell for the life of the page: the configuration and its
// stored form, the queue with its selection and picked files, imports, the run with its job events,
// name conflicts and re-runs, and the saved presets of the sidebar.

import { useCallback, useEffect, useRef, useState } from 'react';
import { call, open_dialog, subscribe, type DragDropEvent } from '../bridge/commands';
import { Subscriptions, error_text, is_desktop_shell, signal_ready } from '../bridge/shell';
import { STORAGE_CHANGED, load_stored_value, save_stored_value } from '../bridge/stored';
import { process_in_browser } from '../engine/process_in_browser';
import { translate } from '../i18n/language_store';
import type { PlaceholderValue } from '../i18n/translate';
import type { PresetRecord, QuickPreset } from '../presets/builtin';
import { stored_presets, validate_preset_full } from '../presets/presets';
import { sanitize_preferences } from '../preferences/preferences';
import { get_preferences, save_preferences } from '../preferences/store';
import { apply_config, default_studio_state, operation_defaults, type PipelineDocument, type StudioState } from './config';
import { NO_CONFLICTS, drop_conflict, is_conflict, note_conflict, type Conflicts, type LastJob } from './conflicts';
import { answer_conflict, draft_document, run_document, type ConflictAnswer } from './documents';
import { admit_to_queue, browser_path, type QueueItem, type StatusFilter } from './queue';
import {
  apply_quick_preset,
  apply_stored_settings,
  first_start_state,
  load_pipeline_into_studio,
  reset_studio,
  to_studio_settings,
} from './settings';

export type ViewSwitch = (view: 'studio' | 'results') => void;

export interface StudioHost {
  fail: (text: string, ...values: PlaceholderValue[]) => void;
  fail_with: (failure: unknown) => void;
  clear_banner: () => void;
  show: ViewSwitch;
}

interface ImageResult {
  path: string;
  output?: string | null;
  size?: number;
  error?: string | null;
}

/** What `rerun_history_entry` needs of a job report. */
export interface RerunReport {
  jobId: number;
  files: { original: { path: string; name: string; size: number; width: number; height: number } }[];
}

function local(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

const unfinished = (item: QueueItem) => item.status === 'queued' || item.status === 'processing';

export function useStudio(host: StudioHost) {
  const { fail, fail_with, clear_banner, show } = host;
  const desktop = is_desktop_shell();

  const [studio, setStudio] = useState<StudioState>(() => default_studio_state(local('velmora.exportDirectory') ?? ''));
  const [loaded, setLoaded] = useState(false);
  const [queue, setQueue] = useState<QueueItem[]>([]);
  const [selection, setSelection] = useState<ReadonlySet<string>>(() => new Set());
  const [focusedPath, setFocusedPath] = useState<string | null>(null);
  const browserFiles = useRef(new Map<string, File>());
  const [filesVersion, setFilesVersion] = useState(0);
  const [importing, setImporting] = useState(false);
  const importingRef = useRef(false);
  // The back end leaves the run's output folder out of folder walks; imports started by a drop
  // see the current choice too.
  const outputRef = useRef(studio.output);
  outputRef.current = studio.output;
  const [dragging, setDragging] = useState(false);
  const [search, setSearch] = useState('');
  const [filter, setFilter] = useState<StatusFilter>('all');
  const [layout, setLayout] = useState<'grid' | 'table'>('grid');
  const [tools, setTools] = useState(false);
  const [compare, setCompare] = useState(false);
  const [busy, setBusy] = useState(false);
  const [paused, setPaused] = useState(false);
  const [runPaths, setRunPaths] = useState<string[]>([]);
  const [runStart, setRunStart] = useState(0);
  const [clock, setClock] = useState(0);
  const [conflicts, setConflicts] = useState<Conflicts>(NO_CONFLICTS);
  const lastJob = useRef<LastJob>({ pipeline: {}, paths: [] });
  const [preview, setPreview] = useState<QueueItem | null>(null);
  const [presetDialog, setPresetDialog] = useState(false);
  const [saveRequests, setSaveRequests] = useState(0);
  const [customPresets, setCustomPresets] = useState<PresetRecord[]>([]);
  const [deleting, setDeleting] = useState<string | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const focused = queue.find((item) => item.path === focusedPath) ?? queue[0] ?? null;

  // Loading the Studio settings (after the view restore; AppShell calls it once).
  const load_settings = useCallback(async () => {
    try {
      const stored = await load_stored_value('settings');
      let next: (state: StudioState) => StudioState;
      if (stored !== undefined) {
        next = (state) => apply_stored_settings(state, stored);
      } else {
        const prefs = sanitize_preferences(await load_stored_value('preferences').catch(() => undefined));
        const presets = await load_stored_value('presets').catch(() => undefined);
        next = (state) => first_start_state(state, prefs, presets);
      }
      if (!alive.current) return;
      setStudio(next);
      setLoaded(true);
    } catch (failure) {
      if (alive.current) fail('Nie udało się odczytać ustawień: {0}', error_text(failure));
    }
  }, [fail]);

  // Saving them 250 ms after the last change, once loaded.
  useEffect(() => {
    if (!loaded) return;
    const timer = window.setTimeout(() => {
      save_stored_value('settings', to_studio_settings(studio)).catch((failure: unknown) =>
        fail('Nie udało się zapisać ustawień: {0}', error_text(failure)),
      );
    }, 250);
    return () => window.clearTimeout(timer);
  }, [studio, loaded, fail]);

  // The saved presets of the sidebar: at start and after every announced change of "presets".
  useEffect(() => {
    let live = true;
    const reload = () => {
      load_stored_value('presets').then(
        (value) => live && setCustomPresets(stored_presets(value, validate_preset_full)),
        () => {},
      );
    };
    const changed = (event: Event) => {
      if ((event as CustomEvent<{ key?: string }>).detail?.key === 'presets') reload();
    };
    const storage = (event: StorageEvent) => {
      if (event.key === 'velmora.presets') reload();
    };
    reload();
    window.addEventListener(STORAGE_CHANGED, changed);
    window.addEventListener('storage', storage);
    return () => {
      live = false;
      window.removeEventListener(STORAGE_CHANGED, changed);
      window.removeEventListener('storage', storage);
    };
  }, []);

  const admit = useCallback((entries: QueueItem[], files?: Map<string, File>) => {
    setQueue((current) => {
      const kept = admit_to_queue(current, entries);
      if (kept.length === 0) return current;
      if (files) {
        for (const item of kept) {
          const file = files.get(item.path);
          if (file) browserFiles.current.set(item.path, file);
        }
        setFilesVersion((n) => n + 1);
      }
      setSelection((s) => new Set([...s, ...kept.map((k) => k.path)]));
      return [...current, ...kept];
    });
  }, []);

  const import_paths = useCallback(
    async (paths: string[]) => {
      if (paths.length === 0 || importingRef.current) return;
      importingRef.current = true;
      setImporting(true);
      clear_banner();
      try {
        const images = await call<QueueItem[]>('import_images', { paths, output: outputRef.current });
        admit(images.map(({ path, name, format, size, width, height }) => ({ path, name, format, size, width, height })));
        if (images.length === 0) fail('Nie znaleziono obsługiwanych zdjęć.');
      } catch (failure) {
        fail_with(failure);
      } finally {
        importingRef.current = false;
        setImporting(false);
      }
    },
    [admit, clear_banner, fail, fail_with],
  );

  const import_browser_files = useCallback(
    async (files: File[]) => {
      if (importingRef.current) return;
      importingRef.current = true;
      setImporting(true);
      const entries: QueueItem[] = [];
      const picked = new Map<string, File>();
      for (const file of files) {
        let bitmap: ImageBitmap | null = null;
        try {
          bitmap = await createImageBitmap(file);
          const path = browser_path(file);
          entries.push({ path, name: file.name, size: file.size, width: bitmap.width, height: bitmap.height });
          picked.set(path, file);
        } catch {
          fail('Nie można odczytać: {0}', file.name);
        } finally {
          bitmap?.close();
        }
      }
      admit(entries, picked);
      importingRef.current = false;
      setImporting(false);
    },
    [admit, fail],
  );

  const open_import_dialog = async (folder: boolean) => {
    if (busy || importingRef.current) return;
    if (!is_desktop_shell()) {
      if (folder) fail('Import folderów jest dostępny w aplikacji desktopowej.');
      else fileInput.current?.click();
      return;
    }
    try {
      const last = await load_stored_value('lastInputDirectory');
      const defaultPath = get_preferences().inputDirectory || (typeof last === 'string' ? last : '') || undefined;
      const title = translate(folder ? 'Dodaj folder' : 'Dodaj zdjęcia');
      const chosen = await open_dialog({ directory: folder, multiple: true, defaultPath, title });
      if (chosen === null || chosen === undefined) return;
      await import_paths(Array.isArray(chosen) ? chosen : [chosen]);
    } catch (failure) {
      fail_with(failure);
    }
  };

  const set_items = (paths: ReadonlySet<string>, patch: (item: QueueItem) => QueueItem) =>
    setQueue((current) => current.map((item) => (paths.has(item.path) ? patch(item) : item)));

  const cancel_unfinished = (paths: ReadonlySet<string>) =>
    set_items(paths, (item) => (unfinished(item) ? { ...item, status: 'cancelled' } : item));

  // Job and drop events, in the desktop shell only.
  useEffect(() => {
    if (!is_desktop_shell()) return;
    const subs = new Subscriptions();
    subs.add(
      subscribe<{ pipeline?: PipelineDocument; paths?: string[] }>('job-started', (payload) => {
        lastJob.current = { pipeline: payload?.pipeline ?? {}, paths: payload?.paths ?? [] };
      }),
    );
    subs.add(
      subscribe<ImageResult>('image-result', (result) => {
        if (!result || typeof result.path !== 'string') return;
        if (is_conflict(result.error)) {
          const job = lastJob.current;
          const preferences = get_preferences();
          setConflicts((current) => note_conflict(current, result.path, job, preferences));
        }
        setQueue((current) =>
          current.map((item) =>
            item.path !== result.path
              ? item
              : {
                  ...item,
                  status: result.error ? 'error' : result.output ? 'done' : 'processing',
                  output: result.output ?? undefined,
                  resultSize: result.size,
                  error: result.error ?? undefined,
                },
          ),
        );
      }),
    );
    subs.add(
      subscribe<DragDropEvent>('drag-drop', (event) => {
        setDragging(event?.type === 'over');
        if (event?.type === 'drop' && event.paths && event.paths.length > 0) void import_paths(event.paths);
      }),
    );
    signal_ready();
    return () => subs.close();
  }, [import_paths]);

  // The run's clock.
  useEffect(() => {
    if (!busy) return;
    const timer = window.setInterval(() => setClock(Date.now()), 500);
    return () => window.clearInterval(timer);
  }, [busy]);

  const start_run = (paths: string[]) => {
    setBusy(true);
    setPaused(false);
    const now = Date.now();
    setRunStart(now);
    setClock(now);
    setRunPaths(paths);
  };

  const run_batch = async () => {
    clear_banner();
    const entries = queue.filter((item) => selection.has(item.path));
    if (entries.length === 0) return;
    if (!loaded) return fail('Poczekaj na odczyt ustawień.');
    if (!desktop && (studio.config.losslessOptimize || studio.deleteOriginal)) return fail('Ta operacja wymaga aplikacji desktopowej.');
    const paths = entries.map((item) => item.path);
    const pathSet = new Set(paths);
    start_run(paths);
    set_items(pathSet, ({ error: _e, resultSize: _r, output: _o, producedFormat: _p, ...item }) => ({ ...item, status: 'queued' }));
    let ok = true;
    try {
      if (desktop) {
        const pipeline = run_document(studio, new Date());
        lastJob.current = { pipeline, paths };
        await call('process_images', { paths, pipeline });
      } else {
        for (const entry of entries) {
          const single = new Set([entry.path]);
          set_items(single, (item) => ({ ...item, status: 'processing' }));
          try {
            const file = browserFiles.current.get(entry.path);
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
      setBusy(false);
      cancel_unfinished(pathSet);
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
      set_items(new Set([path]), (item) => ({ ...item, status: 'cancelled' }));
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
      setBusy(false);
    }
  };

  /** Runs a history entry again over its original files; a rejection goes back to the caller. */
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
      setBusy(false);
      setQueue((current) => current.map((item) => (unfinished(item) ? { ...item, status: 'cancelled' } : item)));
      show('results');
    }
  };

  const clear_queue = () => {
    for (const item of queue) if (item.output?.startsWith('blob:')) URL.revokeObjectURL(item.output);
    setQueue([]);
    setSelection(new Set());
    browserFiles.current.clear();
    setFilesVersion((n) => n + 1);
  };

  const toggle_select = (path: string) =>
    setSelection((current) => {
      const next = new Set(current);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });

  /** The filtered list's selection box: unselects it when all of it is selected, else selects all. */
  const toggle_filtered = (paths: readonly string[]) =>
    setSelection((current) => {
      const next = new Set(current);
      const all = paths.length > 0 && paths.every((path) => current.has(path));
      for (const path of paths) {
        if (all) next.delete(path);
        else next.add(path);
      }
      return next;
    });

  const apply = useCallback(
    (patch: Record<string, unknown>) => setStudio((state) => ({ ...state, config: apply_config(state.config, patch) })),
    [],
  );

  const load_pipeline = useCallback(
    (document: Record<string, unknown>) => {
      setStudio((state) => load_pipeline_into_studio(state, document, translate('Własny pipeline')));
      show('studio');
    },
    [show],
  );

  const set_preset_name = (name: string) => setStudio((state) => ({ ...state, presetName: name }));

  /** A preset chosen in the library or the sidebar: its config over the operation defaults. */
  const choose_preset = (name: string, config: Record<string, unknown>) => {
    load_pipeline({ ...operation_defaults(), ...config });
    set_preset_name(name);
  };

  const choose_output_folder = async () => {
    if (!is_desktop_shell()) return fail('W podglądzie przeglądarkowym wyniki pobierzesz pojedynczo.');
    try {
      const chosen = await open_dialog({ directory: true, multiple: false, title: translate('Folder docelowy') });
      if (typeof chosen === 'string') setStudio((state) => ({ ...state, output: chosen }));
    } catch (failure) {
      fail_with(failure);
    }
  };

  const choose_watermark = async () => {
    if (!is_desktop_shell()) return fail('Znak wodny jest dostępny w aplikacji desktopowej.');
    try {
      const chosen = await open_dialog({
        multiple: false,
        title: translate('Wybierz obraz znaku wodnego'),
        filters: [{ name: translate('Obraz'), extensions: ['png', 'jpeg', 'jpg', 'webp'] }],
      });
      if (typeof chosen === 'string') apply({ watermarkPath: chosen });
    } catch (failure) {
      fail_with(failure);
    }
  };

  const quick_preset = (preset: QuickPreset) => {
    if (busy) return;
    setStudio((state) => apply_quick_preset(state, preset, get_preferences()));
    show('studio');
  };

  const open_preset_dialog = () => {
    setPresetDialog(true);
    setSaveRequests((n) => n + 1);
  };

  const delete_custom_preset = async (name: string) => {
    if (deleting !== null) return;
    setDeleting(name);
    try {
      const stored = await load_stored_value('presets');
      const list = Array.isArray(stored) ? stored : [];
      await save_stored_value(
        'presets',
        list.filter((entry) => !(entry && typeof entry === 'object' && (entry as PresetRecord).name === name)),
      );
      if (get_preferences().defaultPreset === name) await save_preferences({ defaultPreset: 'Web optimized' });
    } catch (failure) {
      fail_with(failure);
    } finally {
      setDeleting(null);
    }
  };

  return {
    desktop,
    studio,
    loaded,
    load_settings,
    apply,
    reset: () => setStudio(reset_studio),
    load_pipeline,
    set_preset_name,
    choose_preset,
    set_output: (output: string) => setStudio((state) => ({ ...state, output })),
    set_overwrite: (overwrite: boolean) => setStudio((state) => ({ ...state, overwrite })),
    set_delete_original: (deleteOriginal: boolean) => setStudio((state) => ({ ...state, deleteOriginal })),
    toggle_collapsed: () => setStudio((state) => ({ ...state, collapsed: !state.collapsed })),
    choose_output_folder,
    choose_watermark,
    /** The current pipeline document of the Results view's drafts. */
    draft: () => draft_document(studio),
    queue,
    selection,
    focused,
    set_focused: setFocusedPath,
    browser_files: browserFiles.current,
    files_version: filesVersion,
    importing,
    dragging,
    set_dragging: setDragging,
    list: { search, setSearch, filter, setFilter, layout, setLayout, tools, setTools, compare, setCompare },
    file_input: fileInput,
    open_import_dialog,
    import_paths,
    import_browser_files,
    clear_queue,
    toggle_select,
    toggle_filtered,
    busy,
    paused,
    run: { paths: runPaths, start: runStart, clock },
    run_batch,
    control_running_job,
    conflict: conflicts.list[0] ?? null,
    resolve_conflict,
    rerun_history_entry,
    preview,
    open_preview: setPreview,
    close_preview: () => setPreview(null),
    preset_dialog: presetDialog,
    save_requests: saveRequests,
    open_preset_dialog,
    close_preset_dialog: () => setPresetDialog(false),
    quick_preset,
    custom_presets: customPresets,
    deleting,
    delete_custom_preset,
  };
}

export type Studio = ReturnType<typeof useStudio>;
