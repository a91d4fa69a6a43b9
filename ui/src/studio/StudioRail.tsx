// The Studio's rail: what the next export will do and where it goes. The operations editor and the
// export panel take this place and the same operations.

import { Folder } from 'lucide-react';
import { is_desktop_shell } from '../bridge/shell';
import { translate, translate_exact } from '../i18n/language_store';
import type { StudioState } from './config';
import { pipeline_description } from './queue';

export interface StudioOperations {
  apply: (patch: Record<string, unknown>) => void;
  reset: () => void;
  load_pipeline: (document: Record<string, unknown>) => void;
  choose_output_folder: () => Promise<void>;
  choose_watermark: () => Promise<void>;
}

export function StudioRail({ studio, busy, operations }: { studio: StudioState; busy: boolean; operations: StudioOperations }) {
  const desktop = is_desktop_shell();
  return (
    <section className="panel operation-summary">
      <h2 className="panel-heading">{translate('Skonfigurowany pipeline')}</h2>
      <p>
        <strong>{translate_exact(studio.presetName)}</strong>
      </p>
      <p>{pipeline_description(studio.config, desktop, translate)}</p>
      <h3 className="panel-heading">{translate('Folder docelowy')}</h3>
      <button type="button" className="secondary export-folder" disabled={busy} title={studio.output} onClick={() => void operations.choose_output_folder()}>
        <Folder size={16} aria-hidden />
        <span>{studio.output === '' ? translate('Obok zdjęć / optimized') : studio.output}</span>
      </button>
      <p>
        <small>{translate(studio.deleteOriginal ? 'Oryginały będą usunięte po eksporcie' : 'Oryginały pozostają bez zmian')}</small>
      </p>
    </section>
  );
}
