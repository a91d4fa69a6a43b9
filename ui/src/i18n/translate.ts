// Lookup of interface texts: exact entries, piecewise replacement of composed texts, placeholders.

import { TRANSLATION_ROWS } from './table';

export const LANGUAGES = ['pl', 'en', 'de', 'fr', 'it'] as const;
export type Language = (typeof LANGUAGES)[number];
export type LanguageChoice = 'auto' | Language;

const LOCALE_TAGS: Record<Language, string> = {
  pl: 'pl-PL',
  en: 'en-US',
  de: 'de-DE',
  fr: 'fr-FR',
  it: 'it-IT',
};

const COLUMN: Record<Exclude<Language, 'pl'>, number> = { en: 1, de: 2, fr: 3, it: 4 };

const TABLE = new Map<string, readonly string[]>(TRANSLATION_ROWS.map((row) => [row[0], row]));

// Built once: every key taken literally, longest first (stable for equal lengths), so that at each
// position the longest matching key wins.
const PATTERN = new RegExp(
  [...TRANSLATION_ROWS.map((row) => row[0])]
    .map((key, index) => ({ key, index }))
    .sort((a, b) => b.key.length - a.key.length || a.index - b.index)
    .map(({ key }) => key.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'))
    .join('|'),
  'g',
);

export function is_language(value: unknown): value is Language {
  return typeof value === 'string' && (LANGUAGES as readonly string[]).includes(value);
}

export function is_language_choice(value: unknown): value is LanguageChoice {
  return value === 'auto' || is_language(value);
}

export function locale_tag_of(language: Language): string {
  return LOCALE_TAGS[language];
}

/** The language to show for a choice and the browser's ordered language list. */
export function resolve_language(choice: LanguageChoice, list: readonly string[]): Language {
  if (choice !== 'auto') return choice;
  for (const entry of list) {
    const base = entry.toLowerCase().split(/[-_]/, 1)[0];
    if (is_language(base)) return base;
  }
  return 'en';
}

export type PlaceholderValue = string | number | boolean | null | undefined;

/** Replaces each "{n}" by the text of the n-th value; missing values give empty text. */
export function fill_placeholders(text: string, values: readonly PlaceholderValue[]): string {
  return text.replace(/\{(\d+)\}/g, (_, digits: string) => {
    const value = values[Number(digits)];
    return value === null || value === undefined ? '' : String(value);
  });
}

/** The whole-text translation, exact entries first, then piece by piece. */
export function translate_in(language: Language, text: string, values: readonly PlaceholderValue[] = []): string {
  if (language === 'pl') return fill_placeholders(text, values);
  const column = COLUMN[language];
  const row = TABLE.get(text);
  const shown = row ? row[column] : text.replace(PATTERN, (key) => (TABLE.get(key) as readonly string[])[column]);
  return fill_placeholders(shown, values);
}

/**
 * For data that may equal a built-in label (preset names and the like): only an exact entry is
 * translated, so user text that merely contains a key is shown as it comes.
 */
export function translate_exact_in(language: Language, text: string): string {
  if (language === 'pl') return text;
  const row = TABLE.get(text);
  return row ? row[COLUMN[language]] : text;
}

export function has_entry(text: string): boolean {
  return TABLE.has(text);
}
