// The settings workspace's eight sections, their search words and the search over their texts.

export const SECTION_IDS = ['general', 'processing', 'files', 'automation', 'presets', 'updates', 'diagnostics', 'privacy'] as const;
export type SectionId = (typeof SECTION_IDS)[number];

export interface SectionRow {
  id: SectionId;
  title: string;
  subtitle: string;
}

export const SettingsSections: readonly SectionRow[] = [
  { id: 'general', title: 'Ogólne', subtitle: 'Język i wygląd' },
  { id: 'processing', title: 'Przetwarzanie', subtitle: 'Wydajność i ustawienia domyślne' },
  { id: 'files', title: 'Obsługa plików', subtitle: 'Folder docelowy i nazwy plików' },
  { id: 'automation', title: 'Automatyzacja', subtitle: 'Obserwowane foldery i przepływy' },
  { id: 'presets', title: 'Presety', subtitle: 'Zarządzaj swoimi presetami' },
  { id: 'updates', title: 'Aktualizacje', subtitle: 'Sprawdź dostępność aktualizacji' },
  { id: 'diagnostics', title: 'Diagnostyka', subtitle: 'Logi i raporty' },
  { id: 'privacy', title: 'Prywatność', subtitle: 'Dane i przetwarzanie lokalne' },
];

export const SectionKeywords: Record<SectionId, readonly string[]> = {
  general: ['Język', 'Wygląd', 'Kolor akcentu', 'Uruchamianie', 'Jednostki', 'Dźwięk powiadomień'],
  processing: [
    'CPU',
    'Równoczesne obrazy',
    'Budżet pamięci (MB)',
    'Limit wątków CPU',
    'Priorytet przetwarzania',
    'Folder plików tymczasowych',
    'Limit pamięci podręcznej (GB)',
    'Uwzględniaj orientację EXIF',
    'Zachowuj profil kolorów',
    'Zatrzymaj po błędzie',
  ],
  files: ['Domyślny folder wejściowy', 'Konflikt nazw', 'Metadane', 'Kreator nazw', 'Kopiuj daty plików', 'Zachowuj oryginały'],
  automation: [
    'Przypisany preset',
    'Wykrywanie plików',
    'Odstęp sprawdzania (s)',
    'Opóźnienie stabilności (s)',
    'Przetwarzaj zmienione pliki',
    'CLI',
  ],
  presets: ['Domyślny preset', 'Importuj presety', 'Eksportuj presety'],
  updates: ['Stable', 'Beta', 'Pobieraj automatycznie', 'Historia aktualizacji'],
  diagnostics: ['Poziom logowania', 'Pamięć podręczna', 'Uruchom test silnika', 'Eksportuj raport diagnostyczny'],
  privacy: ['Anonimowa telemetria', 'Raporty awarii', 'Połączenia sieciowe', 'Wyczyść historię przetwarzania'],
};

/** The sections whose translated title, subtitle and keywords contain the search text. */
export function matching_sections(search: string, translate: (text: string) => string, locale: string): SectionRow[] {
  const needle = search.toLocaleLowerCase(locale);
  return SettingsSections.filter((row) =>
    [row.title, row.subtitle, ...SectionKeywords[row.id]].map(translate).join(' ').toLocaleLowerCase(locale).includes(needle),
  );
}
