// PreferenceFields: one row per preference, each saving its one key at once.

import { Folder } from 'lucide-react';
import { useState } from 'react';
import { open_dialog } from '../bridge/commands';
import { error_text, is_desktop_shell } from '../bridge/shell';
import { translate } from '../i18n/language_store';
import type { PreferenceKey, Preferences } from '../preferences/preferences';
import { save_preferences, usePreferences } from '../preferences/store';
import { SettingSelect, type SelectOption } from './SettingSelect';
import { Toggle } from './Toggle';

export interface PreferenceFieldSpec {
  key: PreferenceKey;
  label: string;
  description?: string;
  options?: readonly SelectOption[];
  disabled?: boolean;
  type?: 'folder' | 'number';
  min?: number;
  max?: number;
}

/** The last part of a path after its last "/" or "\". */
export function last_path_part(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] || path;
}

/** The whole number an entry stands for when it is within [min, max], else null; empty is 0. */
export function parse_number_entry(text: string, min = 0, max = Number.POSITIVE_INFINITY): number | null {
  const value = Number(text);
  if (!Number.isInteger(value) || value < min || value > max) return null;
  return value;
}

export function PreferenceFields({ fields }: { fields: readonly PreferenceFieldSpec[] }) {
  const preferences = usePreferences();
  const [error, setError] = useState('');

  const save = (patch: Partial<Preferences>) => {
    save_preferences(patch).then(
      () => setError(''),
      (failure: unknown) => setError(error_text(failure)),
    );
  };

  const control = (field: PreferenceFieldSpec) => {
    const value = preferences[field.key] as unknown;
    const label = translate(field.label);
    if (typeof value === 'boolean') {
      return <Toggle label={label} checked={value} onChange={(next) => save({ [field.key]: next })} />;
    }
    if (field.options) {
      return (
        <SettingSelect
          label={label}
          value={String(value)}
          options={field.options}
          disabled={field.disabled}
          onChange={(next) => save({ [field.key]: typeof value === 'number' ? Number(next) : next })}
        />
      );
    }
    if (field.type === 'folder') {
      const path = String(value);
      return (
        <button
          type="button"
          className="setting-folder"
          disabled={!is_desktop_shell() || field.disabled}
          title={path}
          onClick={() => {
            open_dialog({ directory: true, multiple: false, defaultPath: path || undefined, title: label }).then(
              (chosen) => {
                if (typeof chosen === 'string') save({ [field.key]: chosen });
              },
              (failure: unknown) => setError(error_text(failure)),
            );
          }}
        >
          <Folder size={15} aria-hidden />
          <span>{path === '' ? translate('Systemowy') : last_path_part(path)}</span>
        </button>
      );
    }
    return (
      <input
        type="text"
        aria-label={label}
        inputMode={field.type === 'number' ? 'numeric' : undefined}
        value={String(value)}
        disabled={field.disabled}
        onChange={(event) => {
          if (field.type !== 'number') {
            save({ [field.key]: event.target.value });
            return;
          }
          const parsed = parse_number_entry(event.target.value, field.min ?? 0, field.max);
          if (parsed !== null) save({ [field.key]: parsed });
        }}
      />
    );
  };

  return (
    <div className="preference-fields">
      {fields.map((field) => (
        <div className="preference-field" key={field.key}>
          <div>
            <strong>{translate(field.label)}</strong>
            {field.description && <small>{translate(field.description)}</small>}
          </div>
          {control(field)}
        </div>
      ))}
      {error && <p role="alert">{error}</p>}
    </div>
  );
}
