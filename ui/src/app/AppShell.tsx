// AppShell: the root view. It draws the frame, switches the four views and holds the Studio's
// working state for the life of the page.

import { FolderPlus, Plus, Settings, ShieldCheck, X } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { AboutView, open_site_link } from '../about/AboutView';
import { call, open_dialog, subscribe, type DragDropEvent } from '../bridge/commands';
import { Subscriptions, error_text, is_desktop_shell, signal_ready } from '../bridge/shell';
import { load_stored_value, save_stored_value } from '../bridge/stored';
import { apply_theme } from '../controls/theme';
import { process_in_browser } from '../engine/process_in_browser';
import { translate, watch_language } from '../i18n/language_store';
import type { PlaceholderValue } from '../i18n/translate';
import type { QuickPreset } from '../presets/builtin';
import { sanitize_preferences } from '../preferences/preferences';
import { get_preferences, watch_preferences } from '../preferences/store';
import { ResultsPlaceholder, SettingsPlaceholder } from './placeholders';
import { ActionBar } from '../studio/ActionBar';
import { apply_config, default_studio_state, type PipelineDocument, type StudioState } from '../studio/config';
import { run_document } from '../studio/documents';
import { QueuePanel } from '../studio/QueuePanel';
import { StudioRail, type StudioOperations } from '../studio/StudioRail';
import { admit_to_queue, browser_path, type QueueItem } from '../studio/queue';
import {
  apply_quick_preset,
  apply_stored_settings,
  first_start_state,
  load_pipeline_into_studio,
  reset_studio,
  to_studio_settings,
} from '../studio/settings';
import { AppInfo } from './info';
import { Sidebar } from './Sidebar';
import { VIEWS, restored_view, type ViewId } from './views';

const LAST_PAGE = 'velmora.lastPage';

/** A banner message: a source text and the values filled in after translation. */
interface Banner {
  text: string;
  values: PlaceholderValue[];
}

function local(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

interface ImageResult {
  path: string;
  output?: string | null;
  size?: number;
  error?: string | null;
}

export function AppShell() {
  watch_language();
  const preferences = watch_preferences();
  apply_theme(preferences.appearance, preferences.accent);

  const [view, setView] = useState<ViewId>('studio');
  const restoreDone = useRef(false);
  const [banner, setBanner] = useState<Banner | null>(null);
  const [studio, setStudio] = useState<StudioState>(() => default_studio_state(local('velmora.exportDirectory') ?? ''));
  const [loaded, setLoaded] = useState(false);
  const [queue, setQueue] = useState<QueueItem[]>([]);
  const [selection, setSelection] = useState<Set<string>>(() => new Set());
  const [focused, setFocused] = useState<string | null>(null);
  const browserFiles = useRef(new Map<string, File>());
  const [importing, setImporting] = useState(false);
  const importingRef = useRef(false);
  const [dragging, setDragging] = useState(false);
  const [busy, setBusy] = useState(false);
  const [paused, setPaused] = useState(false);
  const [runPaths, setRunPaths] = useState<string[]>([]);
  const [runStart, setRunStart] = useState(0);
  const [clock, setClock] = useState(0);
  const lastJob = useRef<{ pipeline: PipelineDocument; paths: string[] }>({ pipeline: {}, paths: [] });
  const [presetDialog, setPresetDialog] = useState(false);
  const [, setSaveRequests] = useState(0);
  const fileInput = useRef<HTMLInputElement>(null);
  const desktop = is_desktop_shell();

  const fail = useCallback((text: string, ...values: PlaceholderValue[]) => setBanner({ text, values }), []);
  const fail_with = useCallback((failure: unknown) => setBanner({ text: error_text(failure), values: [] }), []);

  const show = useCallback((next: ViewId) => {
    setView(next);
    if (restoreDone.current) {
      try {
        window.localStorage.setItem(LAST_PAGE, next);
      } catch {
        // A full or blocked storage only loses the last page.
      }
    }
  }, []);

  // Start: view restore, then the Studio settings (stored, or the default preset on first start).
  useEffect(() => {
    let alive = true;
    (async () => {
      try {
        const stored = sanitize_preferences(await load_stored_value('preferences'));
        if (!alive) return;
        setView(restored_view(stored.launch, stored.showWelcome, local(LAST_PAGE)));
        restoreDone.current = true;
      } catch {
        // Without the preferences no last page is written until the page opens again.
      }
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
        if (!alive) return;
        setStudio(next);
        setLoaded(true);
      } catch (failure) {
        if (alive) fail('Nie udało się odczytać ustawień: {0}', error_text(failure));
      }
    })();
    return () => {
      alive = false;
    };
  }, [fail]);

  // Save the Studio settings 250 ms after the last change, once loaded.
  useEffect(() => {
    if (!loaded) return;
    const timer = window.setTimeout(() => {
      save_stored_value('settings', to_studio_settings(studio)).catch((failure: unknown) =>
        fail('Nie udało się zapisać ustawień: {0}', error_text(failure)),
      );
    }, 250);
    return () => window.clearTimeout(timer);
  }, [studio, loaded, fail]);

  const import_paths = useCallback(
    async (paths: string[]) => {
      if (paths.length === 0 || importingRef.current) return;
      importingRef.current = true;
      setImporting(true);
      setBanner(null);
      try {
        const images = await call<QueueItem[]>('import_images', { paths });
        const entries = images.map(({ path, name, format, size, width, height }) => ({ path, name, format, size, width, height }));
        setQueue((current) => {
          const kept = admit_to_queue(current, entries);
          if (kept.length > 0) setSelection((s) => new Set([...s, ...kept.map((k) => k.path)]));
          return [...current, ...kept];
        });
        if (images.length === 0) fail('Nie znaleziono obsługiwanych zdjęć.');
      } catch (failure) {
        fail_with(failure);
      } finally {
        importingRef.current = false;
        setImporting(false);
      }
    },
    [fail, fail_with],
  );

  // Job and drop events, in the desktop shell only.
  useEffect(() => {
    if (!is_desktop_shell()) return;
    const subs = new Subscriptions();
    subs.add(
      subscribe<{ pipeline: PipelineDocument; paths: string[] }>('job-started', (payload) => {
        lastJob.current = { pipeline: payload.pipeline ?? {}, paths: payload.paths ?? [] };
      }),
    );
    subs.add(
      subscribe<ImageResult>('image-result', (result) => {
        // Name conflicts ("Filename conflict:") are picked up here by the conflict prompt.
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
        if (event.type === 'over') setDragging(true);
        else setDragging(false);
        if (event.type === 'drop' && event.paths && event.paths.length > 0) void import_paths(event.paths);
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

  const import_browser_files = async (files: File[]) => {
    if (importingRef.current) return;
    importingRef.current = true;
    setImporting(true);
    const entries: QueueItem[] = [];
    const picked = new Map<string, File>();
    for (const file of files) {
      try {
        const bitmap = await createImageBitmap(file);
        const path = browser_path(file);
        entries.push({ path, name: file.name, size: file.size, width: bitmap.width, height: bitmap.height });
        picked.set(path, file);
        bitmap.close();
      } catch {
        fail('Nie można odczytać: {0}', file.name);
      }
    }
    setQueue((current) => {
      const kept = admit_to_queue(current, entries);
      for (const item of kept) browserFiles.current.set(item.path, picked.get(item.path) as File);
      if (kept.length > 0) setSelection((s) => new Set([...s, ...kept.map((k) => k.path)]));
      return [...current, ...kept];
    });
    importingRef.current = false;
    setImporting(false);
  };

  const open_import_dialog = async (folder: boolean) => {
    if (!is_desktop_shell()) {
      if (folder) fail('Import folderów jest dostępny w aplikacji desktopowej.');
      else fileInput.current?.click();
      return;
    }
    try {
      const last = await load_stored_value('lastInputDirectory');
      const defaultPath = get_preferences().inputDirectory || (typeof last === 'string' ? last : '') || undefined;
      const chosen = await open_dialog({ directory: folder, multiple: true, defaultPath });
      if (chosen === null) return;
      await import_paths(Array.isArray(chosen) ? chosen : [chosen]);
    } catch (failure) {
      fail_with(failure);
    }
  };

  const set_items = (paths: Set<string>, patch: (item: QueueItem) => QueueItem) =>
    setQueue((current) => current.map((item) => (paths.has(item.path) ? patch(item) : item)));

  const run_batch = async () => {
    setBanner(null);
    const entries = queue.filter((item) => selection.has(item.path));
    if (entries.length === 0) return;
    if (!loaded) return fail('Poczekaj na odczyt ustawień.');
    if (!desktop && (studio.config.losslessOptimize || studio.deleteOriginal)) return fail('Ta operacja wymaga aplikacji desktopowej.');
    const paths = entries.map((item) => item.path);
    const pathSet = new Set(paths);
    setBusy(true);
    setPaused(false);
    setRunStart(Date.now());
    setClock(Date.now());
    setRunPaths(paths);
    set_items(pathSet, ({ error: _e, resultSize: _r, output: _o, ...item }) => ({ ...item, status: 'queued' }));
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
            set_items(single, (item) => ({ ...item, status: 'done', output: url, resultSize: render.blob.size, producedFormat: render.format }));
          } catch (failure) {
            set_items(single, (item) => ({ ...item, status: 'error', error: error_text(failure) }));
          }
        }
      }
    } catch (failure) {
      ok = false;
      fail_with(failure);
    } finally {
      setBusy(false);
      setQueue((current) =>
        current.map((item) =>
          pathSet.has(item.path) && (item.status === 'queued' || item.status === 'processing') ? { ...item, status: 'cancelled' } : item,
        ),
      );
    }
    if (!ok) return;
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

  const clear_queue = () => {
    for (const item of queue) if (item.output?.startsWith('blob:')) URL.revokeObjectURL(item.output);
    setQueue([]);
    setSelection(new Set());
    browserFiles.current.clear();
  };

  const quick_preset = (preset: QuickPreset) => {
    setStudio((state) => apply_quick_preset(state, preset, get_preferences()));
    show('studio');
  };

  // Operations handed to the panels of later views.
  const operations: StudioOperations = {
    apply: (patch: Record<string, unknown>) => setStudio((state) => ({ ...state, config: apply_config(state.config, patch) })),
    reset: () => setStudio(reset_studio),
    load_pipeline: (document: Record<string, unknown>) => {
      setStudio((state) => load_pipeline_into_studio(state, document, translate('Własny pipeline')));
      show('studio');
    },
    choose_output_folder: async () => {
      if (!is_desktop_shell()) return fail('W podglądzie przeglądarkowym wyniki pobierzesz pojedynczo.');
      try {
        const chosen = await open_dialog({ directory: true, multiple: false });
        if (typeof chosen === 'string') setStudio((state) => ({ ...state, output: chosen }));
      } catch (failure) {
        fail_with(failure);
      }
    },
    choose_watermark: async () => {
      if (!is_desktop_shell()) return fail('Znak wodny jest dostępny w aplikacji desktopowej.');
      try {
        const chosen = await open_dialog({
          multiple: false,
          filters: [{ name: 'Obraz', extensions: ['png', 'jpeg', 'jpg', 'webp'] }],
        });
        if (typeof chosen === 'string') setStudio((state) => ({ ...state, config: { ...state.config, watermarkPath: chosen } }));
      } catch (failure) {
        fail_with(failure);
      }
    },
  };

  const info = VIEWS[view];
  const canProcess = selection.size > 0 && !busy && studio.config.width >= 1 && studio.config.height >= 1 && loaded;
  const shellClass = [
    'shell',
    'desktop-studio',
    queue.length > 0 ? 'has-images' : 'empty-studio',
    studio.collapsed ? 'is-collapsed' : '',
    info.className,
  ]
    .filter(Boolean)
    .join(' ');

  return (
    <div className={shellClass}>
      <Sidebar
        view={view}
        collapsed={studio.collapsed}
        busy={busy}
        onToggle={() => setStudio((state) => ({ ...state, collapsed: !state.collapsed }))}
        onShow={show}
        onQuickPreset={quick_preset}
        onMaker={() => open_site_link('website').catch(fail_with)}
        onCustomPresets={() => {
          show('studio');
          setPresetDialog(true);
          setSaveRequests((n) => n + 1);
        }}
      />
      <div className="shell-main">
        <header className="shell-header">
          <p className="shell-breadcrumb">
            {translate('Workspace')} / <strong>{translate(info.crumb)}</strong>
          </p>
          <div className="shell-header-actions">
            {/* The notification centre's button goes here. */}
            <button type="button" className="text-button" aria-label={translate('Ustawienia')} onClick={() => show('settings')}>
              <Settings size={17} aria-hidden />
            </button>
          </div>
        </header>
        <main className="shell-content">
          <div className="page-heading">
            <div>
              <h1>{translate(info.heading)}</h1>
              <p>{translate(info.subtitle)}</p>
            </div>
            {view === 'studio' && (
              <div className="page-heading-actions">
                <button type="button" className="primary" disabled={busy || importing} onClick={() => open_import_dialog(false)}>
                  <Plus size={16} aria-hidden />
                  {translate('Dodaj zdjęcia')}
                </button>
                <button type="button" className="secondary" disabled={busy || importing} onClick={() => open_import_dialog(true)}>
                  <FolderPlus size={16} aria-hidden />
                  {translate('Dodaj folder')}
                </button>
              </div>
            )}
          </div>
          {banner && (
            <div className="error" role="alert">
              <span>{translate(banner.text, ...banner.values)}</span>
              <button type="button" className="text-button" aria-label={translate('Zamknij')} onClick={() => setBanner(null)}>
                <X size={16} aria-hidden />
              </button>
            </div>
          )}
          {view === 'about' && <AboutView onStudio={() => show('studio')} />}
          {view === 'settings' && <SettingsPlaceholder />}
          {view === 'results' && <ResultsPlaceholder />}
          <div className="studio-grid" hidden={view !== 'studio'}>
            <div className="studio-files">
              <QueuePanel
                queue={queue}
                selection={selection}
                focused={focused ?? queue[0]?.path ?? null}
                busy={busy}
                importing={importing}
                dragging={dragging}
                onBrowse={() => open_import_dialog(false)}
                onDropFiles={(files) => void import_browser_files(files)}
                onDragHighlight={setDragging}
                onToggleSelect={(path) =>
                  setSelection((current) => {
                    const next = new Set(current);
                    if (next.has(path)) next.delete(path);
                    else next.add(path);
                    return next;
                  })
                }
                onFocus={setFocused}
                onClear={clear_queue}
              />
            </div>
            <aside className="studio-rail">
              <StudioRail studio={studio} busy={busy} operations={operations} />
            </aside>
          </div>
          {(view === 'studio' || (view === 'results' && busy)) && (
            <ActionBar
              queue={queue}
              selection={selection}
              busy={busy}
              paused={paused}
              runPaths={runPaths}
              start={runStart}
              clock={clock}
              deleteOriginal={studio.deleteOriginal}
              canProcess={canProcess}
              onProcess={() => void run_batch()}
              onControl={control_running_job}
            />
          )}
          {view !== 'about' && view !== 'results' && (
            <footer className="shell-footer">
              <span>Velmora · by Halvertin</span>
              <span>
                <ShieldCheck size={14} aria-hidden />
                {translate('Prywatność w standardzie')} · v{AppInfo.version}
              </span>
            </footer>
          )}
        </main>
      </div>
      <input
        ref={fileInput}
        type="file"
        multiple
        accept="image/*"
        hidden
        onChange={(event) => {
          const files = [...(event.target.files ?? [])];
          event.target.value = '';
          void import_browser_files(files);
        }}
      />
      {presetDialog && (
        <div className="preset-save-backdrop" onMouseDown={(event) => event.target === event.currentTarget && setPresetDialog(false)}>
          <section className="preset-save-dialog" role="dialog" aria-modal="true" aria-labelledby="preset-save-title">
            <h2 id="preset-save-title">{translate('Zapisz jako preset')}</h2>
            <button type="button" className="preset-dialog-close" aria-label={translate('Zamknij')} onClick={() => setPresetDialog(false)}>
              <X size={16} aria-hidden />
            </button>
            {/* The save-only preset panel lives here. */}
          </section>
        </div>
      )}
    </div>
  );
}
