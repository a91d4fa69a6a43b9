// PrivacySection: what leaves the device, the two network preferences, the legal pages and the
// clearing of local data.

import { ShieldCheck } from 'lucide-react';
import { useRef, useState } from 'react';
import { open_site_link } from '../about/AboutView';
import { call } from '../bridge/commands';
import { error_text, is_desktop_shell } from '../bridge/shell';
import { refocus_after_render } from '../controls/focus';
import { PreferenceFields } from '../controls/PreferenceFields';
import { translate } from '../i18n/language_store';
import { raw_message, source_message, type Message } from './message';
import { StatusLine } from './StatusLine';

type Clearing = 'clear_processing_history' | 'clear_cache' | 'clear_application_data';

const CLEARINGS: readonly [Clearing, string][] = [
  ['clear_processing_history', 'Wyczyść historię przetwarzania'],
  ['clear_cache', 'Wyczyść miniatury'],
  ['clear_application_data', 'Wyczyść lokalne dane aplikacji'],
];

export function PrivacySection({ reload = () => window.location.reload() }: { reload?: () => void }) {
  const desktop = is_desktop_shell();
  const [awaiting, setAwaiting] = useState<Clearing | null>(null);
  const [status, setStatus] = useState<Message | null>(null);
  const [busy, setBusy] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  // While the question waits its buttons are disabled, and when it goes they go too: the focus
  // returns to its "Usuń dane" while it is shown, else to the button that asked it.
  const refocus = (command: Clearing) =>
    refocus_after_render(
      () => root.current?.querySelector('.settings-confirm .primary'),
      () => root.current?.querySelector(`[data-clearing="${command}"]`),
    );
  const end_awaiting = (command: Clearing) => {
    setAwaiting(null);
    refocus(command);
  };

  const clear = async (command: Clearing) => {
    setBusy(true);
    try {
      await call(command, {});
      setAwaiting(null);
      setStatus(source_message('Dane wyczyszczone.'));
      if (command === 'clear_application_data') reload();
    } catch (failure) {
      setStatus(raw_message(error_text(failure)));
    } finally {
      setBusy(false);
      refocus(command);
    }
  };

  const open = (kind: 'privacy' | 'terms') => open_site_link(kind).catch((failure: unknown) => setStatus(raw_message(error_text(failure))));

  return (
    <div className="settings-privacy" ref={root}>
      <p className="settings-strip">
        <ShieldCheck size={16} aria-hidden />
        {translate('Zdjęcia są przetwarzane na tym urządzeniu.')}
      </p>
      <p>
        {translate('Aplikacja nie przesyła zdjęć do internetu.')}{' '}
        {translate('Sprawdzanie aktualizacji i komunikaty korzystają z osobnych połączeń sieciowych.')}
      </p>
      <p className="settings-fact">
        <strong>{translate('Anonimowa telemetria')}</strong>
        <span>{translate('Wyłączona — aplikacja nie wysyła telemetrii.')}</span>
      </p>
      <p className="settings-fact">
        <strong>{translate('Raporty awarii')}</strong>
        <span>{translate('Wyłącznie lokalny eksport na żądanie.')}</span>
      </p>
      <PreferenceFields
        fields={[
          { key: 'checkUpdates', label: 'Sprawdzanie aktualizacji' },
          { key: 'announcements', label: 'Komunikaty produktowe i marketingowe' },
        ]}
      />
      <div className="settings-actions">
        <button type="button" className="secondary" disabled={!desktop} onClick={() => void open('privacy')}>
          {translate('Polityka prywatności')}
        </button>
        <button type="button" className="secondary" disabled={!desktop} onClick={() => void open('terms')}>
          {translate('Warunki korzystania')}
        </button>
      </div>
      <h3>{translate('Połączenia sieciowe')}</h3>
      <ul className="settings-parties">
        <li>
          <strong>Gateway Halvertin</strong>
          <span>{translate('Sprawdzanie i pobieranie aktualizacji oraz komunikaty produktowe.')}</span>
        </li>
        <li>
          <strong>Halvertin</strong>
          <span>{translate('Obrazy komunikatów i strony pomocy.')}</span>
        </li>
      </ul>
      <div className="settings-actions">
        {CLEARINGS.map(([command, label]) => (
          <button
            key={command}
            type="button"
            className="secondary"
            data-clearing={command}
            disabled={busy || !desktop}
            onClick={() => setAwaiting(command)}
          >
            {translate(label)}
          </button>
        ))}
      </div>
      {awaiting && (
        <div className="settings-confirm" role="alert">
          <p>
            {awaiting === 'clear_application_data'
              ? `${translate('Usunąć lokalne ustawienia, presety, obserwowane foldery, historię i pamięć podręczną?')} ${translate('Zdjęcia pozostaną na dysku.')}`
              : translate('Usunąć wybrane dane lokalne? Zdjęcia pozostaną zachowane.')}
          </p>
          <button type="button" className="primary" disabled={busy} onClick={() => void clear(awaiting)}>
            {translate('Usuń dane')}
          </button>
          <button type="button" className="secondary" disabled={busy} onClick={() => end_awaiting(awaiting)}>
            {translate('Anuluj')}
          </button>
        </div>
      )}
      <StatusLine message={status} />
    </div>
  );
}
