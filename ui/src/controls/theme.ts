// useTheme: keeps data-appearance and data-accent of the document root in step with the preferences.

import { useEffect } from 'react';

const DARK_QUERY = '(prefers-color-scheme: dark)';

export function resolve_appearance(appearance: string, systemDark: boolean): 'light' | 'dark' {
  if (appearance === 'system') return systemDark ? 'dark' : 'light';
  return appearance === 'dark' ? 'dark' : 'light';
}

// The appearance last shown, so that the next start paints it before the preferences are read.
const SHOWN_APPEARANCE = 'velmora.appearance';

/** At page start, before the first paint: the appearance that the page showed last. */
export function apply_shown_appearance(): void {
  try {
    const shown = window.localStorage.getItem(SHOWN_APPEARANCE);
    if (shown === 'light' || shown === 'dark') document.documentElement.dataset.appearance = shown;
  } catch {
    // Without storage the page starts light.
  }
}

/** While `ready` is false (the preferences are not read yet) the root keeps what start-up set. */
export function useTheme(appearance: string, accent: string, ready = true): void {
  useEffect(() => {
    if (!ready) return;
    const root = document.documentElement;
    const media = typeof window.matchMedia === 'function' ? window.matchMedia(DARK_QUERY) : null;
    const update = () => {
      const shown = resolve_appearance(appearance, media?.matches ?? false);
      root.dataset.appearance = shown;
      root.dataset.accent = accent;
      try {
        window.localStorage.setItem(SHOWN_APPEARANCE, shown);
      } catch {
        // Only the next start's first frame depends on it.
      }
    };
    update();
    media?.addEventListener('change', update);
    return () => media?.removeEventListener('change', update);
  }, [appearance, accent, ready]);
}
