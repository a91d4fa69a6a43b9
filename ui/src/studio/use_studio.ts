// The Studio's working state, held by AppShell for the life of the page: the configuration, the
// queue, the runs and the saved presets, each in its own hook, composed into one object.

import { useEffect } from 'react';
import { is_desktop_shell, signal_ready } from '../bridge/shell';
import type { QuickPreset } from '../presets/builtin';
import type { StudioHost } from './studio_host';
import { usePresetLibrary, type PresetLibraryHook } from './use_preset_library';
import { useQueue, type QueueHook } from './use_queue';
import { useRun, type RunHook } from './use_run';
import { useStudioConfig, type StudioConfigHook } from './use_studio_config';

export type { StudioHost, ViewSwitch } from './studio_host';
export type { RerunReport } from './use_run';

export type Studio = StudioConfigHook &
  Omit<QueueHook, 'edit'> &
  RunHook &
  PresetLibraryHook & {
    /** Whether the page runs inside the desktop window. */
    desktop: boolean;
  };

export function useStudio(host: StudioHost): Studio {
  const config = useStudioConfig(host);
  const queue = useQueue(host, config.studio.output);
  const run = useRun(host, config, queue);
  const presets = usePresetLibrary(host);
  const { edit: _edit, ...queueView } = queue;

  // The shell holds its events until the page says that its listeners (the hooks above) are in place.
  useEffect(() => signal_ready(), []);

  return {
    desktop: is_desktop_shell(),
    ...config,
    ...queueView,
    ...run,
    ...presets,
    // Neither imports nor a quick preset while a run is busy.
    open_import_dialog: async (folder: boolean) => {
      if (!run.busy) await queue.open_import_dialog(folder);
    },
    quick_preset: (preset: QuickPreset) => {
      if (!run.busy) config.quick_preset(preset);
    },
  };
}
