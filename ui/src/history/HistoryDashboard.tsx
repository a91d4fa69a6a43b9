// HistoryDashboard: the Results view. Past jobs with filters, totals, a paged table and row actions;
// the report and confirmation dialogs and the exports sit on top of its state.

import { CircleCheck, Clock, Download, Images, Leaf, Plus, Search, Trash2 } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { download_text_file } from '../app/download';
import { call, subscribe } from '../bridge/commands';
import type { PipelineDocument } from '../bridge/pipeline';
import type { DashboardPage, JobReport } from '../bridge/records';
import { Subscriptions, error_text, is_desktop_shell } from '../bridge/shell';
import { nth, refocus_after_render } from '../controls/focus';
import { SettingSelect, type SelectOption } from '../controls/SettingSelect';
import { translate, translate_exact } from '../i18n/language_store';
import { ConfirmDialog, type Confirmation } from './ConfirmDialog';
import { history_csv } from './csv';
import { format_history_size, page_count, pager_pages, stats_duration } from './format';
import { HistoryRow, type OpenMenu } from './HistoryRow';
import { empty_page } from './records';
import { ReportDialog } from './ReportDialog';

export interface HistoryDashboardProps {
  /** The Studio queue's paths, in queue order. */
  paths: readonly string[];
  /** The Studio's current draft document. */
  pipeline: PipelineDocument;
  busy: boolean;
  onLoad: (pipeline: Record<string, unknown>) => void;
  onRerun: (report: JobReport) => Promise<void>;
}

const PERIODS: readonly SelectOption[] = [
  ['30', 'Ostatnie 30 dni'],
  ['7', 'Ostatnie 7 dni'],
  ['1', 'Ostatnie 24 godziny'],
  ['0', 'Cała historia'],
];

const STATUSES: readonly SelectOption[] = [
  ['', 'Wszystkie statusy'],
  ['completed', 'Zakończono'],
  ['errors', 'Błędy'],
  ['error', 'Błąd'],
  ['running', 'W toku'],
  ['draft', 'Szkic'],
  ['cancelled', 'Anulowano'],
  ['interrupted', 'Przerwano'],
];

const PAGE_SIZES: readonly SelectOption[] = [
  ['10', '10 na stronie'],
  ['25', '25 na stronie'],
  ['50', '50 na stronie'],
];

const COLUMNS = ['Sesja', 'Preset / Operacje', 'Pliki', 'Rozmiar wejściowy', 'Rozmiar wynikowy', 'Oszczędność', 'Czas', 'Status', 'Akcje'];

export function HistoryDashboard({ paths, pipeline, busy, onLoad, onRerun }: HistoryDashboardProps) {
  const desktop = is_desktop_shell();
  const [page, setPage] = useState<DashboardPage>(empty_page);
  const [search, setSearch] = useState('');
  const [period, setPeriod] = useState('30');
  const [preset, setPreset] = useState('');
  const [status, setStatus] = useState('');
  const [pageIndex, setPageIndex] = useState(0);
  const [pageSize, setPageSize] = useState(10);
  const [selection, setSelection] = useState<number[]>([]);
  const [refresh, setRefresh] = useState(0);
  const [loading, setLoading] = useState(true);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState('');
  const [menu, setMenu] = useState<OpenMenu | null>(null);
  const [report, setReport] = useState<JobReport | null>(null);
  const [title, setTitle] = useState('');
  const [notes, setNotes] = useState('');
  const [confirmation, setConfirmation] = useState<Confirmation>(null);

  // The focus while the view is locked: most of its buttons are disabled while a page loads or an
  // action works, and a deleted row takes its buttons with it. When the view settles, a lost focus
  // goes to the places the last action named, else back to the control that had it.
  const workspace = useRef<HTMLDivElement>(null);
  const lastFocused = useRef<Element | null>(null);
  // Where a lost focus goes once the page shown is no longer `after` (the list was read again).
  const pendingFocus = useRef<{ after: DashboardPage | null; candidates: (() => Element | null | undefined)[] }>({
    after: null,
    candidates: [],
  });
  // The actions button of the row whose menu is open: the dialogs opened from the menu return there.
  const menuButton = useRef<HTMLElement | null>(null);
  const [dialogOpener, setDialogOpener] = useState<typeof menuButton | undefined>(undefined);
  const from_menu = (id: number) => setDialogOpener(menu?.id === id ? menuButton : undefined);
  const rowButton = (index: number) => () => nth('.history-row-actions > button', index, workspace.current);
  const activePage = () => workspace.current?.querySelector('.history-pagination button.active');

  const locked = busy || working || loading;
  useLayoutEffect(() => {
    if (locked || pendingFocus.current.after === page) return;
    const named = pendingFocus.current.candidates;
    pendingFocus.current = { after: null, candidates: [] };
    // Only a focus that was in the view is looked after. The pager's arrow at its end is disabled:
    // its current page takes the focus then.
    if (named.length > 0 || lastFocused.current !== null) refocus_after_render(...named, lastFocused.current, activePage);
  }, [locked, page]);
  const pages = page_count(page.total, pageSize);
  const rows = page.items;
  const allTicked = rows.length > 0 && rows.every((row) => selection.includes(row.id));

  // One request 180 ms after the last change; an older request's answer is dropped.
  useEffect(() => {
    setLoading(true);
    let live = true;
    const timer = window.setTimeout(() => {
      if (!is_desktop_shell()) {
        setPage(empty_page());
        setLoading(false);
        return;
      }
      call('load_history_dashboard', {
        search,
        days: Number(period),
        preset,
        status,
        offset: pageIndex * pageSize,
        limit: pageSize,
      }).then(
        (result) => {
          if (!live) return;
          setPage(result);
          const last = Math.ceil(result.total / pageSize);
          if (pageIndex > 0 && pageIndex >= last) setPageIndex(Math.max(0, last - 1));
          setLoading(false);
        },
        (failure: unknown) => {
          if (!live) return;
          setError(error_text(failure));
          setLoading(false);
        },
      );
    }, 180);
    return () => {
      window.clearTimeout(timer);
      live = false;
    };
  }, [search, period, preset, status, pageIndex, pageSize, refresh]);

  // A new filter or page forgets the ticks and the open menu; a refresh keeps them.
  useEffect(() => {
    setSelection([]);
    setMenu(null);
  }, [search, period, preset, status, pageIndex, pageSize]);

  useEffect(() => {
    if (!is_desktop_shell()) return;
    const subs = new Subscriptions();
    subs.add(subscribe('history-changed', () => setRefresh((n) => n + 1)));
    return () => subs.close();
  }, []);

  useEffect(() => {
    if (menu === null) return;
    const key = (event: KeyboardEvent) => {
      if (event.key === 'Escape') setMenu(null);
    };
    const press = (event: PointerEvent) => {
      if (!(event.target instanceof Element) || !event.target.closest('.history-row-actions')) setMenu(null);
    };
    document.addEventListener('keydown', key);
    document.addEventListener('pointerdown', press, true);
    return () => {
      document.removeEventListener('keydown', key);
      document.removeEventListener('pointerdown', press, true);
    };
  }, [menu]);

  const run_history_action = useCallback(async (action: () => Promise<unknown>) => {
    setWorking(true);
    setError('');
    try {
      await action();
      setRefresh((n) => n + 1);
    } catch (failure) {
      setError(error_text(failure));
    } finally {
      setWorking(false);
      setMenu(null);
    }
  }, []);

  const open_job_report = async (id: number) => {
    const loaded = await call('load_report', { id });
    setReport(loaded);
    setTitle(loaded.title);
    setNotes(loaded.notes);
  };

  const export_history = async (kind: 'json' | 'csv', single?: number) => {
    const ids = single !== undefined ? [single] : selection.length > 0 ? selection : rows.map((row) => row.id);
    if (kind === 'csv') {
      download_text_file(history_csv(rows, ids), 'velmora-history.csv', 'text/csv;charset=utf-8');
      return;
    }
    const reports = await Promise.all(ids.map((id) => call('load_report', { id })));
    download_text_file(JSON.stringify(reports, null, 2), 'velmora-history.json', 'application/json');
  };

  const new_entry = () =>
    run_history_action(async () => {
      const id = await call('create_history', { paths: [...paths], pipeline, title: translate('Nowe zadanie'), notes: '' });
      await open_job_report(id);
    });

  const change_filter = (apply: () => void) => {
    setPageIndex(0);
    apply();
  };

  const presetOptions: SelectOption[] = [
    ['', 'Wszystkie presety'],
    ...page.presets.filter((name) => name !== '').map((name): SelectOption => [name, translate_exact(name), true]),
  ];
  const duration = stats_duration(page.stats.duration);
  const clearDisabled = locked || page.total === 0;
  const clear_button = (
    <button
      type="button"
      className="secondary history-danger"
      disabled={clearDisabled}
      onClick={() => {
        setDialogOpener(undefined);
        setConfirmation('all');
      }}
    >
      <Trash2 size={15} aria-hidden />
      {translate('Wyczyść historię')}
    </button>
  );

  return (
    <div className="history-workspace" ref={workspace} onFocus={(event) => (lastFocused.current = event.target)}>
      <div className="history-top-actions">
        <button type="button" className="secondary" disabled={locked || !desktop} onClick={() => void new_entry()}>
          <Plus size={15} aria-hidden />
          {translate('Nowy wpis')}
        </button>
        <details className="history-export">
          <summary>
            <Download size={15} aria-hidden />
            {translate('Eksportuj raport')}
          </summary>
          <div>
            {(['csv', 'json'] as const).map((kind) => (
              <button
                key={kind}
                type="button"
                disabled={locked || rows.length === 0}
                onClick={() => void run_history_action(() => export_history(kind))}
              >
                {kind.toUpperCase()}
              </button>
            ))}
            <small>{translate('Zaznaczone sesje lub bieżąca strona')}</small>
          </div>
        </details>
        {clear_button}
      </div>

      <div className="history-stats">
        <article>
          <Images size={20} aria-hidden />
          <strong>{String(Math.round(page.stats.processed))}</strong>
          <span>{translate('Przetworzone zdjęcia')}</span>
        </article>
        <article>
          <Leaf size={20} aria-hidden />
          <strong>{format_history_size(page.stats.saved)}</strong>
          <span>{translate('Zaoszczędzone miejsce')}</span>
        </article>
        <article>
          <Clock size={20} aria-hidden />
          <strong>{translate(duration.text, duration.value)}</strong>
          <span>{translate('Czas przetwarzania')}</span>
        </article>
        <article>
          <CircleCheck size={20} aria-hidden />
          <strong>{page.stats.successRate === null ? '—' : `${page.stats.successRate.toFixed(1)}%`}</strong>
          <span>{translate('Skuteczność')}</span>
          {page.stats.errors > 0 && <em className="history-error-count">{translate('Błędy: {0}', page.stats.errors)}</em>}
        </article>
      </div>

      <div className="history-filters">
        <label className="history-search">
          <Search size={15} aria-hidden />
          <input
            type="search"
            aria-label={translate('Szukaj w historii')}
            placeholder={translate('Szukaj w historii…')}
            value={search}
            onChange={(event) => {
              const next = event.target.value;
              change_filter(() => setSearch(next));
            }}
          />
        </label>
        <SettingSelect label={translate('Okres')} value={period} options={PERIODS} onChange={(v) => change_filter(() => setPeriod(v))} />
        <SettingSelect
          label={translate('Preset')}
          value={preset}
          options={presetOptions}
          onChange={(v) => change_filter(() => setPreset(v))}
        />
        <SettingSelect label={translate('Status')} value={status} options={STATUSES} onChange={(v) => change_filter(() => setStatus(v))} />
      </div>

      {error && (
        <p className="history-error" role="alert">
          {error}
        </p>
      )}

      <div className="history-table-scroll">
        <table className="history-table">
          <thead>
            <tr>
              <th>
                <button
                  type="button"
                  className={allTicked ? 'history-checkbox checked' : 'history-checkbox'}
                  role="checkbox"
                  aria-checked={allTicked}
                  aria-label={translate('Zaznacz sesje na stronie')}
                  onClick={() => setSelection(allTicked ? [] : rows.map((row) => row.id))}
                >
                  {allTicked ? '✓' : ''}
                </button>
              </th>
              {COLUMNS.map((column) => (
                <th key={column}>{translate(column)}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows.length === 0 ? (
              <tr className="history-empty">
                <td colSpan={COLUMNS.length + 1}>
                  <Images size={26} aria-hidden />
                  <strong>{translate(loading ? 'Wczytywanie…' : 'Brak sesji w historii')}</strong>
                  <span>
                    {translate(
                      desktop ? 'Zadania i wyniki są zapisywane automatycznie.' : 'Historia jest dostępna w aplikacji desktopowej.',
                    )}
                  </span>
                </td>
              </tr>
            ) : (
              rows.map((row) => (
                <HistoryRow
                  key={row.id}
                  row={row}
                  ticked={selection.includes(row.id)}
                  locked={locked}
                  menu={menu}
                  onTick={() =>
                    setSelection((current) => (current.includes(row.id) ? current.filter((id) => id !== row.id) : [...current, row.id]))
                  }
                  onMenu={(next, button) => {
                    if (button) menuButton.current = button;
                    setMenu(next);
                  }}
                  onOpen={() => {
                    from_menu(row.id);
                    void run_history_action(() => open_job_report(row.id));
                  }}
                  onOpenFolder={(path) => void run_history_action(() => call('open_local_folder', { path, kind: null }))}
                  onRerun={() =>
                    void run_history_action(async () => {
                      const loaded = await call('load_report', { id: row.id });
                      await onRerun(loaded);
                    })
                  }
                  onExport={() => void run_history_action(() => export_history('json', row.id))}
                  onDelete={() => {
                    from_menu(row.id);
                    setMenu(null);
                    setConfirmation(row.id);
                  }}
                />
              ))
            )}
          </tbody>
        </table>
      </div>

      {/* While a page loads the pager takes no press but keeps its focus: a disabled button would
          hand the focus to the page's body. */}
      <div className="history-pagination">
        <button
          type="button"
          className="text-button"
          aria-label={translate('Poprzednia strona')}
          disabled={pageIndex === 0}
          aria-disabled={locked || undefined}
          onClick={() => !locked && setPageIndex(pageIndex - 1)}
        >
          ‹
        </button>
        {pager_pages(pageIndex, pages).map((number) => (
          <button
            key={number}
            type="button"
            className={number === pageIndex ? 'active' : undefined}
            aria-disabled={locked || undefined}
            onClick={() => !locked && setPageIndex(number)}
          >
            {number + 1}
          </button>
        ))}
        <button
          type="button"
          className="text-button"
          aria-label={translate('Następna strona')}
          disabled={pageIndex + 1 >= pages}
          aria-disabled={locked || undefined}
          onClick={() => !locked && setPageIndex(pageIndex + 1)}
        >
          ›
        </button>
        <span className="history-total">
          {page.total} {translate('sesji')}
        </span>
        <SettingSelect
          label={translate('Wpisy na stronie')}
          value={String(pageSize)}
          options={PAGE_SIZES}
          onChange={(v) => change_filter(() => setPageSize(Number(v)))}
        />
      </div>

      <p className="history-bottom-note">
        <Leaf size={15} aria-hidden />
        <span>{translate('Wyczyszczenie historii nie usuwa zdjęć ani plików wynikowych.')}</span>
        {clear_button}
      </p>

      {report && (
        <ReportDialog
          report={report}
          title={title}
          notes={notes}
          error={error}
          busy={busy}
          working={working}
          onTitle={setTitle}
          onNotes={setNotes}
          onClose={() => setReport(null)}
          onSave={(document) =>
            void run_history_action(async () => {
              await call('update_history', { id: report.jobId, title, notes, pipeline: document });
              await open_job_report(report.jobId);
            })
          }
          draftPipeline={pipeline}
          onLoad={() => onLoad(report.pipeline)}
          onRerun={() => void run_history_action(() => onRerun(report))}
          onExport={() => void run_history_action(() => export_history('json', report.jobId))}
          opener={dialogOpener}
        />
      )}
      {confirmation !== null && (
        <ConfirmDialog
          confirmation={confirmation}
          error={error}
          busy={busy}
          working={working}
          onCancel={() => setConfirmation(null)}
          opener={dialogOpener}
          onConfirm={() =>
            void run_history_action(async () => {
              if (confirmation === 'all') await call('clear_processing_history', {});
              else await call('delete_history', { id: confirmation });
              // The row is gone: the focus goes to the row that takes its place, else the one before,
              // else to the page's tick box; an emptied history leaves "Nowy wpis" and the search.
              const at = rows.findIndex((row) => row.id === confirmation);
              pendingFocus.current = {
                after: page,
                candidates:
                  confirmation === 'all'
                    ? [
                        () => workspace.current?.querySelector('.history-top-actions button'),
                        () => workspace.current?.querySelector('input'),
                      ]
                    : [rowButton(at), rowButton(at - 1), () => workspace.current?.querySelector('thead .history-checkbox')],
              };
              setConfirmation(null);
              setReport(null);
            })
          }
        />
      )}
    </div>
  );
}
