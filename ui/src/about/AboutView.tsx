// AboutView: the product card with an update check, feature cards, app information, legal links
// and the maker's card.

import { ArrowRight, ExternalLink, Globe, Heart, KeyRound, Layers, ShieldCheck, SlidersHorizontal, Zap } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { call, type UpdateStatus } from '../bridge/commands';
import { error_text, is_desktop_shell } from '../bridge/shell';
import { translate } from '../i18n/language_store';
import { AppInfo, SITE_LINKS, app_logo_path } from '../app/info';
import type { SiteLink } from '../bridge/records';

const FEATURES: { icon: ReactNode; title: string; text: string; tag: string; raw?: boolean }[] = [
  { icon: <ShieldCheck size={29} />, title: '100% lokalnie', text: 'Zdjęcia pozostają na Twoim urządzeniu.', tag: 'green' },
  { icon: <Zap size={29} />, title: 'Szybko i wydajnie', text: 'Przetwarzaj duże zestawy zdjęć.', tag: 'gold' },
  { icon: <Layers size={29} />, title: 'Wiele formatów', text: 'JPEG, PNG, WebP, TIFF', tag: 'cyan' },
  { icon: <SlidersHorizontal size={29} />, title: 'Elastyczne przepływy', text: 'Łącz operacje we własne pipeline.', tag: 'gold' },
  {
    icon: <KeyRound size={29} />,
    title: 'Prywatność przede wszystkim',
    text: 'Wyłączona — aplikacja nie wysyła telemetrii.',
    tag: 'green',
  },
  // The brand line is data: shown as it is.
  { icon: <Heart size={29} />, title: 'Tworzone z pasją', text: 'Velmora by Halvertin', tag: 'rose', raw: true },
];

/** Opens one of the four pages: in the shell through the back end, else in a new window. */
export async function open_site_link(link: SiteLink): Promise<void> {
  if (is_desktop_shell()) {
    if (!(link in SITE_LINKS)) throw new Error('Unsupported application link');
    await call('open_app_link', { kind: link });
    return;
  }
  window.open(SITE_LINKS[link], '_blank', 'noopener,noreferrer');
}

/** The status text after an update check. */
export function update_message(status: UpdateStatus): string {
  return status.available ? `${translate('Dostępna wersja')}: ${status.version ?? ''}` : translate('Aplikacja jest aktualna.');
}

export function AboutView({ onStudio }: { onStudio: () => void }) {
  const [message, setMessage] = useState('');
  const [checking, setChecking] = useState(false);

  const open = (link: SiteLink) => {
    setMessage('');
    open_site_link(link).catch((failure: unknown) => setMessage(error_text(failure)));
  };

  const check = () => {
    setChecking(true);
    setMessage('');
    call('check_app_updates', {})
      .then((status) => setMessage(update_message(status)))
      .catch((failure: unknown) => setMessage(error_text(failure)))
      .finally(() => setChecking(false));
  };

  const linkRow = (link: SiteLink, label: ReactNode, icon?: ReactNode) => (
    <button type="button" className="about-link" onClick={() => open(link)}>
      {icon}
      <span>{label}</span>
      <ExternalLink size={15} aria-hidden />
    </button>
  );

  return (
    <div className="about-workspace">
      <div className="about-top">
        <section className="about-card about-hero">
          <div className="about-brand">
            <div className="about-symbol">
              <img src={app_logo_path} alt="" />
            </div>
            <div>
              <h2>Velmora</h2>
              <p>by Halvertin</p>
            </div>
          </div>
          <div className="about-badges">
            <span className="green">
              {translate('Wersja')} {AppInfo.version}
            </span>
          </div>
          <h3>{translate('Lokalne przetwarzanie zdjęć dla każdego.')}</h3>
          <p>{translate('Zmieniaj rozmiar, konwertuj, optymalizuj i dodawaj znaki wodne — lokalnie na swoim urządzeniu.')}</p>
          <div className="about-hero-actions">
            <button type="button" className="primary" onClick={onStudio}>
              {translate('Otwórz Studio')}
              <ArrowRight size={16} aria-hidden />
            </button>
            <button type="button" className="secondary" disabled={checking || !is_desktop_shell()} onClick={check}>
              {translate('Sprawdź aktualizacje')}
            </button>
          </div>
          {message && (
            <p className="about-message" role="status">
              {message}
            </p>
          )}
        </section>
        <div className="about-features">
          {FEATURES.map((feature) => (
            <article className="about-card about-feature" key={feature.title}>
              <div className={`about-feature-icon ${feature.tag}`}>{feature.icon}</div>
              <h3>{translate(feature.title)}</h3>
              <p>{feature.raw ? feature.text : translate(feature.text)}</p>
            </article>
          ))}
        </div>
      </div>
      <div className="about-bottom">
        <section className="about-card">
          <h3>{translate('Informacje o aplikacji')}</h3>
          <dl>
            <dt>{translate('Wersja')}</dt>
            <dd>{AppInfo.version}</dd>
            <dt>{translate('Przetwarzanie')}</dt>
            <dd>{translate('Lokalne')}</dd>
          </dl>
          {linkRow('product', translate('Strona produktu'))}
        </section>
        <section className="about-card">
          <h3>{translate('Informacje prawne')}</h3>
          {linkRow('terms', translate('Warunki korzystania'))}
          {linkRow('privacy', translate('Polityka prywatności'))}
          <p>{translate('Zdjęcia są przetwarzane na tym urządzeniu.')}</p>
        </section>
        <section className="about-card about-maker">
          <h3>Halvertin</h3>
          <p>{translate('Aktualności, aplikacje i wskazówki.')}</p>
          {linkRow('website', 'Halvertin', <Globe size={16} aria-hidden />)}
          <p className="about-signature">
            <Heart size={15} aria-hidden />
            Velmora by Halvertin
          </p>
        </section>
      </div>
    </div>
  );
}
