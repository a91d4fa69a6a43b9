// Stored values: the back end's settings store in the shell, localStorage "velmora.<key>" outside,
// with a one-time migration from the second to the first.

import { call } from './commands';
import { is_desktop_shell } from './shell';

export const STORAGE_CHANGED = 'velmora-storage-changed';

function local_text(key: string): string | null {
  try {
    return window.localStorage.getItem(`velmora.${key}`);
  } catch {
    return null;
  }
}

/** The value under key, or undefined when absent (a stored null counts as absent). */
export async function load_stored_value(key: string): Promise<unknown> {
  if (is_desktop_shell()) {
    const value = await call('load_value', { key });
    if (value !== null && value !== undefined) return value;
    const text = local_text(key);
    if (text === null || text === '') return undefined;
    const parsed: unknown = JSON.parse(text);
    if (parsed === null) return undefined;
    await save_stored_value(key, parsed);
    return parsed;
  }
  const text = local_text(key);
  if (text === null || text === '') return undefined;
  const parsed: unknown = JSON.parse(text);
  return parsed === null ? undefined : parsed;
}

/** Stores the value and then announces the key with "velmora-storage-changed". */
export async function save_stored_value(key: string, value: unknown): Promise<void> {
  if (is_desktop_shell()) {
    await call('save_value', { key, value });
  } else {
    window.localStorage.setItem(`velmora.${key}`, JSON.stringify(value));
  }
  window.dispatchEvent(new CustomEvent(STORAGE_CHANGED, { detail: { key } }));
}
