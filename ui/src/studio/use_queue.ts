// The Studio's queue: the admitted images with their selection and the focused one, the files
// picked outside the shell, imports (dialog, drop, file input), the list's view options and the
// preview dialog of one item.

import { useCallback, useEffect, useMemo, useRef, useState, type Dispatch, type RefObject, type SetStateAction } from 'react';
import { call, open_dialog, subscribe, type ImageResult } from '../bridge/commands';
import { Subscriptions, is_desktop_shell } from '../bridge/shell';
import { load_stored_value } from '../bridge/stored';
import { translate } from '../i18n/language_store';
import { get_preferences } from '../preferences/store';
import { thumbnails } from './preview_store';
import { apply_results } from './job_results';
import { left_out_note } from './left_out';
import { admit_to_queue, browser_path, type QueueItem, type StatusFilter } from './queue';
import type { QueueIndex } from './queue_index';
import { change_entries, queue_state, with_items, with_run, type QueueState } from './queue_state';
import type { RunCounts } from './run_counts';
import type { StudioHost } from './studio_host';

/** The list's search, status filter, layout and panels. */
export interface QueueListOptions {
  search: string;
  setSearch: (search: string) => void;
  filter: StatusFilter;
  setFilter: (filter: StatusFilter) => void;
  layout: 'grid' | 'table';
  setLayout: (layout: 'grid' | 'table') => void;
  tools: boolean;
  setTools: (tools: boolean) => void;
  compare: boolean;
  setCompare: (compare: boolean) => void;
}

/** What a run changes in the queue. */
export interface QueueEdits {
  /** Entries may join or leave: the queue is indexed and counted anew. */
  set_queue: Dispatch<SetStateAction<QueueItem[]>>;
  set_selection: Dispatch<SetStateAction<ReadonlySet<string>>>;
  /** Replaces the items whose path is in `paths` by `patch(item)`. */
  set_items: (paths: Iterable<string>, patch: (item: QueueItem) => QueueItem) => void;
  /** Folds a batch of the job's results into their entries. */
  apply_results: (results: readonly ImageResult[]) => void;
  /** Counts the entries of `paths` as the run from now on. */
  count_run: (paths: readonly string[]) => void;
}

export interface QueueHook {
  queue: QueueItem[];
  /** The queue's paths and positions, the same object for as long as no entry joins or leaves. */
  index: QueueIndex;
  /** The current or last run's counts over its entries. */
  run_counts: RunCounts;
  selection: ReadonlySet<string>;
  /** The focused item, else the first one. */
  focused: QueueItem | null;
  set_focused: (path: string | null) => void;
  /** The files picked outside the shell, by queue path. */
  browser_files: Map<string, File>;
  /** Counts changes of `browser_files`. */
  files_version: number;
  importing: boolean;
  dragging: boolean;
  set_dragging: (dragging: boolean) => void;
  list: QueueListOptions;
  file_input: RefObject<HTMLInputElement | null>;
  open_import_dialog: (folder: boolean) => Promise<void>;
  import_paths: (paths: string[]) => Promise<void>;
  import_browser_files: (files: File[]) => Promise<void>;
  clear_queue: () => void;
  toggle_select: (path: string) => void;
  /** The filtered list's selection box: unselects it when all of it is selected, else selects all. */
  toggle_filtered: (paths: readonly string[]) => void;
  preview: QueueItem | null;
  open_preview: (item: QueueItem | null) => void;
  close_preview: () => void;
  edit: QueueEdits;
}

/** `output`: the run's output folder, which the back end leaves out of folder walks. */
export function useQueue(host: StudioHost, output: string): QueueHook {
  const { fail, fail_with, clear_banner } = host;
  const [state, setState] = useState<QueueState>(() => queue_state([]));
  const { items: queue, index } = state;
  const [selection, setSelection] = useState<ReadonlySet<string>>(() => new Set());
  const [focusedPath, setFocusedPath] = useState<string | null>(null);
  const browserFiles = useRef(new Map<string, File>());
  const [filesVersion, setFilesVersion] = useState(0);
  const [importing, setImporting] = useState(false);
  const importingRef = useRef(false);
  // Imports started by a drop see the current choice too.
  const outputRef = useRef(output);
  outputRef.current = output;
  const [dragging, setDragging] = useState(false);
  const [search, setSearch] = useState('');
  const [filter, setFilter] = useState<StatusFilter>('all');
  const [layout, setLayout] = useState<'grid' | 'table'>('grid');
  const [tools, setTools] = useState(false);
  const [compare, setCompare] = useState(false);
  const [preview, setPreview] = useState<QueueItem | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);

  const focusedAt = focusedPath === null ? undefined : index.position(focusedPath);
  const focused = (focusedAt === undefined ? undefined : queue[focusedAt]) ?? queue[0] ?? null;

  const edit = useMemo<QueueEdits>(
    () => ({
      set_queue: (next) => setState((current) => with_items(current, typeof next === 'function' ? next(current.items) : next)),
      set_selection: setSelection,
      set_items: (paths, patch) => setState((current) => change_entries(current, paths, patch)),
      apply_results: (results) => setState((current) => apply_results(current, results)),
      count_run: (paths) => setState((current) => with_run(current, paths)),
    }),
    [],
  );
  const setQueue = edit.set_queue;

  const admit = useCallback((entries: QueueItem[], files?: Map<string, File>) => {
    setState((state) => {
      const current = state.items;
      const kept = admit_to_queue(current, entries);
      if (kept.length === 0) return state;
      if (files) {
        for (const item of kept) {
          const file = files.get(item.path);
          if (file) browserFiles.current.set(item.path, file);
        }
        setFilesVersion((n) => n + 1);
      }
      setSelection((s) => new Set([...s, ...kept.map((k) => k.path)]));
      return with_items(state, [...current, ...kept]);
    });
  }, []);

  const import_paths = useCallback(
    async (paths: string[]) => {
      if (paths.length === 0 || importingRef.current) return;
      importingRef.current = true;
      setImporting(true);
      clear_banner();
      try {
        const { images, leftOut } = await call('import_images', { paths, output: outputRef.current });
        admit(images.map(({ path, name, format, size, width, height }) => ({ path, name, format, size, width, height })));
        const note = left_out_note(leftOut, images.length === 0 ? 'Nie znaleziono obsługiwanych zdjęć.' : '');
        if (note) fail(note.text, ...note.values);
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
    if (importingRef.current) return;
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

  // Files dragged onto the window, in the desktop shell only.
  useEffect(() => {
    if (!is_desktop_shell()) return;
    const subs = new Subscriptions();
    subs.add(
      subscribe('drag-drop', (event) => {
        setDragging(event?.type === 'over');
        if (event?.type === 'drop' && event.paths && event.paths.length > 0) void import_paths(event.paths);
      }),
    );
    return () => subs.close();
  }, [import_paths]);

  const clear_queue = () => {
    for (const item of queue) if (item.output?.startsWith('blob:')) URL.revokeObjectURL(item.output);
    setQueue([]);
    setSelection(new Set());
    browserFiles.current.clear();
    setFilesVersion((n) => n + 1);
    thumbnails.clear();
  };

  const toggle_select = (path: string) =>
    setSelection((current) => {
      const next = new Set(current);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });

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

  return {
    queue,
    index,
    run_counts: state.counts,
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
    preview,
    open_preview: setPreview,
    close_preview: () => setPreview(null),
    edit,
  };
}
