// The Results view inside the shell with a scripted back end: rows and their formulas, filters,
// paging, the CSV bytes and a report edited and saved.
import { open_view } from './launch.mjs';
import { readFileSync } from 'node:fs';

const pipeline = (patch) => ({
  presetName: '',
  format: 'webp',
  output: '/photos/Velmora',
  operationOrder: ['resize', 'convert'],
  ...patch,
});

const JOBS = [
  {
    id: 7,
    createdAt: '2026-03-09T10:00:00.000Z',
    status: 'completed',
    pipeline: pipeline({ presetName: 'Web optimized' }),
    title: '=SUM(A1)',
    notes: '',
    finishedAt: '2026-03-09T10:01:15.900Z',
    total: 3,
    done: 3,
    errors: 0,
    inputSize: 10240,
    outputSize: 12288,
    saved: -2048,
    thumbnail: null,
    duration: 75.9,
  },
  {
    id: 3,
    createdAt: '2026-03-08T08:30:00.000Z',
    status: 'error',
    pipeline: pipeline({
      format: 'jpeg',
      operationOrder: ['resize', 'crop', 'watermark'],
      resize: false,
      crop: true,
      watermarkPath: '/marks/logo.png',
    }),
    title: 'say "hi"',
    notes: 'n',
    finishedAt: '',
    total: 3,
    done: 1,
    errors: 2,
    inputSize: 3_145_728,
    outputSize: 1_048_576,
    saved: 1_048_576,
    thumbnail: null,
    duration: 0,
  },
];

const PAGE = {
  items: JOBS,
  total: 26,
  presets: ['', 'Web optimized', 'jpeg'],
  stats: { processed: 4, errors: 2, saved: -1024, duration: 75.9, successRate: 66.66 },
};

const REPORT = {
  error: '',
  files: [
    {
      original: { height: 480, name: 'a.png', path: '/photos/a.png', size: 4096, width: 640 },
      result: { error: null, output: '/photos/Velmora/a_processed.webp', outputs: [], path: '/photos/a.png', size: 1024 },
      status: 'done',
    },
    {
      original: { height: 480, name: 'b.png', path: '/photos/b.png', size: 2048, width: 640 },
      result: { error: 'Nieobsługiwany format', path: '/photos/b.png', size: 0 },
      status: 'error',
    },
  ],
  finishedAt: '2026-03-09T10:01:15.900Z',
  jobId: 7,
  notes: '',
  pipeline: pipeline({ presetName: 'Web optimized' }),
  status: 'completed',
  title: 'Old title',
  workerPid: 0,
};

export function register(helpers) {
  const { test, check, equal } = helpers;
  const dashboard_calls = (page) =>
    page.evaluate(() => window.__bridge.calls.filter((c) => c.cmd === 'load_history_dashboard').map((c) => c.args));

  async function open_results(bridge = {}) {
    return open_view(helpers, 'results', '.history-table tbody tr:not(.history-empty)', {
      bridge: { load_history_dashboard: { value: PAGE }, ...bridge },
    });
  }

  test('Results: two jobs with their sizes, savings, times and status badges', async () => {
    const page = await open_results();
    const rows = page.locator('.history-table tbody tr');
    equal(await rows.count(), 2, 'rows');
    const cells = (n) => rows.nth(n).locator('td').allInnerTexts();
    const first = await cells(0);
    equal(first[1].split('\n')[0], '=SUM(A1)', 'title shown as data');
    equal(
      first.slice(2, 8).map((text) => text.trim()),
      ['Web optimized\nZmień rozmiar · Konwertuj i kompresuj', '3', '10.0 KB', '12.0 KB', '-20%-2.0 KB', '01:15'],
      'first row',
    );
    check((await rows.nth(0).locator('.history-saved').getAttribute('class')).includes('increase'), 'increase class');
    const second = await cells(1);
    equal(
      second.slice(2, 9).map((text) => text.trim()),
      ['JPEG\nKadrowanie · Znak wodny', '3', '3.0 MB', '1.0 MB', '50%1.0 MB', '—', 'Zakończono z błędami'],
      'second row',
    );
    equal(await rows.nth(1).locator('.history-status').getAttribute('class'), 'history-status with-errors', 'badge class');
    equal(await rows.nth(1).locator('td').nth(6).getAttribute('title'), 'Tylko poprawnie przetworzone pliki', 'saving tooltip');
    equal(await page.locator('.history-stats strong').allInnerTexts(), ['4', '-1.0 KB', '1.3 min', '66.7%'], 'cards');
    equal(await page.locator('.history-error-count').innerText(), 'Błędy: 2', 'error badge');
    equal(await page.locator('.history-pagination > button:not(.text-button)').allInnerTexts(), ['1', '2', '3'], 'pager');
    equal(await page.locator('.history-total').innerText(), '26 sesji', 'total');
    // The preset filter offers the non-empty labels only.
    await page.getByRole('button', { name: 'Preset', exact: true }).click();
    equal(await page.getByRole('option').allInnerTexts(), ['Wszystkie presety', 'Web optimized', 'jpeg'], 'preset options');
    equal(page.errors, [], 'page errors');
    await page.close();
  });

  test('Results: filters and the pager send their values; ticks go with a page change', async () => {
    const page = await open_results();
    await page.getByRole('button', { name: '3', exact: true }).click();
    await page.waitForFunction(() => window.__bridge.calls.filter((c) => c.cmd === 'load_history_dashboard').length === 2);
    equal((await dashboard_calls(page))[1], { search: '', days: 30, preset: '', status: '', offset: 20, limit: 10 }, 'page 3');
    await page.getByRole('checkbox', { name: 'Zaznacz sesję 7' }).click();
    await page.getByRole('button', { name: 'Status' }).click();
    await page.getByRole('option', { name: 'Błędy' }).click();
    await page.waitForFunction(() => window.__bridge.calls.filter((c) => c.cmd === 'load_history_dashboard').length === 3);
    equal((await dashboard_calls(page))[2], { search: '', days: 30, preset: '', status: 'errors', offset: 0, limit: 10 }, 'status filter');
    equal(await page.getByRole('checkbox', { name: 'Zaznacz sesję 7' }).getAttribute('aria-checked'), 'false', 'ticks emptied');
    await page.getByRole('button', { name: 'Okres' }).click();
    await page.getByRole('option', { name: 'Cała historia' }).click();
    await page.getByRole('button', { name: 'Wpisy na stronie' }).click();
    await page.getByRole('option', { name: '25 na stronie' }).click();
    await page.getByRole('searchbox', { name: 'Szukaj w historii' }).pressSequentially('a_b%', { delay: 20 });
    await page.waitForTimeout(400);
    const calls = await dashboard_calls(page);
    equal(calls.at(-1), { search: 'a_b%', days: 0, preset: '', status: 'errors', offset: 0, limit: 25 }, 'last request');
    check(calls.length <= 6, `typing sent ${calls.length - 3} requests`);
    await page.close();
  });

  test('Results: CSV export of the ticked rows, in page order, as bytes', async () => {
    const page = await open_results();
    await page.getByRole('checkbox', { name: 'Zaznacz sesję 3' }).click();
    await page.getByRole('checkbox', { name: 'Zaznacz sesję 7' }).click();
    await page.locator('.history-export summary').click();
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'CSV', exact: true }).click()]);
    equal(download.suggestedFilename(), 'velmora-history.csv', 'file name');
    const bytes = readFileSync(await download.path());
    equal([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf], 'byte order mark');
    const lines = bytes.subarray(3).toString('utf8').split('\r\n');
    equal(
      lines,
      [
        '"id","session","created_at","preset","files","input_bytes","output_bytes","saved_bytes","duration_seconds","status","errors"',
        `"7","'=SUM(A1)","2026-03-09T10:00:00.000Z","Web optimized","3","10240","12288","-2048","75.9","completed","0"`,
        '"3","say ""hi""","2026-03-08T08:30:00.000Z","jpeg","3","3145728","1048576","1048576","0","error","2"',
      ],
      'lines',
    );
    await page.close();
  });

  test('Results: JSON export keeps the tick order whichever answer comes first', async () => {
    const page = await open_results({
      load_report: {
        sequence: [
          { value: { jobId: 7, title: 'seven' }, delay: 120 },
          { value: { jobId: 3, title: 'three' }, delay: 10 },
        ],
      },
    });
    await page.getByRole('checkbox', { name: 'Zaznacz sesję 7' }).click();
    await page.getByRole('checkbox', { name: 'Zaznacz sesję 3' }).click();
    await page.locator('.history-export summary').click();
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'JSON', exact: true }).click()]);
    equal(download.suggestedFilename(), 'velmora-history.json', 'file name');
    const text = readFileSync(await download.path(), 'utf8');
    equal(
      text,
      JSON.stringify(
        [
          { jobId: 7, title: 'seven' },
          { jobId: 3, title: 'three' },
        ],
        null,
        2,
      ),
      'reports in tick order',
    );
    await page.close();
  });

  test('Results: a report is edited and saved, then read again; a too long title shows the back end text', async () => {
    const saved = { ...REPORT, title: 'New title', notes: 'Checked' };
    const page = await open_results({
      load_report: { sequence: [{ value: REPORT }, { value: saved }] },
      update_history: { sequence: [{ reject: 'Zbyt długi opis' }, { value: null }] },
    });
    await page.locator('.history-session-title').first().click();
    await page.waitForSelector('.history-detail');
    equal(await page.locator('#history-detail-title').innerText(), 'Raport #7', 'heading');
    equal(
      await page.locator('.history-detail-files li').allInnerTexts(),
      ['a.png\nGotowe · 4.0 KB → 1.0 KB\n/photos/Velmora/a_processed.webp', 'b.png\nBłąd · 2.0 KB → —\nNieobsługiwany format'],
      'files',
    );
    check(
      await page.getByRole('button', { name: 'Zapisz aktualny pipeline w szkicu' }).isDisabled(),
      'draft save enabled for a finished job',
    );
    const name = page.getByRole('textbox', { name: 'Nazwa' });
    await name.fill('ą'.repeat(400));
    await page.getByRole('button', { name: 'Zapisz zmiany' }).click();
    await page.waitForSelector('.history-detail [role=alert]');
    equal(await page.locator('.history-detail .history-error').innerText(), 'Zbyt długi opis', 'refusal');
    equal((await name.inputValue()).length, 400, 'edited text kept');
    await name.fill('New title');
    await page.getByRole('textbox', { name: 'Notatki' }).fill('Checked');
    await page.getByRole('button', { name: 'Zapisz zmiany' }).click();
    await page.waitForFunction(() => window.__bridge.calls.filter((c) => c.cmd === 'load_report').length === 2);
    const update = await page.evaluate(() => window.__bridge.calls.filter((c) => c.cmd === 'update_history').at(-1).args);
    equal(update, { id: 7, title: 'New title', notes: 'Checked', pipeline: REPORT.pipeline }, 'update arguments');
    await page.waitForFunction(() => !document.querySelector('.history-detail .history-error'));
    equal(await name.inputValue(), 'New title', 'stored title shown');
    await page.keyboard.press('Escape');
    equal(await page.locator('.history-detail').count(), 0, 'closed by Escape');
    await page.close();
  });

  test('Results: deleting from the row menu asks first and shows a refusal in the dialog', async () => {
    const page = await open_results({ delete_history: { reject: 'Nie można usunąć aktywnego zadania' } });
    await page.getByRole('button', { name: 'Akcje sesji 3' }).click();
    const items = page.getByRole('menuitem');
    equal(
      await items.allInnerTexts(),
      ['Zobacz pliki', 'Otwórz folder', 'Uruchom ponownie', 'Eksportuj raport', 'Usuń z historii'],
      'menu',
    );
    await page.keyboard.press('Escape');
    equal(await page.getByRole('menu').count(), 0, 'Escape closes the menu');
    await page.getByRole('button', { name: 'Akcje sesji 3' }).click();
    await page.getByRole('menuitem', { name: 'Usuń z historii' }).click();
    equal(await page.locator('#history-confirm-title').innerText(), 'Usunąć sesję z historii?', 'question');
    await page.locator('.history-confirm').getByRole('button', { name: 'Usuń' }).click();
    await page.waitForSelector('.history-confirm .history-error');
    equal(await page.locator('.history-confirm .history-error').innerText(), 'Nie można usunąć aktywnego zadania', 'refusal');
    const calls = await page.evaluate(() => window.__bridge.calls.filter((c) => c.cmd === 'delete_history').map((c) => c.args));
    equal(calls, [{ id: 3 }], 'delete arguments');
    await page.close();
  });

  test('Results: a new entry records the queue as a draft; a re-run loads the report and runs the job', async () => {
    const draft = { ...REPORT, jobId: 30, status: 'draft', title: 'Nowe zadanie', files: [] };
    const page = await open_results({
      create_history: { value: 30 },
      load_report: { sequence: [{ value: draft }, { value: REPORT }] },
      rerun_history: { hold: true },
    });
    await page.getByRole('button', { name: 'Nowy wpis' }).click();
    await page.waitForSelector('.history-detail');
    const created = await page.evaluate(() => window.__bridge.calls.find((c) => c.cmd === 'create_history').args);
    equal(
      [created.paths, created.title, created.notes, created.pipeline.maxWidth, created.pipeline.presetName],
      [[], 'Nowe zadanie', '', 1920, 'Web optimized'],
      'draft',
    );
    equal(await page.locator('#history-detail-title').innerText(), 'Raport #30', 'report of the new entry');
    check(!(await page.getByRole('button', { name: 'Zapisz aktualny pipeline w szkicu' }).isDisabled()), 'draft pipeline save offered');
    await page.locator('.history-detail-close').click();
    await page.getByRole('button', { name: 'Akcje sesji 7' }).click();
    await page.getByRole('menuitem', { name: 'Uruchom ponownie' }).click();
    await page.waitForFunction(() => window.__bridge.calls.some((c) => c.cmd === 'rerun_history'));
    equal(await page.evaluate(() => window.__bridge.calls.find((c) => c.cmd === 'rerun_history').args), { id: 7 }, 're-run id');
    // While the job runs the view is locked; it ends in the Results view.
    check(await page.getByRole('button', { name: 'Nowy wpis' }).isDisabled(), 'locked during the re-run');
    await page.evaluate(() => window.__bridge.settle('rerun_history', { value: null }));
    await page.waitForFunction(() => !document.querySelector('.history-top-actions button').disabled);
    equal(await page.locator('.page-heading h1').innerText(), 'Historia', 'still in Results');
    await page.close();
  });
}
