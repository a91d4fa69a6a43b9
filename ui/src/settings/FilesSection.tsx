// FilesSection: folders, naming, collisions and metadata, with the file-name template builder.

import { utc_date } from '../studio/documents';
import { PreferenceFields, type PreferenceFieldSpec } from '../controls/PreferenceFields';
import { translate } from '../i18n/language_store';
import { save_preferences, usePreferences } from '../preferences/store';

export const FILENAME_TOKENS = ['{name}', '{operation}', '{width}', '{height}', '{format}', '{date}', '{counter}'] as const;

/** What a template gives for a sample photo, processed to 1200 × 800 WebP on `today` (UTC). */
export function filename_example(template: string, today: Date): string {
  const samples: [string, string][] = [
    ['{name}', 'photo'],
    ['{operation}', 'processed'],
    ['{width}', '1200'],
    ['{height}', '800'],
    ['{format}', 'webp'],
    ['{date}', utc_date(today)],
    ['{counter}', '1'],
  ];
  return `${samples.reduce((text, [token, value]) => text.split(token).join(value), template)}.webp`;
}

export function FilenameBuilder() {
  const { filenamePattern } = usePreferences();
  const save = (text: string) => save_preferences({ filenamePattern: text }).catch(() => {});
  return (
    <div className="filename-builder">
      <h3>{translate('Kreator nazw')}</h3>
      <p>{translate('Kliknij token, aby dodać go do szablonu.')}</p>
      <label>
        <span>{translate('Domyślny szablon nazwy')}</span>
        <input type="text" value={filenamePattern} onChange={(event) => save(event.target.value)} />
      </label>
      <div className="filename-tokens">
        {FILENAME_TOKENS.map((token) => (
          <button key={token} type="button" className="secondary" onClick={() => save(filenamePattern + token)}>
            {token}
          </button>
        ))}
      </div>
      <output>{filename_example(filenamePattern, new Date())}</output>
    </div>
  );
}

export function FilesSection() {
  const { outputMode } = usePreferences();
  const fields: PreferenceFieldSpec[] = [
    { key: 'inputDirectory', label: 'Domyślny folder wejściowy', type: 'folder', description: 'Pusty = ostatnio używany.' },
    {
      key: 'outputMode',
      label: 'Domyślny folder wyjściowy',
      options: [
        ['original', 'Obok oryginałów'],
        ['custom', 'Własny folder'],
        ['last', 'Ostatnio używany'],
      ],
    },
    ...(outputMode === 'custom' ? [{ key: 'outputDirectory', label: 'Folder wyjściowy', type: 'folder' } as const] : []),
    { key: 'outputSubfolder', label: 'Podfolder wyników' },
    {
      key: 'collision',
      label: 'Konflikt nazw',
      options: [
        ['suffix', 'Dodaj sufiks'],
        ['overwrite', 'Zastąp'],
        ['skip', 'Pomiń'],
        ['ask', 'Zapytaj'],
      ],
    },
    { key: 'preserveFolders', label: 'Zachowuj strukturę folderów' },
    { key: 'preserveOriginals', label: 'Zachowuj oryginały' },
    { key: 'copyTimestamps', label: 'Kopiuj daty plików' },
    {
      key: 'metadata',
      label: 'Metadane',
      options: [
        ['all', 'Wszystkie'],
        ['basic', 'Podstawowe'],
        ['none', 'Brak'],
      ],
    },
    { key: 'createDirectories', label: 'Automatycznie twórz foldery' },
    { key: 'openOutput', label: 'Otwórz folder po zakończeniu' },
    { key: 'removeCompleted', label: 'Usuwaj ukończone z kolejki' },
  ];
  return (
    <div className="settings-files">
      <PreferenceFields fields={fields} />
      <FilenameBuilder />
      <p className="settings-fact">
        <strong>{translate('Obsługiwane formaty')}</strong>
        <span>JPEG · PNG · WebP · TIFF</span>
      </p>
      <p className="settings-note">
        {translate('To wartości domyślne dla nowych pipeline. Ustawienia wybrane w Studio mają pierwszeństwo.')}
      </p>
    </div>
  );
}
