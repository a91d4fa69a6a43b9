// The Studio's configuration: the working state with its stored form ("settings", loaded once and
// written back 250 ms after the last change), presets and pipelines loaded into it, and the
// folder and watermark choices.

import { useCallback, useEffect, useState } from 'react';
import { open_dialog } from '../bridge/commands';
import { error_text, is_desktop_shell } from '../bridge/shell';
import { load_stored_value, save_stored_value } from '../bridge/stored';
import { translate } from '../i18n/language_store';
import type { QuickPreset } from '../presets/builtin';
import { sanitize_preferences } from '../preferences/preferences';
import { get_preferences } from '../preferences/store';
import type { PipelineDocument } from '../bridge/pipeline';
import { apply_config, default_studio_state, image_settings_only, operation_defaults, type StudioState } from './config';
import { draft_document } from './documents';
import {
  apply_quick_preset,
  apply_stored_settings,
  first_start_state,
  load_pipeline_into_studio,
  reset_studio,
  to_studio_settings,
} from './settings';
import type { StudioHost } from './studio_host';
import { useMounted } from './use_mounted';

export interface StudioConfigHook {
  studio: StudioState;
  /** Whether the stored settings have been read; nothing is written back before. */
  loaded: boolean;
  /** Reads the stored settings (after the view restore; AppShell calls it once). */
  load_settings: () => Promise<void>;
  apply: (patch: Record<string, unknown>) => void;
  reset: () => void;
  load_pipeline: (document: Record<string, unknown>) => void;
  set_preset_name: (name: string) => void;
  /** A preset chosen in the library or the sidebar: its config over the operation defaults. */
  choose_preset: (name: string, config: Record<string, unknown>) => void;
  set_output: (output: string) => void;
  set_overwrite: (overwrite: boolean) => void;
  set_delete_original: (deleteOriginal: boolean) => void;
  toggle_collapsed: () => void;
  choose_output_folder: () => Promise<void>;
  choose_watermark: () => Promise<void>;
  /** The current pipeline document of the Results view's drafts. */
  draft: () => PipelineDocument;
  quick_preset: (preset: QuickPreset) => void;
}

function local(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function useStudioConfig(host: StudioHost): StudioConfigHook {
  const { fail, fail_with, show } = host;
  const [studio, setStudio] = useState<StudioState>(() => default_studio_state(local('velmora.exportDirectory') ?? ''));
  const [loaded, setLoaded] = useState(false);
  const alive = useMounted();

  const load_settings = useCallback(async () => {
    try {
      const stored = await load_stored_value('settings');
      let next: (state: StudioState) => StudioState;
      if (stored !== undefined) {
        next = (state) => apply_stored_settings(state, stored);
      } else {
        const prefs = sanitize_preferences(await load_stored_value('preferences').catch(() => undefined));
        const presets = await load_stored_value('presets').catch(() => undefined);
        next = (state) => first_start_state(state, prefs, presets);
      }
      if (!alive.current) return;
      setStudio(next);
      setLoaded(true);
    } catch (failure) {
      if (alive.current) fail('Nie udało się odczytać ustawień: {0}', error_text(failure));
    }
  }, [fail, alive]);

  useEffect(() => {
    if (!loaded) return;
    const timer = window.setTimeout(() => {
      save_stored_value('settings', to_studio_settings(studio)).catch((failure: unknown) =>
        fail('Nie udało się zapisać ustawień: {0}', error_text(failure)),
      );
    }, 250);
    return () => window.clearTimeout(timer);
  }, [studio, loaded, fail]);

  const apply = useCallback(
    (patch: Record<string, unknown>) => setStudio((state) => ({ ...state, config: apply_config(state.config, patch) })),
    [],
  );

  const load_pipeline = useCallback(
    (document: Record<string, unknown>) => {
      setStudio((state) => load_pipeline_into_studio(state, document, translate('Własny pipeline')));
      show('studio');
    },
    [show],
  );

  const set_preset_name = (name: string) => setStudio((state) => ({ ...state, presetName: name }));

  const choose_preset = (name: string, config: Record<string, unknown>) => {
    // Presets stored before they were kept to image settings may still carry run values.
    load_pipeline({ ...operation_defaults(), ...image_settings_only(config) });
    set_preset_name(name);
  };

  const choose_output_folder = async () => {
    if (!is_desktop_shell()) return fail('W podglądzie przeglądarkowym wyniki pobierzesz pojedynczo.');
    try {
      const chosen = await open_dialog({ directory: true, multiple: false, title: translate('Folder docelowy') });
      if (typeof chosen === 'string') setStudio((state) => ({ ...state, output: chosen }));
    } catch (failure) {
      fail_with(failure);
    }
  };

  const choose_watermark = async () => {
    if (!is_desktop_shell()) return fail('Znak wodny jest dostępny w aplikacji desktopowej.');
    try {
      const chosen = await open_dialog({
        multiple: false,
        title: translate('Wybierz obraz znaku wodnego'),
        filters: [{ name: translate('Obraz'), extensions: ['png', 'jpeg', 'jpg', 'webp'] }],
      });
      if (typeof chosen === 'string') apply({ watermarkPath: chosen });
    } catch (failure) {
      fail_with(failure);
    }
  };

  const quick_preset = (preset: QuickPreset) => {
    setStudio((state) => apply_quick_preset(state, preset, get_preferences()));
    show('studio');
  };

  return {
    studio,
    loaded,
    load_settings,
    apply,
    reset: () => setStudio(reset_studio),
    load_pipeline,
    set_preset_name,
    choose_preset,
    set_output: (output: string) => setStudio((state) => ({ ...state, output })),
    set_overwrite: (overwrite: boolean) => setStudio((state) => ({ ...state, overwrite })),
    set_delete_original: (deleteOriginal: boolean) => setStudio((state) => ({ ...state, deleteOriginal })),
    toggle_collapsed: () => setStudio((state) => ({ ...state, collapsed: !state.collapsed })),
    choose_output_folder,
    choose_watermark,
    draft: () => draft_document(studio),
    quick_preset,
  };
}
