// WatchFoldersSection: the automation section. The list of watched folders, each saved whole by the
// back end, with the master switches, per-folder status and history, and the pipeline file for the CLI.

import { Download, FolderPlus, History, Trash2 } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';
import { download_text_file } from '../app/download';
import { call, open_dialog, subscribe } from '../bridge/commands';
import type { WatchFolder, WatchRunRecord } from '../bridge/records';
import { Subscriptions, error_text, is_desktop_shell } from '../bridge/shell';
import { load_stored_value } from '../bridge/stored';
import { nth, refocus_after_render } from '../controls/focus';
import { PreferenceFields } from '../controls/PreferenceFields';
import { SettingSelect, type SelectOption } from '../controls/SettingSelect';
import { Toggle } from '../controls/Toggle';
import { translate } from '../i18n/language_store';
import { local_date_time } from '../history/format';
import { status_label } from '../history/records';
import { BuiltinPresets, type PresetRecord } from '../presets/builtin';
import { save_preferences, usePreferences } from '../preferences/store';
import { raw_message, show_message, source_message, type Message } from '../settings/message';
import type { StudioConfig } from '../studio/config';
import { cli_export_text, watch_folder_document } from '../studio/documents';
import {
  WatchListSaver,
  assign_preset,
  assignable_presets,
  new_watch_folder,
  shown_list,
  watch_status_message,
  whole_entry,
} from './watch_folders';

export interface WatchFoldersSectionProps {
  config: StudioConfig;
  /** The Studio's export folder; empty when none. */
  exportFolder: string;
  busy: boolean;
}

type SwitchKey = 'processExisting' | 'includeSubfolders' | 'processModified' | 'continueOnError';

const SWITCHES: readonly [SwitchKey, string][] = [
  ['processExisting', 'Przetwarzaj istniejące pliki'],
  ['includeSubfolders', 'Uwzględnij podfoldery'],
  ['processModified', 'Przetwarzaj zmienione pliki'],
  ['continueOnError', 'Kontynuuj po błędzie'],
];

const DETECTION: readonly SelectOption[] = [
  ['events', 'Zdarzenia systemu plików'],
  ['polling', 'Polling'],
];

const NOTIFICATIONS: readonly SelectOption[] = [
  ['all', 'Wszystkie'],
  ['errors', 'Tylko błędy'],
  ['off', 'Wyłączone'],
];

export function WatchFoldersSection({ config, exportFolder, busy }: WatchFoldersSectionProps) {
  const preferences = usePreferences();
  const [list, setList] = useState<WatchFolder[]>([]);
  const [presets, setPresets] = useState<PresetRecord[]>([]);
  const [statuses, setStatuses] = useState<Record<string, Message>>({});
  const [histories, setHistories] = useState<Record<string, WatchRunRecord[]>>({});
  const [error, setError] = useState<Message | null>(null);
  const [saving, setSaving] = useState(false);

  const saver = useMemo(
    () =>
      new WatchListSaver({
        send: (folders) => call('set_watch_folders', { folders }),
        started: () => setError(null),
        accepted: setList,
        failed: (text) => setError(raw_message(text)),
        saving: setSaving,
      }),
    [],
  );

  useEffect(() => {
    let alive = true;
    load_stored_value('watchFolders').then(
      (value) => {
        if (!alive) return;
        const loaded = shown_list(value);
        saver.reset(loaded);
        setList(loaded);
      },
      (failure: unknown) => alive && setError(raw_message(error_text(failure))),
    );
    load_stored_value('presets').then(
      (value) => alive && setPresets(assignable_presets(value)),
      () => {},
    );
    const subs = new Subscriptions();
    if (is_desktop_shell()) {
      subs.add(
        subscribe('watch-status', (event) => {
          setStatuses((current) => ({ ...current, [event.id]: watch_status_message(event) }));
        }),
      );
    }
    return () => {
      alive = false;
      subs.close();
    };
  }, [saver]);

  const edit_entry = (id: string, change: (entry: WatchFolder) => WatchFolder) =>
    void saver.save((current) => current.map((entry) => (entry.id === id ? change(entry) : entry)));

  const add_watch_folder = async () => {
    if (!is_desktop_shell()) {
      setError(source_message('Ta operacja wymaga aplikacji desktopowej.'));
      return;
    }
    try {
      const source = await open_dialog({ directory: true, multiple: false, title: translate('Folder źródłowy') });
      if (typeof source !== 'string') return;
      const output = await open_dialog({ directory: true, multiple: false, title: translate('Folder docelowy') });
      if (typeof output !== 'string') return;
      const entry = new_watch_folder(crypto.randomUUID(), source, output, config);
      await saver.save((current) => [...current, entry]);
    } catch (failure) {
      setError(raw_message(error_text(failure)));
    }
  };

  const set_automation_switch = async (enabled: boolean) => {
    try {
      await call('set_automation_running', { enabled });
      await save_preferences({ automationEnabled: enabled });
    } catch (failure) {
      setError(raw_message(error_text(failure)));
    }
  };

  const load_history = (id: string) =>
    call('load_watch_history', { id }).then(
      (records) => setHistories((current) => ({ ...current, [id]: records })),
      (failure: unknown) => setError(raw_message(error_text(failure))),
    );

  // The focus stays in the list: on the next entry's "Usuń", else the one before, else the add button.
  const root = useRef<HTMLDivElement>(null);
  const remove_entry = async (id: string, index: number) => {
    await saver.save((current) => current.filter((e) => e.id !== id));
    const removeButton = (at: number) => () => nth('[data-watch-remove]', at, root.current);
    refocus_after_render(removeButton(index), removeButton(index - 1), () => root.current?.querySelector('.watch-actions .primary'));
  };

  const presetOptions = (
    [
      ['current', 'Bieżący pipeline'],
      ...BuiltinPresets.map((preset): SelectOption => [preset.name, preset.name]),
      ...presets.map((preset): SelectOption => [preset.name, preset.name, true]),
    ] as SelectOption[]
  ).filter((option, index, all) => all.findIndex((other) => other[0] === option[0]) === index);

  const number_field = (entry: WatchFolder, key: 'pollingInterval' | 'stabilityDelay', label: string, min: number, max: number) => (
    <label className="watch-number">
      <span>{translate(label)}</span>
      <input
        type="text"
        inputMode="numeric"
        value={String(entry[key])}
        onChange={(event) => {
          const value = whole_entry(event.target.value, min, max);
          if (value !== null) edit_entry(entry.id, (current) => ({ ...current, [key]: value }));
        }}
      />
    </label>
  );

  return (
    <div className="watch-folders" ref={root}>
      <div className="watch-master">
        <strong>{translate('Włącz obserwowanie folderów')}</strong>
        <Toggle
          label={translate('Włącz obserwowanie folderów')}
          checked={preferences.automationEnabled}
          onChange={(enabled) => void set_automation_switch(enabled)}
        />
      </div>
      <PreferenceFields fields={[{ key: 'automationOnStartup', label: 'Uruchamiaj automatyzację przy starcie' }]} />
      <h3>{translate('Automatyzacja')}</h3>
      <p>
        {translate(
          'Nowe pliki są przetwarzane, gdy aplikacja jest uruchomiona. Podfoldery nie są obserwowane. Oryginały pozostają bez zmian.',
        )}
      </p>
      <div className="watch-actions">
        <button type="button" className="primary" disabled={busy || saving} onClick={() => void add_watch_folder()}>
          <FolderPlus size={15} aria-hidden />
          {translate('Obserwuj folder')}
        </button>
        <button
          type="button"
          className="secondary"
          disabled={busy || exportFolder === ''}
          onClick={() => download_text_file(cli_export_text(config, exportFolder), 'velmora-pipeline.json', 'application/json')}
        >
          <Download size={15} aria-hidden />
          {translate('Eksportuj pipeline dla CLI')}
        </button>
      </div>
      {list.map((entry, index) => {
        const format = typeof entry.pipeline.format === 'string' ? entry.pipeline.format.toUpperCase() : '';
        const output = typeof entry.pipeline.output === 'string' ? entry.pipeline.output : '';
        const status = statuses[entry.id];
        return (
          <section key={entry.id} className="watch-folder-config">
            <header>
              <div>
                <strong>{entry.folder}</strong>
                <small>{[output, format].join(' · ')}</small>
                <small role="status">{status ? show_message(status) : ''}</small>
              </div>
              <Toggle
                label={entry.folder}
                checked={entry.enabled}
                onChange={(enabled) => edit_entry(entry.id, (e) => ({ ...e, enabled }))}
              />
              <button
                type="button"
                className="secondary"
                disabled={busy || saving}
                data-watch-remove=""
                onClick={() => void remove_entry(entry.id, index)}
              >
                <Trash2 size={15} aria-hidden />
                {translate('Usuń')}
              </button>
            </header>
            <div className="watch-options">
              <div className="watch-option">
                <span>{translate('Przypisany preset')}</span>
                <SettingSelect
                  label={translate('Przypisany preset')}
                  value={entry.preset || 'current'}
                  options={presetOptions}
                  onChange={(choice) => edit_entry(entry.id, (e) => assign_preset(e, choice, presets, config))}
                />
              </div>
              <div className="watch-option">
                <span>{translate('Wykrywanie plików')}</span>
                <SettingSelect
                  label={translate('Wykrywanie plików')}
                  value={entry.detection}
                  options={DETECTION}
                  onChange={(detection) => edit_entry(entry.id, (e) => ({ ...e, detection }))}
                />
              </div>
              {SWITCHES.map(([key, label]) => (
                <div key={key} className="watch-option">
                  <span>{translate(label)}</span>
                  <Toggle
                    label={translate(label)}
                    checked={entry[key]}
                    onChange={(value) => edit_entry(entry.id, (e) => ({ ...e, [key]: value }))}
                  />
                </div>
              ))}
              {number_field(entry, 'pollingInterval', 'Odstęp sprawdzania (s)', 5, 300)}
              {number_field(entry, 'stabilityDelay', 'Opóźnienie stabilności (s)', 1, 60)}
              <div className="watch-option">
                <span>{translate('Powiadomienia')}</span>
                <SettingSelect
                  label={translate('Powiadomienia automatyzacji')}
                  value={entry.notifications}
                  options={NOTIFICATIONS}
                  onChange={(notifications) => edit_entry(entry.id, (e) => ({ ...e, notifications }))}
                />
              </div>
              <div className="watch-buttons">
                <button
                  type="button"
                  className="secondary"
                  onClick={() =>
                    edit_entry(entry.id, (e) => ({
                      ...e,
                      pipeline: watch_folder_document(config, typeof e.pipeline.output === 'string' ? e.pipeline.output : '', false),
                    }))
                  }
                >
                  {translate('Przypisz bieżący pipeline')}
                </button>
                <button type="button" className="secondary" onClick={() => void load_history(entry.id)}>
                  <History size={15} aria-hidden />
                  {translate('Historia folderu')}
                </button>
              </div>
              {histories[entry.id] && (
                <ul className="watch-history">
                  {histories[entry.id].map((record) => (
                    <li key={record.id}>
                      #{record.id} · {local_date_time(record.createdAt)} · {translate(status_label(record.status))}
                      {record.error ? ` · ${record.error}` : ''}
                    </li>
                  ))}
                </ul>
              )}
            </div>
          </section>
        );
      })}
      {error && (
        <p className="watch-error" role="alert">
          {show_message(error)}
        </p>
      )}
    </div>
  );
}
