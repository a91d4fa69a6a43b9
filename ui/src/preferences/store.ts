// PreferencesStore: the published document, its one-time load and the ordered chain of saves.

import { useEffect, useSyncExternalStore } from 'react';
import { load_stored_value, save_stored_value } from '../bridge/stored';
import { PreferenceDefaults, sanitize_preferences, type Preferences } from './preferences';

export const PREFERENCES_EVENT = 'velmora-preferences';

let published: Preferences = sanitize_preferences(PreferenceDefaults);
const subscribers = new Set<() => void>();
let loadStarted = false;
let loaded = false;
let saveChain: Promise<unknown> = Promise.resolve();
let saveCounter = 0;

function publish(next: Preferences): void {
  published = next;
  for (const callback of [...subscribers]) callback();
}

function subscribe(callback: () => void): () => void {
  subscribers.add(callback);
  return () => subscribers.delete(callback);
}

function snapshot(): Preferences {
  return published;
}

/** Starts the one-time load; a load that arrives after a save was started is ignored. */
export function load_preferences_once(): void {
  if (loadStarted) return;
  loadStarted = true;
  load_stored_value('preferences').then(
    (value) => {
      loaded = true;
      publish(saveCounter === 0 ? sanitize_preferences(value) : { ...published });
    },
    () => {
      loaded = true;
      publish({ ...published });
    },
  );
}

/** The view binding: re-renders whenever the published document is replaced. */
export function usePreferences(): Preferences {
  const current = useSyncExternalStore(subscribe, snapshot, snapshot);
  useEffect(() => load_preferences_once(), []);
  return current;
}

/** Whether the stored document has been read (or its read failed): before that, only defaults. */
export function preferences_loaded(): boolean {
  return loaded;
}

export function get_preferences(): Preferences {
  return published;
}

/**
 * Publishes the patched document at once and stores it after every earlier save has settled.
 * A failure rolls back only when no newer save was started meanwhile.
 */
export function save_preferences(patch: Partial<Preferences>): Promise<void> {
  const previous = published;
  const next = sanitize_preferences({ ...published, ...patch });
  const number = ++saveCounter;
  publish(next);
  const store = saveChain.catch(() => {}).then(() => save_stored_value('preferences', next));
  saveChain = store;
  return store.then(
    () => {
      window.localStorage.setItem('velmora.notifications.marketing', next.announcements ? 'true' : 'false');
      window.dispatchEvent(new Event(PREFERENCES_EVENT));
    },
    (error: unknown) => {
      if (number === saveCounter) publish(previous);
      throw error;
    },
  );
}

/** Test hook: forget everything, as at a new page life. */
export function reset_preferences_store_for_tests(): void {
  published = sanitize_preferences(PreferenceDefaults);
  loadStarted = false;
  loaded = false;
  saveChain = Promise.resolve();
  saveCounter = 0;
  subscribers.clear();
}
