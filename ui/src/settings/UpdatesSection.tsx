// UpdatesSection: the running version, the update preferences, and check, download and install.

import { useEffect, useState } from 'react';
import { AppInfo, UPDATE_HOST } from '../app/info';
import { call, subscribe, type UpdateStatus } from '../bridge/commands';
import { Subscriptions, error_text, is_desktop_shell } from '../bridge/shell';
import { load_stored_value } from '../bridge/stored';
import { PreferenceFields } from '../controls/PreferenceFields';
import { locale_tag, translate } from '../i18n/language_store';
import { get_preferences, usePreferences } from '../preferences/store';
import { raw_message, source_message, type Message } from './message';
import { StatusLine } from './StatusLine';

export interface UpdateEntry {
  version?: unknown;
  previousVersion?: unknown;
}

/** The progress line: percent of a known total, else kilobytes received. */
export function progress_text(downloaded: number, total: number | null | undefined): string {
  if (typeof total === 'number' && total !== 0) return `${Math.round((downloaded / total) * 100)}%`;
  return `${Math.round(downloaded / 1024)} KB`;
}

export function UpdatesSection() {
  const preferences = usePreferences();
  const desktop = is_desktop_shell();
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [downloaded, setDownloaded] = useState(false);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<Message | null>(null);
  const [lastChecked, setLastChecked] = useState<number | null>(null);
  const [history, setHistory] = useState<UpdateEntry[]>([]);

  useEffect(() => {
    let alive = true;
    if (is_desktop_shell()) {
      call('app_update_status', {}).then(
        (answer) => {
          if (!alive) return;
          setStatus(answer);
          setDownloaded(answer.downloaded === true);
        },
        (failure: unknown) => alive && setMessage(raw_message(error_text(failure))),
      );
    }
    load_stored_value('lastUpdateCheck').then(
      (value) => alive && typeof value === 'number' && setLastChecked(value),
      () => {},
    );
    load_stored_value('updateHistory').then(
      (value) => alive && setHistory(Array.isArray(value) ? (value as UpdateEntry[]) : []),
      () => {},
    );
    const subs = new Subscriptions();
    if (is_desktop_shell()) {
      subs.add(subscribe('update-progress', (progress) => setMessage(raw_message(progress_text(progress.downloaded, progress.total)))));
    }
    return () => {
      alive = false;
      subs.close();
    };
  }, []);

  const run = async (action: () => Promise<void>) => {
    setBusy(true);
    setMessage(null);
    try {
      await action();
    } catch (failure) {
      setMessage(raw_message(error_text(failure)));
    } finally {
      setBusy(false);
    }
  };

  const check = () =>
    run(async () => {
      const result = await call('check_app_updates', {});
      setStatus(result);
      setLastChecked(Date.now());
      setDownloaded(false);
      setMessage(
        result.available
          ? raw_message(`${translate('Dostępna wersja')}: ${result.version ?? ''}`)
          : source_message('Aplikacja jest aktualna.'),
      );
      if (result.available && get_preferences().autoDownload) {
        await call('download_app_update', {});
        setDownloaded(true);
      }
    });

  const download = () =>
    run(async () => {
      await call('download_app_update', {});
      setDownloaded(true);
      setMessage(source_message('Aktualizacja pobrana i zweryfikowana.'));
    });

  const restart = preferences.installBehavior === 'restart';
  const install = () =>
    run(async () => {
      await call('install_app_update', { onRestart: restart });
      if (restart) setMessage(source_message('Aktualizacja zostanie zainstalowana przy następnym uruchomieniu.'));
    });

  return (
    <div className="settings-updates">
      <p className="settings-fact">
        <strong>{translate('Obecna wersja')}</strong>
        <span>{AppInfo.version}</span>
      </p>
      <PreferenceFields
        fields={[
          {
            key: 'updateChannel',
            label: 'Kanał aktualizacji',
            options: [
              ['stable', 'Stable'],
              ['beta', 'Beta'],
            ],
          },
          { key: 'checkUpdates', label: 'Sprawdzaj automatycznie' },
          { key: 'autoDownload', label: 'Pobieraj automatycznie' },
          {
            key: 'installBehavior',
            label: 'Instalacja',
            options: [
              ['ask', 'Zapytaj'],
              ['restart', 'Przy następnym uruchomieniu'],
            ],
          },
        ]}
      />
      <p className="settings-last-check">
        {translate('Ostatnio sprawdzono')}: {lastChecked === null ? '—' : new Date(lastChecked).toLocaleString(locale_tag())}
      </p>
      <button type="button" className="secondary" disabled={busy || !desktop} onClick={() => void check()}>
        {translate('Sprawdź aktualizacje')}
      </button>
      {status?.available && (
        <div className="update-available">
          <h3>{status.version}</h3>
          {typeof status.notes === 'string' && <p>{status.notes}</p>}
          <button type="button" className="secondary" disabled={busy || downloaded} onClick={() => void download()}>
            {translate('Pobierz aktualizację')}
          </button>
          <button type="button" className="primary" disabled={busy || !downloaded} onClick={() => void install()}>
            {translate(restart ? 'Zainstaluj przy ponownym uruchomieniu' : 'Zainstaluj i uruchom ponownie')}
          </button>
          {!restart && (
            <p className="settings-note">
              {translate('Zadanie w toku zostanie najpierw anulowane: pliki już przetwarzane zostaną dokończone i zapisane w historii.')}
            </p>
          )}
        </div>
      )}
      <StatusLine message={message} />
      {history.length > 0 && (
        <div className="update-history">
          <h3>{translate('Historia aktualizacji')}</h3>
          {history.map((entry, index) => (
            <p key={index}>
              {String(entry?.previousVersion ?? '')} → {String(entry?.version ?? '')}
            </p>
          ))}
        </div>
      )}
      <p className="settings-note">
        {translate('Aktualizacje są pobierane z {0} i weryfikowane podpisem.', UPDATE_HOST)} {translate('Instalacja wymaga zatwierdzenia.')}
      </p>
    </div>
  );
}
