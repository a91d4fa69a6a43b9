// GeneralSettings: appearance, accent, start-up, notifications and units, beneath the language.

import { Bell, Palette, Power, Ruler, Sun } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { call } from '../bridge/commands';
import { error_text, is_desktop_shell } from '../bridge/shell';
import { PreferenceFields } from '../controls/PreferenceFields';
import { translate } from '../i18n/language_store';
import type { Preferences } from '../preferences/preferences';
import { save_preferences, usePreferences } from '../preferences/store';

const APPEARANCES: readonly [Preferences['appearance'], string][] = [
  ['light', 'Jasny'],
  ['dark', 'Ciemny'],
  ['system', 'Systemowy'],
];

function Row({ icon, children }: { icon: ReactNode; children: ReactNode }) {
  return (
    <div className="settings-row">
      <span className="settings-row-icon">{icon}</span>
      <div className="settings-row-body">{children}</div>
    </div>
  );
}

export function GeneralSettings() {
  const preferences = usePreferences();
  const [permission, setPermission] = useState('');

  return (
    <div className="settings-general">
      <Row icon={<Sun size={23} aria-hidden />}>
        <div className="settings-row-heading">
          <div>
            <h3>{translate('Wygląd')}</h3>
            <p>{translate('Dostosuj wygląd aplikacji.')}</p>
          </div>
          <div className="appearance-options" role="group" aria-label={translate('Wygląd')}>
            {APPEARANCES.map(([value, label]) => (
              <button
                key={value}
                type="button"
                aria-pressed={preferences.appearance === value}
                className={preferences.appearance === value ? 'chosen' : undefined}
                onClick={() => save_preferences({ appearance: value }).catch(() => {})}
              >
                <span className={`theme-mini ${value}`} />
                {translate(label)}
              </button>
            ))}
          </div>
        </div>
      </Row>
      <Row icon={<Palette size={23} aria-hidden />}>
        <PreferenceFields
          fields={[
            {
              key: 'accent',
              label: 'Kolor akcentu',
              options: [
                ['green', 'Zielony'],
                ['mono', 'Monochromatyczny'],
              ],
            },
          ]}
        />
      </Row>
      <Row icon={<Power size={23} aria-hidden />}>
        <h3>{translate('Uruchamianie')}</h3>
        <PreferenceFields
          fields={[
            {
              key: 'launch',
              label: 'Widok po uruchomieniu',
              options: [
                ['studio', 'Studio'],
                ['last', 'Ostatnio otwarta strona'],
              ],
            },
            { key: 'restoreWindow', label: 'Przywracaj rozmiar i pozycję okna' },
            { key: 'minimizeToTray', label: 'Minimalizuj do zasobnika' },
            { key: 'checkUpdates', label: 'Sprawdzaj aktualizacje przy uruchomieniu' },
            { key: 'showWelcome', label: 'Pokaż ekran powitalny' },
          ]}
        />
      </Row>
      <Row icon={<Bell size={23} aria-hidden />}>
        <h3>{translate('Powiadomienia')}</h3>
        <PreferenceFields
          fields={[
            { key: 'completionNotifications', label: 'Powiadamiaj o zakończeniu' },
            { key: 'errorNotifications', label: 'Powiadamiaj o błędach' },
            { key: 'notificationSound', label: 'Dźwięk powiadomień' },
          ]}
        />
        <button
          type="button"
          className="secondary"
          disabled={!is_desktop_shell()}
          onClick={() =>
            call('request_notification_permission', {}).then(
              (state) => setPermission(String(state)),
              (failure: unknown) => setPermission(error_text(failure)),
            )
          }
        >
          {translate('Uprawnienia powiadomień systemowych')}
        </button>
        {permission && (
          <p className="settings-status" role="status">
            {permission}
          </p>
        )}
      </Row>
      <Row icon={<Ruler size={23} aria-hidden />}>
        <PreferenceFields
          fields={[
            {
              key: 'units',
              label: 'Jednostki',
              description: 'Przeliczanie przy 96 pikselach na cal.',
              options: [
                ['px', 'Piksele (px)'],
                ['in', 'Cale (in)'],
                ['cm', 'Centymetry (cm)'],
              ],
            },
          ]}
        />
      </Row>
    </div>
  );
}
