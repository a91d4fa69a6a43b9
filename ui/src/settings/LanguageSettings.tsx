// LanguageSettings: the interface language selector of the general settings.

import { useState } from 'react';
import { SettingSelect, type SelectOption } from '../controls/SettingSelect';
import { choose_language, translate, useLanguage } from '../i18n/language_store';
import { is_language_choice } from '../i18n/translate';

// Language names are shown as written, in every interface language.
export const LANGUAGE_OPTIONS: readonly SelectOption[] = [
  ['auto', 'Automatycznie (system)'],
  ['pl', 'Polski (PL)', true],
  ['en', 'English (EN)', true],
  ['de', 'Deutsch (DE)', true],
  ['fr', 'Français (FR)', true],
  ['it', 'Italiano (IT)', true],
];

export function LanguageSettings() {
  const { preference } = useLanguage();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(false);

  return (
    <section className="language-settings">
      <h3>{translate('Język')}</h3>
      <p>{translate('Wybierz język aplikacji.')}</p>
      <SettingSelect
        label={translate('Język')}
        value={preference}
        options={LANGUAGE_OPTIONS}
        disabled={busy}
        onChange={(next) => {
          if (!is_language_choice(next)) return;
          setBusy(true);
          setError(false);
          choose_language(next)
            .catch(() => setError(true))
            .finally(() => setBusy(false));
        }}
      />
      {error && <p role="alert">{translate('Nie można zapisać języka.')}</p>}
    </section>
  );
}
