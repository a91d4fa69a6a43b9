// SettingsView: the settings workspace. Section list with search, the shown section, and the
// context column with the settings file export, import and restore.

import {
  FileText,
  Folder,
  LayoutGrid,
  Lightbulb,
  RefreshCw,
  RotateCcw,
  Search,
  Settings,
  ShieldCheck,
  SlidersHorizontal,
  Upload,
  Zap,
} from 'lucide-react';
import { useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { open_site_link } from '../about/AboutView';
import { download_text_file } from '../app/download';
import { AppInfo, app_logo_path } from '../app/info';
import { error_text, is_desktop_shell } from '../bridge/shell';
import { load_stored_value } from '../bridge/stored';
import { refocus_after_render } from '../controls/focus';
import { choose_language, locale_tag, translate } from '../i18n/language_store';
import { is_language_choice } from '../i18n/translate';
import { PreferenceDefaults, type Preferences } from '../preferences/preferences';
import { get_preferences, save_preferences } from '../preferences/store';
import { raw_message, source_message, type Message } from './message';
import { StatusLine } from './StatusLine';
import { matching_sections, type SectionId } from './sections';
import { SETTINGS_FILE_NAME, check_settings_file, settings_file_text } from './settings_file';
import { JsonFileInput } from '../controls/JsonFileInput';

const ICONS: Record<SectionId, ReactNode> = {
  general: <Settings size={17} aria-hidden />,
  processing: <SlidersHorizontal size={17} aria-hidden />,
  files: <Folder size={17} aria-hidden />,
  automation: <Zap size={17} aria-hidden />,
  presets: <LayoutGrid size={17} aria-hidden />,
  updates: <RefreshCw size={17} aria-hidden />,
  diagnostics: <FileText size={17} aria-hidden />,
  privacy: <ShieldCheck size={17} aria-hidden />,
};

export interface SettingsViewProps {
  sections: Record<SectionId, ReactNode>;
  /** The Studio reset, run after the settings were restored. */
  onReset: () => void;
  /** Where the search box goes: the page heading row, when the shell offers it. */
  searchSlot?: HTMLElement | null;
}

export async function export_settings_file(): Promise<void> {
  const stored = await load_stored_value('language');
  const language = is_language_choice(stored) ? stored : 'auto';
  download_text_file(settings_file_text(get_preferences(), language), SETTINGS_FILE_NAME, 'application/json');
}

/** Imports a chosen settings file; resolves with the status to show. */
export async function import_settings_file(file: { size: number; text(): Promise<string> }): Promise<Message> {
  const text = file.size > 1_048_576 ? '' : await file.text();
  const checked = check_settings_file(text, file.size);
  if (!checked.ok) return checked.message;
  try {
    await save_preferences(checked.preferences);
    await choose_language(checked.language);
  } catch (failure) {
    return raw_message(error_text(failure));
  }
  return source_message('Ustawienia zaimportowane. Zmiany uruchamiania wymagają ponownego uruchomienia aplikacji.');
}

export function SettingsView({ sections, onReset, searchSlot }: SettingsViewProps) {
  const [selected, setSelected] = useState<SectionId>('general');
  const [search, setSearch] = useState('');
  const [status, setStatus] = useState<Message | null>(null);
  const [confirming, setConfirming] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);
  const restoreButton = useRef<HTMLButtonElement>(null);
  // The question goes away with its buttons: the focus returns to "Przywróć domyślne".
  const end_confirming = () => {
    setConfirming(false);
    refocus_after_render(() => restoreButton.current);
  };

  const matches = matching_sections(search, (text) => translate(text), locale_tag());
  const shown = matches.find((row) => row.id === selected) ?? matches[0] ?? null;

  const restore = async () => {
    try {
      await save_preferences({ ...PreferenceDefaults } as Preferences);
      await choose_language('auto');
    } catch (failure) {
      setStatus(raw_message(error_text(failure)));
      return;
    }
    onReset();
    end_confirming();
    setStatus(source_message('Ustawienia przywrócone.'));
  };

  const searchBox = (
    <label className="settings-search">
      <Search size={15} aria-hidden />
      <input
        type="search"
        aria-label={translate('Szukaj w ustawieniach')}
        placeholder={translate('Szukaj w ustawieniach…')}
        value={search}
        onChange={(event) => setSearch(event.target.value)}
      />
    </label>
  );

  return (
    <div className="settings-workspace">
      {searchSlot ? createPortal(searchBox, searchSlot) : searchBox}
      <nav className="settings-nav" aria-label={translate('Kategorie ustawień')}>
        {matches.map((row) => (
          <button
            key={row.id}
            type="button"
            className={row === shown ? 'selected' : undefined}
            aria-current={row === shown ? 'page' : undefined}
            onClick={() => {
              setSelected(row.id);
              setConfirming(false);
            }}
          >
            {ICONS[row.id]}
            <span>
              <strong>{translate(row.title)}</strong>
              <small>{translate(row.subtitle)}</small>
            </span>
          </button>
        ))}
      </nav>
      <section className="settings-document" aria-label={translate(shown ? shown.title : 'Ustawienia')}>
        {shown ? (
          <>
            <header className="settings-document-heading">
              <h2>{translate(shown.title)}</h2>
              <p>{translate(shown.subtitle)}</p>
            </header>
            <div key={shown.id} className={`settings-section settings-section-${shown.id}`}>
              {sections[shown.id]}
            </div>
          </>
        ) : (
          <div className="settings-no-match">
            <Search size={28} aria-hidden />
            <h2>{translate('Brak pasujących ustawień')}</h2>
          </div>
        )}
      </section>
      <aside className="settings-context">
        <section className="settings-card settings-app-card">
          <div className="settings-app-brand">
            <div className="settings-logo">
              <img src={app_logo_path} alt="" />
            </div>
            <div>
              <strong>Velmora</strong>
              <small>by Halvertin</small>
            </div>
          </div>
          <h3>{translate('Informacje o aplikacji')}</h3>
          <dl>
            <dt>{translate('Wersja')}</dt>
            <dd>{AppInfo.version}</dd>
            <dt>{translate('Przetwarzanie')}</dt>
            <dd>{translate('Lokalne')}</dd>
          </dl>
          <button
            type="button"
            className="secondary"
            onClick={() => {
              setSelected('updates');
              setSearch('');
            }}
          >
            {translate('Informacje o wydaniu')}
          </button>
          <button
            type="button"
            className="secondary"
            disabled={!is_desktop_shell()}
            onClick={() => open_site_link('product').catch((failure: unknown) => setStatus(raw_message(error_text(failure))))}
          >
            {translate('Strona produktu')}
          </button>
        </section>
        <section className="settings-card settings-quick">
          <h3>{translate('Szybkie akcje')}</h3>
          <button
            type="button"
            className="secondary"
            onClick={() =>
              export_settings_file().then(
                () => setStatus(source_message('Ustawienia wyeksportowane.')),
                () => setStatus(source_message('Nie udało się wyeksportować ustawień.')),
              )
            }
          >
            <Upload size={15} aria-hidden />
            {translate('Eksportuj ustawienia')}
          </button>
          <button type="button" className="secondary" onClick={() => fileInput.current?.click()}>
            <Upload size={15} aria-hidden />
            {translate('Importuj ustawienia')}
          </button>
          <button ref={restoreButton} type="button" className="secondary" onClick={() => setConfirming(true)}>
            <RotateCcw size={15} aria-hidden />
            {translate('Przywróć domyślne')}
          </button>
          <JsonFileInput ref={fileInput} onFile={(file) => void import_settings_file(file).then(setStatus)} />
          {confirming && (
            <div className="settings-confirm">
              <p>{translate('Przywrócić ustawienia przetwarzania? Kolejka i historia pozostaną zachowane.')}</p>
              <button type="button" className="primary" onClick={() => void restore()}>
                {translate('Przywróć')}
              </button>
              <button type="button" className="secondary" onClick={end_confirming}>
                {translate('Anuluj')}
              </button>
            </div>
          )}
          <StatusLine message={status} />
        </section>
        <section className="settings-card settings-tip">
          <Lightbulb size={18} aria-hidden />
          <div>
            <strong>{translate('Wskazówka')}</strong>
            <p>{translate('Ustawienia są zapisywane lokalnie na Twoim urządzeniu.')}</p>
          </div>
        </section>
      </aside>
    </div>
  );
}
