// The contents of the workspace's eight sections, as the shell hands them to SettingsView.

import { Globe } from 'lucide-react';
import type { ReactNode } from 'react';
import type { StudioConfig } from '../studio/config';
import { WatchFoldersSection } from '../watch/WatchFoldersSection';
import { DiagnosticsSection } from './DiagnosticsSection';
import { FilesSection } from './FilesSection';
import { GeneralSettings } from './GeneralSettings';
import { LanguageSettings } from './LanguageSettings';
import { PrivacySection } from './PrivacySection';
import { ProcessingSection } from './ProcessingSection';
import type { SectionId } from './sections';
import { UpdatesSection } from './UpdatesSection';

export interface SectionInputs {
  config: StudioConfig;
  /** The Studio's export folder. */
  exportFolder: string;
  busy: boolean;
  /** The preset library, built by the Studio's presets. */
  presets: ReactNode;
}

export function settings_sections({ config, exportFolder, busy, presets }: SectionInputs): Record<SectionId, ReactNode> {
  return {
    general: (
      <div className="settings-cards">
        <div className="settings-row">
          <span className="settings-row-icon">
            <Globe size={23} aria-hidden />
          </span>
          <LanguageSettings />
        </div>
        <GeneralSettings />
      </div>
    ),
    processing: <ProcessingSection />,
    files: <FilesSection />,
    automation: <WatchFoldersSection config={config} exportFolder={exportFolder} busy={busy} />,
    presets,
    updates: <UpdatesSection />,
    diagnostics: <DiagnosticsSection />,
    privacy: <PrivacySection />,
  };
}
