// PresetLibrarySection: the "presets" section of the settings workspace. Built-in and saved presets
// with search, choose, duplicate, rename and delete, the default preset, and the exchange file.

import { Copy, Download, Pencil, Plus, Search, Trash2, Upload } from 'lucide-react';
import { useRef, useState } from 'react';
import { download_text_file } from '../app/download';
import { error_text } from '../bridge/shell';
import { save_stored_value } from '../bridge/stored';
import { nth, refocus_after_render } from '../controls/focus';
import { SettingSelect } from '../controls/SettingSelect';
import { locale_tag, translate, translate_exact } from '../i18n/language_store';
import { get_preferences, save_preferences } from '../preferences/store';
import { raw_message, show_message, type Message } from '../settings/message';
import type { StudioConfig } from '../studio/config';
import { BuiltinPresets, type PresetRecord } from './builtin';
import {
  PRESET_FILE_NAME,
  PRESET_NAME_MAX,
  complete_config,
  name_length,
  HIDDEN_CHARACTERS,
  builtin_names,
  name_taken,
  preset_copy_name,
  preset_file_text,
  read_preset_file,
  validate_preset_basic,
} from './presets';
import { useStoredPresets } from './use_stored_presets';
import { JsonFileInput } from '../controls/JsonFileInput';
import { name_characters_ok } from './preset_names';

export interface PresetLibraryProps {
  config: StudioConfig;
  /** Loads the chosen preset into the Studio and shows it. */
  onChoose: (name: string, config: StudioConfig) => void;
}

/** The name form's check: the trimmed name, or null for "Wpisz unikalną nazwę.". */
export function check_library_name(name: string, editing: string | null, saved: readonly PresetRecord[]): string | null {
  const trimmed = name.trim();
  if (trimmed === '' || name_length(name) > PRESET_NAME_MAX || !name_characters_ok(name)) return null;
  const others = [...builtin_names(), ...saved.map((p) => p.name).filter((n) => n !== editing)];
  return name_taken(trimmed, others) ? null : trimmed;
}

export function PresetLibrarySection({ config, onChoose }: PresetLibraryProps) {
  // The whole stored list; entries that fail the check stay in it untouched but are not shown.
  const [list, setStored, failure] = useStoredPresets();
  const stored = list ?? [];
  const [search, setSearch] = useState('');
  const [form, setForm] = useState<{ editing: string | null; name: string } | null>(null);
  const [formError, setFormError] = useState<string | null>(null);
  const [message, setNote] = useState<Message | null>(null);
  const note = message ?? (failure === null ? null : raw_message(failure));
  const [defaultPreset, setDefaultPreset] = useState(get_preferences().defaultPreset);
  const fileInput = useRef<HTMLInputElement>(null);
  const root = useRef<HTMLDivElement>(null);
  const formOpener = useRef<Element | null>(null);
  const newButton = useRef<HTMLButtonElement>(null);
  // The last button of the index-th row: "Usuń preset" of a saved one, "Duplikuj" of a built-in one.
  const row_button = (index: number) => () => nth('.preset-library-item', index, root.current)?.querySelector('button:last-of-type');

  const open_form = (form: { editing: string | null; name: string }) => {
    formOpener.current = document.activeElement;
    setForm(form);
    setFormError(null);
  };
  // A closed name form gives the focus back to the button that opened it.
  const close_form = () => {
    setForm(null);
    setFormError(null);
    refocus_after_render(formOpener.current, () => newButton.current);
  };

  const saved = stored.filter(validate_preset_basic).map((p) => ({ name: p.name, config: complete_config(p.config) }));

  /** Saves a changed list; the shown list changes only when the save succeeded. */
  const commit = async (next: unknown[]): Promise<boolean> => {
    // Until the stored list has been read, a save would replace presets this view hasn't seen.
    if (list === null) return false;
    try {
      await save_stored_value('presets', next);
      setStored(next);
      setNote(null);
      return true;
    } catch (failure) {
      setNote(raw_message(error_text(failure)));
      return false;
    }
  };

  const set_default = async (name: string) => {
    setDefaultPreset(name);
    try {
      await save_preferences({ defaultPreset: name });
    } catch (failure) {
      setDefaultPreset(get_preferences().defaultPreset);
      setNote(raw_message(error_text(failure)));
    }
  };

  const index_of = (name: string) => stored.findIndex((entry) => validate_preset_basic(entry) && entry.name === name);

  const duplicate = (preset: PresetRecord) =>
    void commit([...stored, { name: preset_copy_name(preset.name, saved), config: JSON.parse(JSON.stringify(preset.config)) }]);

  const remove = async (name: string, row: number) => {
    const at = index_of(name);
    if (at < 0) return;
    const removed = await commit(stored.filter((_, i) => i !== at));
    // The focus goes on to the row that took the removed one's place, else the row before, else the search.
    refocus_after_render(row_button(row), row_button(row - 1), () => root.current?.querySelector('input[type="search"]'));
    if (removed && get_preferences().defaultPreset === name) await set_default('Web optimized');
  };

  const submit_name = async () => {
    if (!form) return;
    const name = check_library_name(form.name, form.editing, saved);
    if (name === null) return setFormError(name_characters_ok(form.name) ? 'Wpisz unikalną nazwę.' : HIDDEN_CHARACTERS);
    let next: unknown[];
    if (form.editing !== null) {
      const at = index_of(form.editing);
      next = stored.map((entry, i) => (i === at ? { ...(entry as PresetRecord), name } : entry));
    } else {
      next = [...stored, { name, config: JSON.parse(JSON.stringify(config)) as StudioConfig }];
    }
    if (!(await commit(next))) return;
    if (get_preferences().defaultPreset === (form.editing ?? '')) await set_default(name);
    close_form();
  };

  const import_file = async (file: File) => {
    const text = file.size > 1_048_576 ? '' : await file.text();
    const result = read_preset_file(text, file.size, saved);
    if ('error' in result)
      return setNote(result.raw ? raw_message(result.error) : { text: result.error, values: result.values, error: true });
    await commit([...stored, ...result.presets]);
  };

  const everyone = [
    ...BuiltinPresets.map((preset) => ({ ...preset, builtin: true })),
    ...saved.map((preset) => ({ ...preset, builtin: false })),
  ];
  const needle = search.toLocaleLowerCase();
  const locale = locale_tag();
  const shown = everyone
    .filter((preset) => preset.name.toLocaleLowerCase().includes(needle))
    .sort((a, b) => a.name.localeCompare(b.name, locale));

  return (
    <div className="preset-library-section" ref={root}>
      <div className="preference-field">
        <div>
          <strong>{translate('Domyślny preset')}</strong>
        </div>
        <SettingSelect
          label={translate('Domyślny preset')}
          value={defaultPreset}
          options={everyone.map((preset) => [preset.name, translate_exact(preset.name), true] as const)}
          onChange={(name) => void set_default(name)}
        />
      </div>
      <div className="preset-library-tools">
        <label>
          <Search size={15} aria-hidden />
          <input
            type="search"
            aria-label={translate('Szukaj presetu')}
            placeholder={translate('Szukaj presetu…')}
            value={search}
            onChange={(event) => setSearch(event.target.value)}
          />
        </label>
        <button ref={newButton} type="button" className="secondary" onClick={() => open_form({ editing: null, name: '' })}>
          <Plus size={15} aria-hidden />
          {translate('Nowy')}
        </button>
      </div>
      {form && (
        <form
          className="preset-edit"
          onSubmit={(event) => {
            event.preventDefault();
            void submit_name();
          }}
        >
          <label>
            <span>{translate('Nazwa presetu')}</span>
            <input
              type="text"
              maxLength={PRESET_NAME_MAX}
              value={form.name}
              autoFocus
              onChange={(event) => setForm({ ...form, name: event.target.value })}
            />
          </label>
          {formError && (
            <p className="preset-error" role="alert">
              {translate(formError)}
            </p>
          )}
          <button type="submit" className="primary">
            {translate('Zapisz')}
          </button>
          <button type="button" className="secondary" onClick={close_form}>
            {translate('Anuluj')}
          </button>
        </form>
      )}
      <ul className="preset-library">
        {shown.map((preset, index) => {
          const shownName = translate_exact(preset.name);
          return (
            <li key={`${index}:${preset.name}`} className="preset-library-item">
              <button type="button" className="preset-choose" onClick={() => onChoose(preset.name, complete_config(preset.config))}>
                <strong>{shownName}</strong>
                <small>
                  {preset.config.format.toUpperCase()} · {preset.config.width} × {preset.config.height} ·{' '}
                  {translate(preset.builtin ? 'Wbudowany' : 'Własny')}
                </small>
              </button>
              <button
                type="button"
                className="text-button"
                aria-label={translate('Duplikuj {0}', shownName)}
                title={translate('Duplikuj {0}', shownName)}
                onClick={() => duplicate(preset)}
              >
                <Copy size={15} aria-hidden />
              </button>
              {!preset.builtin && (
                <>
                  <button
                    type="button"
                    className="text-button"
                    aria-label={translate('Zmień nazwę {0}', shownName)}
                    title={translate('Zmień nazwę {0}', shownName)}
                    onClick={() => open_form({ editing: preset.name, name: preset.name })}
                  >
                    <Pencil size={15} aria-hidden />
                  </button>
                  <button
                    type="button"
                    className="text-button"
                    aria-label={translate('Usuń preset {0}', shownName)}
                    title={translate('Usuń preset {0}', shownName)}
                    onClick={() => void remove(preset.name, index)}
                  >
                    <Trash2 size={15} aria-hidden />
                  </button>
                </>
              )}
            </li>
          );
        })}
      </ul>
      {note && (
        <p className="preset-error" role="alert">
          {show_message(note)}
        </p>
      )}
      <div className="settings-actions-grid">
        <button type="button" className="secondary" onClick={() => fileInput.current?.click()}>
          <Upload size={15} aria-hidden />
          {translate('Importuj presety')}
        </button>
        <button
          type="button"
          className="secondary"
          onClick={() => download_text_file(preset_file_text(saved), PRESET_FILE_NAME, 'application/json')}
        >
          <Download size={15} aria-hidden />
          {translate('Eksportuj presety')}
        </button>
        <JsonFileInput ref={fileInput} onFile={(file) => void import_file(file)} />
      </div>
      <p className="preset-library-note">{translate('Wbudowane presety są chronione. Zduplikuj preset, aby utworzyć własny wariant.')}</p>
    </div>
  );
}
