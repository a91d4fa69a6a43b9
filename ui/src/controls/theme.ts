// apply_theme: keeps data-appearance and data-accent of the document root in step with the preferences.

import { useEffect } from 'react';

const DARK_QUERY = '(prefers-color-scheme: dark)';

export function resolve_appearance(appearance: string, systemDark: boolean): 'light' | 'dark' {
  if (appearance === 'system') return systemDark ? 'dark' : 'light';
  return appearance === 'dark' ? 'dark' : 'light';
}

export function apply_theme(appearance: string, accent: string): void {
  useEffect(() => {
    const root = document.documentElement;
    const media = typeof window.matchMedia === 'function' ? window.matchMedia(DARK_QUERY) : null;
    const update = () => {
      root.dataset.appearance = resolve_appearance(appearance, media?.matches ?? false);
      root.dataset.accent = accent;
    };
    update();
    media?.addEventListener('change', update);
    return () => media?.removeEventListener('change', update);
  }, [appearance, accent]);
}
