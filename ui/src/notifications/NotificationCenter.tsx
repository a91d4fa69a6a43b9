// NotificationCenter: the header's bell and the dialog with the maker's announcements, their read
// marks, filters and the marketing switch.

import { Bell, Check, Gift, Info, Lightbulb, Megaphone, Package, RefreshCw, ShieldCheck, X } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { call } from '../bridge/commands';
import { error_text, is_desktop_shell } from '../bridge/shell';
import { Modal } from '../controls/Modal';
import { Toggle } from '../controls/Toggle';
import { locale_tag, translate } from '../i18n/language_store';
import { save_preferences, usePreferences } from '../preferences/store';
import { NoticeBlock } from './NoticeMarkdown';
import { load_read_ids, store_marketing, store_read_ids, with_read } from './read_ids';
import { parse_date_time, sanitize_notifications, type Category, type Notice } from './sanitize';

export type NoticeFilter = 'all' | 'unread' | 'news' | 'tip' | 'important';

const FILTERS: readonly [NoticeFilter, string][] = [
  ['all', 'Wszystkie'],
  ['unread', 'Nieprzeczytane'],
  ['news', 'Aktualności'],
  ['tip', 'Wskazówki'],
  ['important', 'Ważne'],
];

const CATEGORY_VIEW: Record<Category, { label: string; icon: ReactNode }> = {
  news: { label: 'Aktualności', icon: <Megaphone size={16} aria-hidden /> },
  tip: { label: 'Wskazówki', icon: <Lightbulb size={16} aria-hidden /> },
  important: { label: 'Ważne', icon: <Info size={16} aria-hidden /> },
  system: { label: 'System', icon: <Info size={16} aria-hidden /> },
  update: { label: 'Aktualizacje', icon: <Package size={16} aria-hidden /> },
  promotion: { label: 'Promocje', icon: <Gift size={16} aria-hidden /> },
  security: { label: 'Bezpieczeństwo', icon: <ShieldCheck size={16} aria-hidden /> },
};

const FETCH_FAILED = 'Nie udało się pobrać powiadomień. Spróbuj ponownie.';

/** Whether an announcement is listed under a filter; promotions only under "all" and "unread". */
export function passes_filter(notice: Notice, filter: NoticeFilter, read: ReadonlySet<string>): boolean {
  switch (filter) {
    case 'all':
      return true;
    case 'unread':
      return !read.has(notice.id);
    case 'news':
      return notice.category === 'news' || notice.category === 'update';
    case 'tip':
      return notice.category === 'tip';
    default:
      return notice.category === 'important' || notice.category === 'system' || notice.category === 'security';
  }
}

const two = (n: number) => String(n).padStart(2, '0');

function local_date(text: string, withTime: boolean): string {
  const date = new Date(parse_date_time(text));
  return withTime ? date.toLocaleString(locale_tag(), { dateStyle: 'medium', timeStyle: 'short' }) : date.toLocaleDateString(locale_tag());
}

export function NotificationCenter() {
  const preferences = usePreferences();
  const [open, setOpen] = useState(false);
  const [items, setItems] = useState<Notice[]>([]);
  const [read, setRead] = useState<string[]>(load_read_ids);
  const [selected, setSelected] = useState('');
  const [filter, setFilter] = useState<NoticeFilter>('all');
  const [loading, setLoading] = useState(false);
  const [failed, setFailed] = useState(false);
  const [error, setError] = useState<{ text: string; raw: boolean } | null>(null);
  const [lastCheck, setLastCheck] = useState<number | null>(null);
  const fetching = useRef(false);
  const readRef = useRef(read);
  const bell = useRef<HTMLButtonElement>(null);

  const fetch_notifications = useCallback(async () => {
    if (fetching.current) return;
    fetching.current = true;
    setLoading(true);
    setError(null);
    try {
      if (is_desktop_shell()) {
        const page = await call('gateway_notifications', { after: null });
        setItems(sanitize_notifications(page?.items, Date.now()));
        setLastCheck(Date.now());
        setFailed(false);
      }
    } catch {
      setError({ text: FETCH_FAILED, raw: false });
      setFailed(true);
    } finally {
      setLoading(false);
      fetching.current = false;
    }
  }, []);

  useEffect(() => {
    void fetch_notifications();
  }, [fetch_notifications]);

  const mark = useCallback((ids: string[]) => {
    const next = with_read(readRef.current, ids);
    readRef.current = next;
    setRead(next);
    store_read_ids(next);
  }, []);

  const readSet = new Set(read);
  const visible = items.filter((notice) => notice.category !== 'promotion' || preferences.announcements);
  const unread = visible.filter((notice) => !readSet.has(notice.id)).length;
  const listed = visible.filter((notice) => passes_filter(notice, filter, readSet));
  const shownIndex = Math.max(
    0,
    listed.findIndex((notice) => notice.id === selected),
  );
  const shown = listed[shownIndex] ?? null;

  // The shown announcement counts as read the moment it is shown, except under "unread".
  useEffect(() => {
    if (open && filter !== 'unread' && shown && !readRef.current.includes(shown.id)) mark([shown.id]);
  }, [open, filter, shown, mark]);

  useEffect(() => {
    if (!open) return;
    const overflow = document.body.style.overflow;
    document.body.style.overflow = 'hidden';
    return () => {
      document.body.style.overflow = overflow;
    };
  }, [open]);

  const close = () => setOpen(false);

  const switch_marketing = () => {
    const next = !preferences.announcements;
    save_preferences({ announcements: next }).catch((failure: unknown) => setError({ text: error_text(failure), raw: true }));
    store_marketing(next);
  };

  const emptyHeading = loading
    ? 'Pobieranie…'
    : failed
      ? FETCH_FAILED
      : filter === 'all'
        ? 'Jesteś na bieżąco!'
        : 'Brak wiadomości w tym widoku';

  return (
    <>
      <button
        ref={bell}
        type="button"
        className="text-button notice-trigger"
        aria-label={translate('Powiadomienia')}
        onClick={() => {
          setOpen(true);
          void fetch_notifications();
        }}
      >
        <Bell size={17} aria-hidden />
        {unread > 0 && <span className="notice-dot" />}
      </button>
      {open && (
        <Modal
          className="notice-dialog"
          backdropClassName="notice-backdrop"
          labelledBy="notice-title"
          backdropCloses="press"
          initialFocus=".notice-filters button"
          opener={bell}
          onClose={close}
        >
          <header className="notice-header">
            <div>
              <h2 id="notice-title">
                {translate('Powiadomienia')}
                {unread > 0 && <span className="notice-count">{unread}</span>}
              </h2>
              <p>{translate('Aktualności, wskazówki i ważne komunikaty.')}</p>
            </div>
            <div className="notice-filters" role="group" aria-label={translate('Filtr powiadomień')}>
              {FILTERS.map(([value, label]) => (
                <button key={value} type="button" aria-pressed={filter === value} onClick={() => setFilter(value)}>
                  {translate(label)}
                </button>
              ))}
            </div>
            <button
              type="button"
              className="text-button"
              aria-label={translate('Odśwież')}
              title={translate('Odśwież')}
              disabled={loading}
              onClick={() => void fetch_notifications()}
            >
              <RefreshCw size={16} aria-hidden />
            </button>
            <button type="button" className="text-button" aria-label={translate('Zamknij')} onClick={close}>
              <X size={17} aria-hidden />
            </button>
          </header>
          {error && (
            <p className="notice-error" role="alert">
              {error.raw ? error.text : translate(error.text)}
            </p>
          )}
          <div className={listed.length === 0 ? 'notice-layout is-empty' : 'notice-layout'}>
            {listed.length > 0 && (
              <nav aria-label={translate('Wiadomości')}>
                <div className="notice-list">
                  {listed.map((notice) => (
                    <button
                      key={notice.id}
                      type="button"
                      className={notice === shown ? 'selected' : undefined}
                      aria-current={notice === shown ? 'true' : undefined}
                      onClick={() => {
                        setSelected(notice.id);
                        if (filter !== 'unread') mark([notice.id]);
                      }}
                    >
                      {CATEGORY_VIEW[notice.category].icon}
                      <span>
                        <strong>
                          {notice.title}
                          {!readSet.has(notice.id) && <span className="notice-unread-dot" />}
                        </strong>
                        <small>{notice.body.slice(0, 120)}</small>
                        <small>{local_date(notice.published_at, false)}</small>
                      </span>
                    </button>
                  ))}
                </div>
                {unread > 0 && (
                  <button type="button" className="notice-mark" onClick={() => mark(visible.map((notice) => notice.id))}>
                    {translate('Oznacz wszystkie jako przeczytane')}
                  </button>
                )}
              </nav>
            )}
            <div className="notice-detail" aria-busy={loading}>
              {shown ? (
                <article>
                  <p className="notice-meta">
                    <span className="notice-pill">{translate(CATEGORY_VIEW[shown.category].label)}</span>
                    <span>{local_date(shown.published_at, true)}</span>
                  </p>
                  <h3 className="notice-detail-title">{shown.title}</h3>
                  <p className="notice-summary">{shown.body}</p>
                  {shown.blocks.map((block, index) => (
                    <NoticeBlock key={index} block={block} />
                  ))}
                  <footer>
                    {filter === 'unread' && (
                      <button type="button" className="secondary" onClick={() => mark([shown.id])}>
                        {translate('Oznacz jako przeczytane')}
                      </button>
                    )}
                    <button
                      type="button"
                      className="secondary"
                      disabled={shownIndex === 0}
                      onClick={() => setSelected(listed[shownIndex - 1].id)}
                    >
                      {translate('Poprzednia')}
                    </button>
                    <button
                      type="button"
                      className="secondary"
                      disabled={shownIndex >= listed.length - 1}
                      onClick={() => setSelected(listed[shownIndex + 1].id)}
                    >
                      {translate('Następna')}
                    </button>
                  </footer>
                </article>
              ) : (
                <div className="notice-empty" role="status">
                  <Bell size={40} aria-hidden />
                  <h3>{translate(emptyHeading)}</h3>
                  <p>{translate('Aktualności produktu, przydatne wskazówki i ważne komunikaty pojawią się tutaj.')}</p>
                  {!loading && !failed && (
                    <p className="notice-empty-status">
                      <Check size={15} aria-hidden />
                      {translate('Brak nowych powiadomień')}
                    </p>
                  )}
                </div>
              )}
            </div>
          </div>
          <footer className="notice-bottom">
            <span>
              {loading
                ? translate('Pobieranie…')
                : lastCheck !== null
                  ? `${translate('Ostatnio sprawdzono')}: ${two(new Date(lastCheck).getHours())}:${two(new Date(lastCheck).getMinutes())}`
                  : translate('Jeszcze nie sprawdzono')}
            </span>
            <span className="notice-marketing">
              <Toggle label={translate('Powiadomienia marketingowe')} checked={preferences.announcements} onChange={switch_marketing} />
              {translate('Powiadomienia marketingowe')}: {translate(preferences.announcements ? 'Włączone' : 'Wyłączone')}
            </span>
            <span className="notice-brand">Velmora · {translate('Centrum powiadomień')}</span>
          </footer>
        </Modal>
      )}
    </>
  );
}
