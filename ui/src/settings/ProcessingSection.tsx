// ProcessingSection: what the machine offers and the preferences that become each job's runtime options.

import { CircleCheck, Cpu, MemoryStick } from 'lucide-react';
import { useEffect, useState } from 'react';
import { call } from '../bridge/commands';
import type { ProcessingResources } from '../bridge/records';
import { is_desktop_shell } from '../bridge/shell';
import { PreferenceFields, type PreferenceFieldSpec } from '../controls/PreferenceFields';
import { translate } from '../i18n/language_store';

/** Asks the back end once per showing, inside the shell only; a failure leaves it unknown. */
export function useProcessingResources(): ProcessingResources | null {
  const [resources, setResources] = useState<ProcessingResources | null>(null);
  useEffect(() => {
    if (!is_desktop_shell()) return;
    let alive = true;
    call('processing_resources', {}).then(
      (answer) => alive && setResources(answer),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);
  return resources;
}

const FIELDS: readonly PreferenceFieldSpec[] = [
  {
    key: 'processingMode',
    label: 'Tryb przetwarzania',
    description: 'Automatycznie: GPU dla obsługiwanych transformacji, CPU w pozostałych przypadkach.',
    options: [
      ['auto', 'Automatycznie'],
      ['cpu', 'CPU'],
    ],
  },
  {
    key: 'parallel',
    label: 'Równoczesne obrazy',
    options: [['0', 'Automatycznie'], ...['1', '2', '4', '8', '16'].map((n) => [n, n, true] as const)],
  },
  {
    key: 'cpuThreads',
    label: 'Limit wątków CPU',
    type: 'number',
    min: 0,
    max: 256,
    description: '0 = automatycznie. Liczba pracowników nie przekroczy tego limitu.',
  },
  {
    key: 'cpuLimit',
    label: 'Budżet CPU (%)',
    type: 'number',
    min: 25,
    max: 100,
    description: 'Kooperacyjne ograniczanie czasu pracy. Nie jest twardym limitem systemowym.',
  },
  {
    key: 'memoryMb',
    label: 'Budżet pamięci (MB)',
    type: 'number',
    min: 0,
    max: 32768,
    description: '0 = automatycznie. Limit alokacji dekodera jest dzielony między równoczesne obrazy.',
  },
  {
    key: 'priority',
    label: 'Priorytet przetwarzania',
    options: [
      ['low', 'Niski'],
      ['normal', 'Normalny'],
      ['high', 'Wysoki'],
    ],
  },
  { key: 'tempDirectory', label: 'Folder plików tymczasowych', type: 'folder' },
  { key: 'cacheGb', label: 'Limit pamięci podręcznej (GB)', type: 'number', min: 1, max: 50 },
  { key: 'preserveOrientation', label: 'Uwzględniaj orientację EXIF' },
  { key: 'preserveColorProfile', label: 'Zachowuj profil kolorów' },
  { key: 'stopOnError', label: 'Zatrzymaj po błędzie' },
  {
    key: 'retries',
    label: 'Ponowienia nieudanych operacji',
    type: 'number',
    min: 0,
    max: 3,
    description: 'Dla bezpieczeństwa automatyczne ponowienia dotyczą pojedynczego eksportu bez usuwania oryginałów.',
  },
];

export function ProcessingSection() {
  const resources = useProcessingResources();
  const memory = typeof resources?.memoryMb === 'number' && resources.memoryMb > 0 ? `${Math.round(resources.memoryMb / 1024)} GB` : '—';

  return (
    <div className="settings-processing">
      <p className="settings-strip">
        <CircleCheck size={16} aria-hidden />
        <span>{translate(resources?.gpu === true ? 'Akceleracja GPU dostępna' : 'Silnik CPU gotowy')}</span>
        <small>{resources ? [resources.os, resources.arch].join(' · ') : translate('Podgląd przeglądarkowy')}</small>
      </p>
      <div className="settings-tiles">
        <div>
          <Cpu size={18} aria-hidden />
          <strong>{typeof resources?.cpuThreads === 'number' ? resources.cpuThreads : '—'}</strong>
          <small>{translate('Wątki CPU')}</small>
        </div>
        <div>
          <MemoryStick size={18} aria-hidden />
          <strong>{memory}</strong>
          <small>{translate('Pamięć urządzenia')}</small>
        </div>
      </div>
      <PreferenceFields fields={FIELDS} />
    </div>
  );
}
