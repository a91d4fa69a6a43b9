// LanguageStore: the user's language choice, its resolution, its stored value and the views bound to it.

import { useEffect, useSyncExternalStore } from 'react';
import { load_stored_value, save_stored_value } from '../bridge/stored';
import {
  is_language_choice,
  locale_tag_of,
  resolve_language,
  translate_exact_in,
  translate_in,
  type Language,
  type LanguageChoice,
  type PlaceholderValue,
} from './translate';

const LOCAL_KEY = 'velmora.language';

interface LanguageState {
  preference: LanguageChoice;
  language: Language;
}

/** The browser's preferred languages, or its single language, or nothing. */
export function browser_languages(): string[] {
  if (typeof navigator === 'undefined') return [];
  if (Array.isArray(navigator.languages) && navigator.languages.length > 0) return [...navigator.languages];
  return navigator.language ? [navigator.language] : [];
}

function initial_choice(): LanguageChoice {
  try {
    const text = window.localStorage.getItem(LOCAL_KEY);
    if (text === null) return 'auto';
    const value: unknown = JSON.parse(text);
    return is_language_choice(value) ? value : 'auto';
  } catch {
    return 'auto';
  }
}

const choice = initial_choice();
let state: LanguageState = { preference: choice, language: resolve_language(choice, browser_languages()) };
const subscribers = new Set<() => void>();
let storedLoadStarted = false;

function subscribe(callback: () => void): () => void {
  subscribers.add(callback);
  return () => subscribers.delete(callback);
}

function snapshot(): LanguageState {
  return state;
}

/** Sets the choice, resolves it again, updates the document's lang and tells every view. */
export function apply_language(next: LanguageChoice): void {
  state = { preference: next, language: resolve_language(next, browser_languages()) };
  document.documentElement.lang = state.language;
  for (const callback of [...subscribers]) callback();
}

function load_stored_choice(): void {
  if (storedLoadStarted) return;
  storedLoadStarted = true;
  load_stored_value('language').then(
    (value) => {
      if (is_language_choice(value)) apply_language(value);
    },
    () => {},
  );
}

/** The view binding: re-renders on every change; the first mount loads the stored choice once. */
export function useLanguage(): LanguageState {
  const current = useSyncExternalStore(subscribe, snapshot, snapshot);
  useEffect(() => {
    document.documentElement.lang = snapshot().language;
    load_stored_choice();
  }, []);
  return current;
}

/** Saves and applies a new choice; a failed save changes nothing and rejects. */
export async function choose_language(next: LanguageChoice): Promise<void> {
  await save_stored_value('language', next);
  window.localStorage.setItem(LOCAL_KEY, JSON.stringify(next));
  apply_language(next);
}

export function current_language(): Language {
  return state.language;
}

export function locale_tag(): string {
  return locale_tag_of(state.language);
}

/** The text to show for a Polish source text in the current language. */
export function translate(text: string, ...values: PlaceholderValue[]): string {
  return translate_in(state.language, text, values);
}

/** Data (names, labels that may be built-in) is translated only on an exact match. */
export function translate_exact(text: string): string {
  return translate_exact_in(state.language, text);
}
