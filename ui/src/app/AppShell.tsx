// AppShell: the root view. It draws the frame, switches the four views and holds the Studio's
// working state (useStudio) for the life of the page.

import { FolderPlus, Plus, Settings, ShieldCheck, X } from 'lucide-react';
import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { AboutView, open_site_link } from '../about/AboutView';
import { HistoryDashboard } from '../history/HistoryDashboard';
import { NotificationCenter } from '../notifications/NotificationCenter';
import { SettingsView } from '../settings/SettingsView';
import { settings_sections } from '../settings/settings_sections';
import { error_text } from '../bridge/shell';
import { load_stored_value } from '../bridge/stored';
import { control_before, refocus_after_render } from '../controls/focus';
import { useTheme } from '../controls/theme';
import { translate, useLanguage } from '../i18n/language_store';
import type { PlaceholderValue } from '../i18n/translate';
import type { PresetRecord, QuickPreset } from '../presets/builtin';
import { PresetLibrarySection } from '../presets/PresetLibrarySection';
import { PresetSaveDialog } from '../presets/SavedPresetsPanel';
import { SidebarPresets } from '../presets/SidebarPresets';
import { sanitize_preferences } from '../preferences/preferences';
import { preferences_loaded, usePreferences } from '../preferences/store';
import { ActionBar } from '../studio/ActionBar';
import { announced_state, useAnnouncements } from '../studio/announcements';
import { ConflictDialog } from '../studio/ConflictDialog';
import { PreviewDialog } from '../studio/PreviewDialog';
import { pipeline_description } from '../studio/queue';
import { StudioView } from '../studio/StudioView';
import { useStudio } from '../studio/use_studio';
import { AppInfo } from './info';
import { Sidebar, type SidebarProps } from './Sidebar';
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

// The sidebar draws again only when what it shows or the language changes: a job's results change
// the Studio several times a second and nothing of the sidebar.
const ShellSidebar = memo(function ShellSidebar(props: SidebarProps) {
  useLanguage();
  return <Sidebar {...props} />;
});

export function AppShell() {
  useLanguage();
  const preferences = usePreferences();
  useTheme(preferences.appearance, preferences.accent, preferences_loaded());

  const [view, setView] = useState<ViewId>('studio');
  const restoreDone = useRef(false);
  const [banner, setBanner] = useState<Banner | null>(null);
  const [searchSlot, setSearchSlot] = useState<HTMLElement | null>(null);

  const fail = useCallback((text: string, ...values: PlaceholderValue[]) => setBanner({ text, values }), []);
  const fail_with = useCallback((failure: unknown) => setBanner({ text: error_text(failure), values: [] }), []);
  const clear_banner = useCallback(() => setBanner(null), []);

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

  const studio = useStudio({ fail, fail_with, clear_banner, show });
  const { load_settings } = studio;

  // Start: the view restore, then the Studio settings (stored, or the default preset on first start).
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
      if (alive) await load_settings();
    })();
    return () => {
      alive = false;
    };
  }, [load_settings]);

  const info = VIEWS[view];
  const { config } = studio.studio;
  const busy = studio.busy;

  // A run disables "Przetwórz" and takes the pause and cancel buttons away when it ends, an import
  // disables the import buttons, an answered conflict closes its dialog, a switch of view takes the
  // old view's controls away. After each of these a lost focus returns to the control that had it
  // when it can take it again, else (in the Studio, unless the view changed) to the run's buttons,
  // else to the current view's entry of the sidebar.
  const shellRef = useRef<HTMLDivElement>(null);
  const lastFocused = useRef<Element | null>(null);
  const settled = useRef({ busy, importing: studio.importing, conflict: studio.conflict, view });
  useEffect(() => {
    const before = settled.current;
    settled.current = { busy, importing: studio.importing, conflict: studio.conflict, view };
    const ended =
      before.busy !== busy ||
      (before.importing && !studio.importing) ||
      (before.conflict !== null && before.conflict !== studio.conflict) ||
      before.view !== view;
    if (!ended) return;
    const within = (selector: string) => () => shellRef.current?.querySelector(selector);
    refocus_after_render(
      lastFocused.current,
      ...(view === 'studio' && before.view === view ? [within('.action-pause'), within('.action-process')] : []),
      within('.sidebar-entry[aria-current="page"]'),
    );
  }, [busy, studio.importing, studio.conflict, view]);

  const announcement = useAnnouncements(announced_state(studio));

  // The banner's close button goes with the banner: the focus goes to the control before it.
  const close_banner = (event: { currentTarget: Element }) => {
    const before = control_before(event.currentTarget.closest('.error'));
    clear_banner();
    refocus_after_render(before, () => shellRef.current?.querySelector('.sidebar-entry[aria-current="page"]'));
  };
  const importInert = busy || studio.importing;
  const shellClass = [
    'shell',
    'desktop-studio',
    studio.queue.length > 0 ? 'has-images' : 'empty-studio',
    studio.studio.collapsed ? 'is-collapsed' : '',
    info.className,
  ]
    .filter(Boolean)
    .join(' ');

  // The sidebar's handlers, the same for every drawing; each calls the Studio of the latest one.
  const latestStudio = useRef(studio);
  latestStudio.current = studio;
  const sidebar = useMemo(
    () => ({
      toggle: () => latestStudio.current.toggle_collapsed(),
      quick_preset: (preset: QuickPreset) => latestStudio.current.quick_preset(preset),
      maker: () => void open_site_link('website').catch(fail_with),
      custom_presets: () => {
        show('studio');
        latestStudio.current.open_preset_dialog();
      },
      choose: (preset: PresetRecord) =>
        latestStudio.current.choose_preset(preset.name, preset.config as unknown as Record<string, unknown>),
      remove: (name: string) => latestStudio.current.delete_custom_preset(name),
    }),
    [fail_with, show],
  );
  const { custom_presets: customPresets, loaded, deleting } = studio;
  const savedPresets = useMemo(
    () => (
      <SidebarPresets
        presets={customPresets}
        busy={busy}
        loaded={loaded}
        deleting={deleting}
        onChoose={sidebar.choose}
        onDelete={sidebar.remove}
      />
    ),
    [customPresets, busy, loaded, deleting, sidebar],
  );

  // The preset library of the settings workspace: a chosen preset goes into the Studio.
  const presetLibrary = (
    <PresetLibrarySection
      config={config}
      onChoose={(name, chosen) => studio.choose_preset(name, chosen as unknown as Record<string, unknown>)}
    />
  );

  return (
    <div className={shellClass} ref={shellRef} onFocus={(event) => (lastFocused.current = event.target)}>
      <ShellSidebar
        view={view}
        collapsed={studio.studio.collapsed}
        busy={busy}
        onToggle={sidebar.toggle}
        onShow={show}
        onQuickPreset={sidebar.quick_preset}
        onMaker={sidebar.maker}
        onCustomPresets={sidebar.custom_presets}
        savedPresets={savedPresets}
      />
      <div className="shell-main">
        <header className="shell-header">
          <p className="shell-breadcrumb">
            {translate('Workspace')} / <strong>{translate(info.crumb)}</strong>
          </p>
          <div className="shell-header-actions">
            <NotificationCenter />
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
            {view === 'settings' && <div className="page-heading-slot" ref={setSearchSlot} />}
            {view === 'studio' && (
              <div className="page-heading-actions">
                <button type="button" className="primary" disabled={importInert} onClick={() => void studio.open_import_dialog(false)}>
                  <Plus size={16} aria-hidden />
                  {translate('Dodaj zdjęcia')}
                </button>
                <button type="button" className="secondary" disabled={importInert} onClick={() => void studio.open_import_dialog(true)}>
                  <FolderPlus size={16} aria-hidden />
                  {translate('Dodaj folder')}
                </button>
              </div>
            )}
          </div>
          {banner && (
            <div className="error" role="alert">
              <span>{translate(banner.text, ...banner.values)}</span>
              <button type="button" className="text-button" aria-label={translate('Zamknij')} onClick={close_banner}>
                <X size={16} aria-hidden />
              </button>
            </div>
          )}
          {view === 'about' && <AboutView onStudio={() => show('studio')} />}
          {view === 'settings' && (
            <SettingsView
              sections={settings_sections({ config, exportFolder: studio.studio.output, busy, presets: presetLibrary })}
              onReset={studio.reset}
              searchSlot={searchSlot}
            />
          )}
          {view === 'results' && (
            <HistoryDashboard
              paths={studio.index.paths}
              pipeline={studio.draft()}
              busy={busy}
              onLoad={studio.load_pipeline}
              onRerun={studio.rerun_history_entry}
            />
          )}
          <StudioView studio={studio} hidden={view !== 'studio'} units={preferences.units} />
          {(view === 'studio' || (view === 'results' && busy)) && <ActionBar studio={studio} />}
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
      {/* Runs and imports, for a screen reader: their start, a run's progress and their end. */}
      <p className="visually-hidden" role="status" aria-live="polite">
        {announcement.say && <span key={announcement.serial}>{translate(...announcement.say)}</span>}
      </p>
      <input
        ref={studio.file_input}
        type="file"
        multiple
        accept="image/*"
        hidden
        onChange={(event) => {
          const files = [...(event.target.files ?? [])];
          event.target.value = '';
          void studio.import_browser_files(files);
        }}
      />
      {studio.preset_dialog && (
        <PresetSaveDialog config={config} busy={busy} saveRequests={studio.save_requests} onClose={studio.close_preset_dialog} />
      )}
      {studio.conflict !== null && (
        <ConflictDialog path={studio.conflict} busy={busy} onResolve={(answer) => void studio.resolve_conflict(answer)} />
      )}
      {studio.preview && (
        <PreviewDialog
          item={studio.preview}
          file={studio.browser_files.get(studio.preview.path)}
          description={pipeline_description(config, studio.desktop, translate)}
          onClose={studio.close_preview}
        />
      )}
    </div>
  );
}
