// The settings exchange file "velmora-settings.json": how it is written and what an import must meet.

import { is_language_choice, type LanguageChoice } from '../i18n/translate';
import { PREFERENCE_KEYS, sanitize_preferences, type Preferences } from '../preferences/preferences';
import type { Message } from './message';

export const SETTINGS_FILE_NAME = 'velmora-settings.json';
export const SETTINGS_FILE_LIMIT = 1_048_576;

export interface SettingsFile {
  schema: 'velmora-settings';
  version: 1;
  preferences: Preferences;
  language: LanguageChoice;
}

export function settings_file_text(preferences: Preferences, language: LanguageChoice): string {
  const file: SettingsFile = { schema: 'velmora-settings', version: 1, preferences: sanitize_preferences(preferences), language };
  return JSON.stringify(file, null, 2);
}

export type SettingsImport = { ok: true; preferences: Preferences; language: LanguageChoice } | { ok: false; message: Message };

const refuse = (text: string, ...values: string[]): SettingsImport => ({ ok: false, message: { text, values, error: true } });

/** Checks a chosen file's text (of `bytes` bytes); the first failing check gives its message. */
export function check_settings_file(text: string, bytes: number): SettingsImport {
  if (bytes > SETTINGS_FILE_LIMIT) return refuse('Plik ustawień jest za duży.');
  let file: unknown;
  try {
    file = JSON.parse(text);
  } catch (failure) {
    return { ok: false, message: { text: String(failure), raw: true } };
  }
  const record = (typeof file === 'object' && file !== null ? file : {}) as Record<string, unknown>;
  const given = record.preferences;
  if (record.schema !== 'velmora-settings' || record.version !== 1 || typeof given !== 'object' || given === null || Array.isArray(given)) {
    return refuse('Nieprawidłowy plik ustawień.');
  }
  const preferences = sanitize_preferences(given);
  for (const [key, value] of Object.entries(given)) {
    const known = (PREFERENCE_KEYS as string[]).includes(key);
    if (!known || (preferences as Record<string, unknown>)[key] !== value) return refuse('Nieprawidłowa wartość ustawienia: {0}', key);
  }
  if (!is_language_choice(record.language)) return refuse('Nieprawidłowy język');
  return { ok: true, preferences, language: record.language };
}
