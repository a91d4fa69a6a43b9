// ExportPanel: where the results go and how they are named — output folder, name template, extra
// formats, replacing existing results and deleting the originals.

import { ChevronDown, Folder } from 'lucide-react';
import { useState } from 'react';
import { Toggle } from '../controls/Toggle';
import { translate } from '../i18n/language_store';
import type { StudioConfig } from './config';
import { toggle_output_format } from './operations';

const EXPORT_FORMATS = ['jpeg', 'webp', 'png', 'tiff'] as const;

export interface ExportPanelProps {
  config: StudioConfig;
  onChange: (patch: Partial<StudioConfig>) => void;
  busy: boolean;
  output: string;
  onChooseOutput: () => void;
  overwrite: boolean;
  onOverwrite: (on: boolean) => void;
  deleteOriginal: boolean;
  onDeleteOriginal: (on: boolean) => void;
}

export function ExportPanel(props: ExportPanelProps) {
  const { config, onChange, busy, output, onChooseOutput, overwrite, onOverwrite, deleteOriginal, onDeleteOriginal } = props;
  const [advanced, setAdvanced] = useState(false);
  return (
    <section className="panel export-panel">
      <div className="panel-heading">
        <Folder size={16} aria-hidden />
        <h2>{translate('Eksport')}</h2>
      </div>
      <fieldset className="export-fields" disabled={busy}>
        <span className="export-label">{translate('Folder docelowy')}</span>
        <button type="button" className="secondary folder-field export-folder" title={output} onClick={onChooseOutput}>
          <Folder size={16} aria-hidden />
          <span>{output === '' ? translate('Obok zdjęć / optimized') : output}</span>
        </button>
        <label className="filename-field">
          <span className="export-label">{translate('Szablon nazwy')}</span>
          <input
            type="text"
            value={config.filename}
            placeholder="{name}"
            disabled={overwrite}
            onChange={(event) => onChange({ filename: event.target.value })}
          />
        </label>
        <div className={advanced ? 'export-advanced expanded' : 'export-advanced'}>
          <button type="button" className="text-button" aria-expanded={advanced} onClick={() => setAdvanced(!advanced)}>
            {translate('Opcje eksportu')}
            <ChevronDown size={15} aria-hidden />
          </button>
          {advanced && (
            <>
              <span className="export-label">{translate('Eksport wielu formatów')}</span>
              <div className="format-options">
                {EXPORT_FORMATS.map((format) => {
                  const chosen = config.outputFormats.includes(format);
                  return (
                    <button
                      key={format}
                      type="button"
                      className={chosen ? 'chosen' : ''}
                      aria-pressed={chosen}
                      onClick={() => onChange(toggle_output_format(config, format))}
                    >
                      {format.toUpperCase()}
                    </button>
                  );
                })}
              </div>
              <div className="export-options">
                <span>{translate('Zastępuj istniejące wyniki')}</span>
                <Toggle label={translate('Zastępuj istniejące wyniki')} checked={overwrite} onChange={onOverwrite} />
              </div>
              <div className="export-options">
                <span>{translate('Usuń oryginały po eksporcie')}</span>
                <Toggle label={translate('Usuń oryginały po eksporcie')} checked={deleteOriginal} onChange={onDeleteOriginal} />
              </div>
              {deleteOriginal && <p className="export-warning">{translate('Po poprawnym zapisie wyników oryginały zostaną usunięte.')}</p>}
            </>
          )}
        </div>
      </fieldset>
    </section>
  );
}
