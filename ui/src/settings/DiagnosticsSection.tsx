// DiagnosticsSection: the engine's report on the machine, the log level, the inspection cache, the
// diagnostics report, the application log and the engine self-test.

import { useEffect, useState } from 'react';
import { call } from '../bridge/commands';
import type { CacheInfo, ProcessingResources } from '../bridge/records';
import { error_text, is_desktop_shell } from '../bridge/shell';
import { PreferenceFields } from '../controls/PreferenceFields';
import { translate } from '../i18n/language_store';
import { raw_message, source_message, type Message } from './message';
import { StatusLine } from './StatusLine';

const FACT_KEYS = ['engine', 'cpuThreads', 'os', 'arch', 'formats', 'memoryMb'];

/** The report's rows that the section shows, in the report's own order. */
export function system_facts(report: ProcessingResources): [string, string][] {
  return Object.entries(report)
    .filter(([key]) => FACT_KEYS.includes(key))
    .map(([key, value]) => [key, Array.isArray(value) ? value.join(' · ') : String(value)]);
}

export function cache_line(cache: CacheInfo | null): string {
  return cache ? `${(cache.bytes / 1_048_576).toFixed(1)} MB · ${cache.items}` : '—';
}

export function DiagnosticsSection() {
  const desktop = is_desktop_shell();
  const [report, setReport] = useState<ProcessingResources | null>(null);
  const [cache, setCache] = useState<CacheInfo | null>(null);
  const [status, setStatus] = useState<Message | null>(null);
  const [logs, setLogs] = useState('');
  const [busy, setBusy] = useState(desktop);

  const run = async (action: () => Promise<void>) => {
    setBusy(true);
    try {
      await action();
    } catch (failure) {
      setStatus(raw_message(error_text(failure)));
    } finally {
      setBusy(false);
    }
  };

  useEffect(() => {
    if (!is_desktop_shell()) return;
    void run(async () => {
      setReport(await call('processing_resources', {}));
      setCache(await call('cache_info', {}));
    });
  }, []);

  const buttons: [string, () => Promise<void>][] = [
    [
      'Eksportuj raport diagnostyczny',
      async () => {
        const path = await call('export_diagnostics', {});
        setStatus(raw_message(`${translate('Raport zapisany')}: ${path}`));
      },
    ],
    ['Pokaż logi aplikacji', async () => setLogs(await call('read_application_logs', {}))],
    ['Otwórz folder logów', async () => void (await call('open_local_folder', { path: null, kind: 'logs' }))],
    [
      'Uruchom test silnika',
      async () => {
        const result = await call('engine_self_test', {});
        setStatus(
          result.ok
            ? raw_message(`${translate('Test silnika zakończony poprawnie')}: ${result.codecs.join(', ')}`)
            : source_message('Błąd testu'),
        );
      },
    ],
    [
      'Wyczyść pamięć podręczną',
      async () => {
        await call('clear_cache', {});
        setCache(await call('cache_info', {}));
        setStatus(source_message('Pamięć podręczna wyczyszczona.'));
      },
    ],
  ];

  return (
    <div className="settings-diagnostics">
      {report && (
        <dl className="settings-facts">
          {system_facts(report).map(([key, value]) => (
            <div key={key}>
              <dt>{key}</dt>
              <dd>{value}</dd>
            </div>
          ))}
        </dl>
      )}
      <PreferenceFields
        fields={[
          {
            key: 'logLevel',
            label: 'Poziom logowania',
            options: [
              ['error', 'Error', true],
              ['warn', 'Warn', true],
              ['info', 'Info', true],
              ['debug', 'Debug', true],
            ],
          },
        ]}
      />
      <p className="settings-cache">
        {translate('Pamięć podręczna')}: {cache_line(cache)}
      </p>
      <div className="settings-actions">
        {buttons.map(([label, action]) => (
          <button key={label} type="button" className="secondary" disabled={busy || !desktop} onClick={() => void run(action)}>
            {translate(label)}
          </button>
        ))}
      </div>
      {logs !== '' && <pre className="settings-logs">{logs}</pre>}
      <StatusLine message={status} />
      <p className="settings-note">{translate('Raport diagnostyczny nie zawiera ścieżek zdjęć, tokenów ani surowych logów.')}</p>
    </div>
  );
}
