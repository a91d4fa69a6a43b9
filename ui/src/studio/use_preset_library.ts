// The saved presets of the sidebar: the list, kept in step with every announced change of
// "presets", its deletion, and the save-as-preset dialog.

import { useEffect, useState } from 'react';
import { STORAGE_CHANGED, load_stored_value, save_stored_value } from '../bridge/stored';
import type { PresetRecord } from '../presets/builtin';
import { stored_presets, validate_preset_full } from '../presets/presets';
import { get_preferences, save_preferences } from '../preferences/store';
import type { StudioHost } from './studio_host';

export interface PresetLibraryHook {
  preset_dialog: boolean;
  /** Counts openings of the save-as dialog, so that each one starts afresh. */
  save_requests: number;
  open_preset_dialog: () => void;
  close_preset_dialog: () => void;
  custom_presets: PresetRecord[];
  /** The name of the preset being deleted, if any. */
  deleting: string | null;
  delete_custom_preset: (name: string) => Promise<void>;
}

export function usePresetLibrary(host: StudioHost): PresetLibraryHook {
  const { fail_with } = host;
  const [presetDialog, setPresetDialog] = useState(false);
  const [saveRequests, setSaveRequests] = useState(0);
  const [customPresets, setCustomPresets] = useState<PresetRecord[]>([]);
  const [deleting, setDeleting] = useState<string | null>(null);

  // At start and after every announced change of "presets".
  useEffect(() => {
    let live = true;
    const reload = () => {
      load_stored_value('presets').then(
        (value) => live && setCustomPresets(stored_presets(value, validate_preset_full)),
        () => {},
      );
    };
    const changed = (event: Event) => {
      if ((event as CustomEvent<{ key?: string }>).detail?.key === 'presets') reload();
    };
    const storage = (event: StorageEvent) => {
      if (event.key === 'velmora.presets') reload();
    };
    reload();
    window.addEventListener(STORAGE_CHANGED, changed);
    window.addEventListener('storage', storage);
    return () => {
      live = false;
      window.removeEventListener(STORAGE_CHANGED, changed);
      window.removeEventListener('storage', storage);
    };
  }, []);

  const open_preset_dialog = () => {
    setPresetDialog(true);
    setSaveRequests((n) => n + 1);
  };

  const delete_custom_preset = async (name: string) => {
    if (deleting !== null) return;
    setDeleting(name);
    try {
      const stored = await load_stored_value('presets');
      const list = Array.isArray(stored) ? stored : [];
      await save_stored_value(
        'presets',
        list.filter((entry) => !(entry && typeof entry === 'object' && (entry as PresetRecord).name === name)),
      );
      // Gone from the sidebar at once; the reload that the save announces agrees.
      setCustomPresets((current) => current.filter((preset) => preset.name !== name));
      if (get_preferences().defaultPreset === name) await save_preferences({ defaultPreset: 'Web optimized' });
    } catch (failure) {
      fail_with(failure);
    } finally {
      setDeleting(null);
    }
  };

  return {
    preset_dialog: presetDialog,
    save_requests: saveRequests,
    open_preset_dialog,
    close_preset_dialog: () => setPresetDialog(false),
    custom_presets: customPresets,
    deleting,
    delete_custom_preset,
  };
}
