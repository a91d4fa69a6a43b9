// The Results and Settings views until their own workspaces land: the language selector, so the
// interface language can be chosen, and the history's place.

import { Globe } from 'lucide-react';
import type { ReactNode } from 'react';
import { is_desktop_shell } from '../bridge/shell';
import { translate } from '../i18n/language_store';
import { LanguageSettings } from '../settings/LanguageSettings';

/** `presets`: the preset library, until the settings workspace shows it as its "presets" section. */
export function SettingsPlaceholder({ presets }: { presets?: ReactNode }) {
  return (
    <div className="settings-workspace">
      <section className="panel">
        <h2 className="panel-heading">{translate('Ogólne')}</h2>
        <div className="settings-row">
          <Globe size={18} aria-hidden />
          <LanguageSettings />
        </div>
      </section>
      {presets && (
        <section className="panel">
          <h2 className="panel-heading">{translate('Presety')}</h2>
          {presets}
        </section>
      )}
    </div>
  );
}

export function ResultsPlaceholder() {
  return (
    <div className="history-workspace">
      <section className="panel">
        <h2 className="panel-heading">{translate('Historia przetwarzania')}</h2>
        <p>
          {translate(is_desktop_shell() ? 'Zadania i wyniki są zapisywane automatycznie.' : 'Historia jest dostępna w aplikacji desktopowej.')}
        </p>
      </section>
    </div>
  );
}
