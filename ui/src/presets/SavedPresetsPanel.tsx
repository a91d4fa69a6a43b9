// The save-as-preset dialog: the current Studio configuration saved under a new name.

import { X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { Modal } from '../controls/Modal';
import { save_stored_value } from '../bridge/stored';
import { translate } from '../i18n/language_store';
import type { StudioConfig } from '../studio/config';
import { name_characters_ok } from './preset_names';
import { HIDDEN_CHARACTERS, PRESET_NAME_MAX, builtin_names, name_taken, stored_presets, validate_preset_full } from './presets';
import { useStoredPresets } from './use_stored_presets';

/** The checks of the dialog's "Zapisz preset": the new record, or the source text of the refusal. */
export function check_new_preset(
  name: string,
  config: StudioConfig,
  savedNames: readonly string[],
): { record: { name: string; config: StudioConfig } } | { error: string } {
  const trimmed = name.trim();
  if (trimmed === '') return { error: 'Podaj nazwę presetu.' };
  if (!name_characters_ok(trimmed)) return { error: HIDDEN_CHARACTERS };
  // The built-in names in every language, as the sidebar lists them beside the saved ones.
  if (name_taken(trimmed, [...builtin_names(), ...savedNames])) return { error: 'Preset o tej nazwie już istnieje.' };
  const record = { name: trimmed, config: JSON.parse(JSON.stringify(config)) as StudioConfig };
  if (!validate_preset_full(record)) return { error: 'Ustaw prawidłowe parametry pipeline’u.' };
  return { record };
}

export function SavedPresetsPanel(props: { config: StudioConfig; busy: boolean; saveRequests: number; onClose: () => void }) {
  const { config, busy, saveRequests, onClose } = props;
  const [stored, , failure] = useStoredPresets();
  const [name, setName] = useState('');
  const [message, setMessage] = useState<{ text: string; raw: boolean } | null>(null);
  const field = useRef<HTMLInputElement>(null);
  const shown = message ?? (failure === null ? null : { text: failure, raw: true });

  useEffect(() => field.current?.focus(), [saveRequests]);

  const save = async () => {
    if (stored === null) return;
    const saved = stored_presets(stored, validate_preset_full);
    const checked = check_new_preset(
      name,
      config,
      saved.map((preset) => preset.name),
    );
    if ('error' in checked) return setMessage({ text: checked.error, raw: false });
    try {
      await save_stored_value('presets', [...stored, checked.record]);
      onClose();
    } catch {
      setMessage({ text: 'Nie udało się zapisać presetów.', raw: false });
    }
  };

  return (
    <div className="saved-presets">
      <form
        className="preset-form"
        onSubmit={(event) => {
          event.preventDefault();
          void save();
        }}
        onKeyDown={(event) => {
          if (event.key === 'Escape') {
            event.preventDefault();
            event.stopPropagation();
            onClose();
          }
        }}
      >
        <label>
          <span>{translate('Nazwa presetu')}</span>
          <input
            ref={field}
            type="text"
            maxLength={PRESET_NAME_MAX}
            placeholder={translate('Np. Zdjęcia do bloga')}
            value={name}
            onChange={(event) => setName(event.target.value)}
          />
        </label>
        <p>{translate('Zapisz aktualne ustawienia etapów, formatu, jakości i wymiarów.')}</p>
        {shown && (
          <p className="preset-error" role="alert">
            {shown.raw ? shown.text : translate(shown.text)}
          </p>
        )}
        <div className="preset-form-actions">
          <button type="button" className="secondary" onClick={onClose}>
            {translate('Anuluj')}
          </button>
          <button type="submit" className="primary" disabled={busy || stored === null}>
            {translate('Zapisz preset')}
          </button>
        </div>
      </form>
    </div>
  );
}

/** The modal around the panel, opened by "Zapisz jako preset" and by "Własne presety". */
export function PresetSaveDialog(props: { config: StudioConfig; busy: boolean; saveRequests: number; onClose: () => void }) {
  return (
    <Modal
      className="preset-save-dialog"
      backdropClassName="preset-save-backdrop"
      labelledBy="preset-save-title"
      backdropCloses="press"
      onClose={props.onClose}
    >
      <h2 id="preset-save-title">{translate('Zapisz jako preset')}</h2>
      <button type="button" className="preset-dialog-close" aria-label={translate('Zamknij')} onClick={props.onClose}>
        <X size={16} aria-hidden />
      </button>
      <SavedPresetsPanel {...props} />
    </Modal>
  );
}
