// useTheme: keeps data-appearance and data-accent of the document root in step with the preferences.

import { useEffect } from 'react';

import { set_window_theme } from '../bridge/commands';
import { is_desktop_shell } from '../bridge/shell';

const DARK_QUERY = '(prefers-color-scheme: dark)';

export function resolve_appearance(appearance: string, systemDark: boolean): 'light' | 'dark' {
  if (appearance === 'system') return systemDark ? 'dark' : 'light';
  return appearance === 'dark' ? 'dark' : 'light';
}

// The appearance chosen in the preferences ("light", "dark" or "system"), kept so that the next
// start paints a chosen one before the preferences are read.
const CHOSEN_APPEARANCE = 'velmora.appearanceChoice';
// What an earlier page kept: the appearance shown, which for "system" was the desktop's of then.
const SHOWN_APPEARANCE = 'velmora.appearance';

/**
 * At page start, before the first paint. A stored light or dark choice is shown. Otherwise
 * ("system", or nothing known yet) the desktop's appearance now: the one the desktop shell put on
 * the root before this script ran, else the browser's colour scheme.
 */
export function apply_shown_appearance(): void {
  const root = document.documentElement;
  let chosen: string | null = null;
  try {
    chosen = window.localStorage.getItem(CHOSEN_APPEARANCE);
    window.localStorage.removeItem(SHOWN_APPEARANCE);
  } catch {
    // Without storage only the shell's choice or the browser's scheme is known.
  }
  if (chosen === 'light' || chosen === 'dark') {
    root.dataset.appearance = chosen;
    return;
  }
  if (root.dataset.appearance === 'light' || root.dataset.appearance === 'dark') return;
  const systemDark = typeof window.matchMedia === 'function' && window.matchMedia(DARK_QUERY).matches;
  root.dataset.appearance = resolve_appearance('system', systemDark);
}

/** While `ready` is false (the preferences are not read yet) the root keeps what start-up set. */
export function useTheme(appearance: string, accent: string, ready = true): void {
  useEffect(() => {
    if (!ready) return;
    const root = document.documentElement;
    const media = typeof window.matchMedia === 'function' ? window.matchMedia(DARK_QUERY) : null;
    const update = () => {
      root.dataset.appearance = resolve_appearance(appearance, media?.matches ?? false);
      root.dataset.accent = accent;
    };
    try {
      window.localStorage.setItem(CHOSEN_APPEARANCE, appearance);
    } catch {
      // Only the next start's first frame depends on it.
    }
    update();
    // GTK's parts (the title bar among them) follow what the page shows.
    if (is_desktop_shell()) void set_window_theme(appearance).catch(() => undefined);
    media?.addEventListener('change', update);
    return () => media?.removeEventListener('change', update);
  }, [appearance, accent, ready]);
}
