// The Studio inside the shell with a scripted back end: a run with a name conflict and its retry,
// pause and cancel, the comparison and the estimates following the settings, large queues, the
// operation dialog; and the preset file in the library.
import { import_queue, open_in } from './launch.mjs';

const PIXEL = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const CONFLICT = 'Filename conflict: choose overwrite, skip or suffix before retrying';

const image = (name, size = 102_400) => ({ path: `/photos/${name}`, name, format: 'Png', size, width: 1600, height: 1200 });
const THREE = [image('a.png'), image('b.png'), image('c.png')];

export function register(helpers) {
  const { test, check, equal, heading, visible_texts, TABLE, COLUMN } = helpers;
  /** A page in the shell whose "Dodaj zdjęcia" imports `images`; the other answers come from `script`. */
  async function studio_with(images, script = {}, storage = {}) {
    const page = await open_in(helpers, {
      storage,
      bridge: {
        'plugin:dialog|open': { value: ['/photos'] },
        import_images: { value: { images, leftOut: [] } },
        inspect_image: { value: { preview: PIXEL, format: 'Png', width: 1600, height: 1200, color: 'Rgb8', metadata: [] } },
        ...script,
      },
    });
    await import_queue(page);
    return page;
  }

  const calls = (page, cmd) => page.evaluate((c) => window.__bridge.calls.filter((call) => call.cmd === c).map((call) => call.args), cmd);
  const statuses = (page) => page.locator('.file-row .status').allTextContents();
  const table_layout = async (page) => {
    await page.getByRole('button', { name: 'Opcje kolejki' }).click();
    await page.getByRole('button', { name: 'Widok tabeli' }).click();
  };

  test('Studio: a three-file run with a name conflict on the third asks, then retries with suffix and counterOffset 2', async () => {
    const announced = { format: 'webp', quality: 82, overwrite: false, runtime: { counterOffset: 0, collision: 'ask', cpuLimit: 75 } };
    const paths = THREE.map((i) => i.path);
    const page = await studio_with(THREE, {
      process_images: {
        sequence: [
          {
            delay: 30,
            events: [
              ['job-started', { pipeline: announced, paths }],
              ...paths.map((path) => ['image-result', { path, size: 0, outputs: [] }]),
              ['image-result', { path: paths[0], output: '/photos/Velmora/a_processed.webp', size: 900, outputs: [] }],
              ['image-result', { path: paths[1], output: '/photos/Velmora/b_processed.webp', size: 800, outputs: [] }],
              ['image-result', { path: paths[2], size: 0, error: CONFLICT, outputs: [] }],
            ],
            reject: '1 image operations failed; details are in processing history',
          },
          {
            delay: 30,
            events: [
              ['job-started', { pipeline: { ...announced, runtime: { counterOffset: 2, collision: 'suffix' } }, paths: [paths[2]] }],
              ['image-result', { path: paths[2], size: 0, outputs: [] }],
              ['image-result', { path: paths[2], output: '/photos/Velmora/c_processed_1.webp', size: 700, outputs: [] }],
            ],
            value: null,
          },
        ],
      },
    });
    await table_layout(page);
    await page.locator('.action-process').click();
    await page.waitForSelector('.conflict-dialog');
    await page.waitForFunction(() => !document.querySelector('.conflict-dialog button:disabled'));
    equal(await page.locator('#conflict-title').textContent(), 'Konflikt nazw', 'dialog title');
    equal(await page.locator('.conflict-file').textContent(), 'c.png', 'file name');
    equal(await heading(page), 'Processing Studio', 'the view stays in the Studio');
    equal(
      await page.locator('.error[role=alert] span').textContent(),
      '1 image operations failed; details are in processing history',
      'banner',
    );
    equal(await statuses(page), ['Gotowe', 'Gotowe', 'Błąd'], 'statuses after the run');
    equal(await page.locator('.file-row .status').nth(2).getAttribute('title'), CONFLICT, 'error tooltip');

    await page.getByRole('button', { name: 'Dodaj sufiks' }).click();
    await page.waitForSelector('.conflict-dialog', { state: 'detached' });
    const runs = await calls(page, 'process_images');
    equal(runs.length, 2, 'two process_images calls');
    equal(runs[0].paths, paths, 'the run sends the three paths');
    check(!('runtime' in runs[0].pipeline), 'the run document has no runtime');
    equal(runs[1].paths, [paths[2]], 'the retry sends the third path only');
    equal(runs[1].pipeline.runtime, { counterOffset: 2, collision: 'suffix', cpuLimit: 75 }, 'retry runtime');
    equal([runs[1].pipeline.overwrite, runs[1].pipeline.format], [false, 'webp'], 'retry document is the announced one');
    await page.waitForFunction(() => document.querySelectorAll('.file-row .status')[2]?.textContent === 'Gotowe');
    equal(await page.locator('.error[role=alert]').count(), 0, 'banner emptied by the successful retry');
    equal(page.errors, [], 'page errors');
    await page.close();
  });

  test('Studio: Escape on the conflict prompt skips the file, which becomes "Anulowano"', async () => {
    const paths = THREE.map((i) => i.path);
    const page = await studio_with(THREE, {
      process_images: {
        events: [
          ['job-started', { pipeline: { format: 'webp' }, paths }],
          ['image-result', { path: paths[1], size: 0, error: CONFLICT, outputs: [] }],
        ],
        reject: '1 image operations failed; details are in processing history',
      },
    });
    await table_layout(page);
    await page.locator('.action-process').click();
    await page.waitForSelector('.conflict-dialog');
    await page.waitForFunction(() => !document.querySelector('.conflict-dialog button:disabled'));
    await page.keyboard.press('Escape');
    await page.waitForSelector('.conflict-dialog', { state: 'detached' });
    equal(await statuses(page), ['Anulowano', 'Anulowano', 'Anulowano'], 'statuses');
    equal((await calls(page, 'process_images')).length, 1, 'nothing sent for a skip');
    await page.close();
  });

  test('Studio: pause, resume and cancel go to control_job; unfinished files end "Anulowano" and the view shows the history', async () => {
    const paths = THREE.map((i) => i.path);
    // The history shown at the end answers with an empty page (its load runs 180 ms after it is shown).
    const history = { items: [], total: 0, presets: [], stats: { processed: 0, errors: 0, saved: 0, duration: 0, successRate: null } };
    const page = await studio_with(THREE, { process_images: { hold: true }, load_history_dashboard: { value: history } });
    await table_layout(page);
    await page.locator('.action-process').click();
    await page.evaluate(
      ([all, done]) => {
        window.__bridge.emit('job-started', { pipeline: { format: 'webp' }, paths: all });
        window.__bridge.emit('image-result', { path: all[0], size: 0, outputs: [] });
        window.__bridge.emit('image-result', { path: all[0], output: done, size: 500, outputs: [] });
        window.__bridge.emit('image-result', { path: all[1], size: 0, outputs: [] });
      },
      [paths, '/photos/Velmora/a.webp'],
    );
    const bar = page.locator('.action-summary');
    await page.waitForFunction(() => document.querySelector('.action-summary strong')?.textContent === 'Przetwarzanie · 1/3');
    const counts = await bar.locator('small').textContent();
    check(/^W toku: 1 · oczekuje: 1 · błędy: 0 · ETA: \d+ s$/.test(counts), `counts and an ETA in seconds: ${counts}`);
    equal(await page.getByRole('progressbar').getAttribute('aria-valuenow'), '1', 'progress');
    equal(await page.locator('.action-process').textContent(), 'Przetwarzanie…', 'process button while busy');
    check(await page.locator('.action-process').isDisabled(), 'process button disabled while busy');

    await page.getByRole('button', { name: 'Wstrzymaj' }).click();
    await page.waitForSelector('text=Wstrzymano · 1/3');
    check((await bar.locator('small').textContent()).endsWith('ETA: —'), 'no ETA while paused');
    await page.getByRole('button', { name: 'Wznów' }).click();
    await page.waitForSelector('text=Przetwarzanie · 1/3');
    await page.getByRole('button', { name: 'Anuluj', exact: true }).click();
    await page.waitForFunction(() => window.__bridge.calls.filter((c) => c.cmd === 'control_job').length === 3);
    equal(
      (await calls(page, 'control_job')).map((a) => a.action),
      ['pause', 'resume', 'cancel'],
      'control actions',
    );
    await page.evaluate(() => window.__bridge.settle('process_images', { value: null }));
    await page.waitForFunction(() => document.querySelector('.page-heading h1')?.textContent === 'Historia');
    await page.locator('.sidebar-entry').nth(0).click();
    equal(await statuses(page), ['Gotowe', 'Anulowano', 'Anulowano'], 'statuses after the cancel');
    await page.close();
  });

  test('Studio: the comparison follows the settings; five quick quality changes send one request', async () => {
    const result = { before: PIXEL, after: PIXEL, outputSize: 153_600, format: 'jpeg', width: 1600, height: 1200 };
    const page = await studio_with([image('a.png')], { compare_image: { value: result, delay: 20 } });
    await page.getByRole('button', { name: 'Opcje kolejki' }).click();
    await page.getByRole('button', { name: 'Przed / Po' }).click();
    await page.waitForSelector('.comparison');
    let compared = await calls(page, 'compare_image');
    equal(compared.length, 1, 'one comparison');
    equal(
      [
        compared[0].path,
        compared[0].pipeline.format,
        compared[0].pipeline.maxWidth,
        compared[0].pipeline.output,
        compared[0].pipeline.workers,
      ],
      ['/photos/a.png', 'webp', 1920, '', 1],
      'document',
    );
    equal(await page.locator('.compare-stats dd').allTextContents(), ['0.10 MB', '0.15 MB', '-50%'], 'figures');
    check((await page.locator('.compare-stats > div').nth(2).getAttribute('class')) === 'increase', 'increase marked');
    equal(await page.locator('.compare-footnote').textContent(), 'Wynik: 1600 × 1200 px · podgląd do 1400 px', 'footnote');

    // Divider keys.
    const slider = page.getByRole('slider', { name: 'Porównanie przed i po' });
    await slider.focus();
    await page.keyboard.press('End');
    await page.keyboard.press('ArrowLeft');
    equal(await slider.getAttribute('aria-valuenow'), '98', 'divider after End, ArrowLeft');

    await page.locator('.operation-convert .format-options button', { hasText: 'JPEG' }).click();
    await page.waitForFunction(() => window.__bridge.calls.filter((c) => c.cmd === 'compare_image').length === 2);
    const quality = page.locator('.operation-convert .quality-slider');
    await quality.focus();
    for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowLeft');
    await page.waitForFunction(() => window.__bridge.calls.filter((c) => c.cmd === 'compare_image').length === 3);
    await page.waitForTimeout(600);
    compared = await calls(page, 'compare_image');
    equal(compared.length, 3, 'one request for the burst');
    equal(
      [compared[1].pipeline.format, compared[2].pipeline.format, compared[2].pipeline.quality],
      ['jpeg', 'jpeg', 77],
      'followed the settings',
    );
    await page.waitForSelector('.comparison');
    equal(await slider.getAttribute('aria-valuenow'), '98', 'divider kept across results');
    await page.close();
  });

  test('Studio: estimates per row: saving and size, an analysis failure, and a new round after a change', async () => {
    const images = [image('a.png'), image('b.png')];
    const page = await studio_with(images, {
      estimate_image: { sequence: [{ value: 153_600 }, { reject: 'Nieprawidłowe parametry' }] },
    });
    await table_layout(page);
    await page.waitForFunction(() => document.querySelectorAll('.estimate-file')[1]?.textContent === 'Błąd analizy');
    const lines = page.locator('.estimate-file');
    equal(await lines.allTextContents(), ['-50% · → 150.0 KB', 'Błąd analizy'], 'lines');
    equal(await lines.nth(0).getAttribute('class'), 'estimate-file increase', 'increase class');
    equal(await lines.nth(1).getAttribute('title'), 'Nieprawidłowe parametry', 'failure tooltip');
    const estimates = await calls(page, 'estimate_image');
    equal(
      estimates.map((e) => e.path),
      ['/photos/a.png', '/photos/b.png'],
      'one request per file, in queue order',
    );
    equal(
      [estimates[0].pipeline.maxWidth, estimates[0].pipeline.output, estimates[0].pipeline.workers],
      [1920, '', 1],
      'estimate document',
    );

    // A change of the configuration estimates the whole queue again, with the new document.
    await page.locator('.operation-convert .format-options button', { hasText: 'PNG' }).click();
    await page.waitForFunction(() => window.__bridge.calls.filter((c) => c.cmd === 'estimate_image').length === 4);
    equal(
      (await calls(page, 'estimate_image')).slice(2).map((e) => [e.path, e.pipeline.format]),
      [
        ['/photos/a.png', 'png'],
        ['/photos/b.png', 'png'],
      ],
      'second round',
    );
    await page.close();
  });

  test('Studio: 600 queued images list 500 with the note, drawing only the rows in view; thumbnails only for those, estimates only for those of the table', async () => {
    const images = Array.from({ length: 600 }, (_, i) => image(`${i < 20 ? 'sea' : 'img'}-${String(i).padStart(3, '0')}.png`));
    const page = await studio_with(images, { estimate_image: { hold: true } });
    const drawn = () => page.locator('.file-row').evaluateAll((rows) => rows.map((row) => Number(row.getAttribute('aria-posinset'))));
    const first = await drawn();
    check(first.length > 0 && first.length < 80, `rows drawn: ${first.length}`);
    equal(first[0], 1, 'the first row drawn first');
    equal(await page.locator('.file-row').first().getAttribute('aria-setsize'), '500', 'rows listed');
    check((await page.locator('.queue-note').textContent()).startsWith('Wyświetlono pierwszych 500 plików.'), 'note');
    equal(await page.locator('.action-process').textContent(), 'Przetwórz 600 zdjęć', 'the whole queue is selected');
    await page.waitForTimeout(300);
    // A file is asked for twice only at a larger size: the focused one's tile after the action bar's button.
    const sized = (await calls(page, 'inspect_image')).map((args) => `${args.path} ${args.maxEdge}`);
    const inspected = (await calls(page, 'inspect_image')).map((args) => args.path);
    check(inspected.length > 0 && inspected.length <= first.length + 1, `thumbnails asked for: ${inspected.length}`);
    equal(new Set(sized).size, sized.length, 'no thumbnail asked for twice');
    // The grid the queue opens as draws no estimate and asks for none.
    await page.waitForTimeout(900);
    equal((await calls(page, 'estimate_image')).length, 0, 'no estimate asked for in the grid');
    // The table draws them: two files at a time, all of them rows in view.
    await table_layout(page);
    await page.waitForFunction(() => window.__bridge.calls.some((c) => c.cmd === 'estimate_image'));
    await page.waitForTimeout(200);
    const estimated = (await calls(page, 'estimate_image')).map((args) => args.path);
    const inTable = await drawn();
    equal(estimated.length, Math.min(2, inTable.length), 'estimates at a time');
    const shown = new Set(inTable.map((n) => images[n - 1].path));
    check(
      estimated.every((path) => shown.has(path)),
      'estimates only for rows in view',
    );

    // Scrolled to the end, the last listed rows are drawn and the first ones are gone.
    await page.locator('.studio-files').evaluate((files) => (files.scrollTop = files.scrollHeight));
    await page.waitForFunction(() => document.querySelector('.file-row[aria-posinset="500"]') !== null);
    const last = await drawn();
    check(last.length < 80 && !last.includes(1), `rows drawn at the end: ${last[0]}…${last[last.length - 1]}`);
    await page.waitForTimeout(300);
    const later = (await calls(page, 'inspect_image')).map((args) => args.path);
    const laterSized = (await calls(page, 'inspect_image')).map((args) => `${args.path} ${args.maxEdge}`);
    equal(new Set(laterSized).size, laterSized.length, 'no thumbnail asked for twice after scrolling');
    check(later.includes(images[499].path) && !later.includes(images[500].path), 'the 500th thumbnail, not the 501st');

    // The queue's tools are open since the switch to the table; back to the grid, where the 20 fit.
    await page.getByRole('button', { name: 'Widok siatki' }).click();
    await page.getByPlaceholder('Szukaj pliku…').fill('SEA');
    equal(await page.locator('.file-row').count(), 20, 'filtered rows');
    equal(await page.locator('.queue-note').count(), 0, 'no note');
    await page.getByRole('checkbox', { name: 'Zaznacz pliki w bieżącym filtrze' }).click();
    equal(await page.locator('.action-process').textContent(), 'Przetwórz 580 zdjęć', 'the filtered 20 unselected');
    await page.close();
  });

  test('Studio: Tab walks a long queue past the rows first drawn; the focused row stays drawn when the list scrolls away', async () => {
    const images = Array.from({ length: 600 }, (_, i) => image(`img-${String(i).padStart(3, '0')}.png`));
    const page = await studio_with(images, { estimate_image: { hold: true } });
    await table_layout(page);
    const focusedRow = () => page.evaluate(() => Number(document.activeElement?.closest('.file-row')?.getAttribute('aria-posinset') ?? 0));
    await page.locator('.file-row .queue-check').first().focus();
    const drawnAtFirst = await page.locator('.file-row').count();
    // Each row has three tab stops: its box, its thumbnail and its name.
    for (let i = 0; i < 3 * (drawnAtFirst + 10); i++) await page.keyboard.press('Tab');
    const reached = await focusedRow();
    equal(reached, drawnAtFirst + 11, 'the row Tab reached');
    await page.locator('.studio-files').evaluate((files) => (files.scrollTop = files.scrollHeight));
    await page.waitForFunction(() => document.querySelector('.file-row[aria-posinset="500"]') !== null);
    equal(await focusedRow(), reached, 'the focused row is still drawn');
    await page.keyboard.press('Shift+Tab');
    equal(await focusedRow(), reached - 1, 'Shift+Tab goes back to the row before');
    await page.close();
  });

  test('Studio: the operation dialog shows the sample picture, a 16:9 crop of it, and saves the change; a card is dragged into place', async () => {
    const page = await open_in(helpers);
    await page.getByRole('button', { name: 'Dodaj operację' }).click();
    await page.waitForSelector('.operation-picker');
    equal(await page.locator('#picker-title').textContent(), 'Dodaj operację do pipeline’u', 'title');
    equal(await page.evaluate(() => document.activeElement?.className), 'picker-search', 'search focused');
    equal(await page.locator('.picker-tile.selected strong').textContent(), 'Obrót', 'first operation not in the pipeline');
    equal(await page.locator('.picker-categories small').allTextContents(), ['8', '3', '1', '2', '2'], 'category counts');
    equal(await page.locator('.live-preview-heading strong').textContent(), 'Podgląd demonstracyjny', 'sample caption');
    await page.locator('.picker-tile', { hasText: 'Kadrowanie' }).click();
    await page.locator('.picker-fields button', { hasText: '16:9' }).click();
    equal(await page.locator('.live-demo-caption').first().textContent(), '1536 × 864 px', 'crop caption');
    await page.locator('.picker-tile', { hasText: 'Znacznik AI' }).click();
    const mark = page.getByRole('slider', { name: 'Pozycja znaku' });
    equal(await mark.getAttribute('aria-valuetext'), '100%, 100%', 'badge at the bottom right');
    await mark.focus();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowUp');
    equal(await mark.getAttribute('aria-valuetext'), '100%, 99%', 'arrow keys stay within the range');
    await page.locator('.picker-tile', { hasText: 'Kadrowanie' }).click();
    await page.getByRole('button', { name: 'Zapisz zmiany' }).click();
    await page.waitForSelector('.operation-picker', { state: 'detached' });
    await page.waitForFunction(() => Math.abs(JSON.parse(localStorage.getItem('velmora.settings')).extra.cropRatio - 16 / 9) < 1e-9);
    equal(await page.evaluate(() => JSON.parse(localStorage.getItem('velmora.settings')).crop), true, 'crop switched on');

    // Dragging the first card by its handle onto the last one moves it there.
    const handle = await page.locator('.operation-resize .operation-drag-handle').boundingBox();
    const target = await page.locator('.operation-convert').boundingBox();
    await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
    await page.mouse.down();
    await page.mouse.move(target.x + 40, target.y + 20, { steps: 5 });
    check((await page.locator('.operation-convert').getAttribute('data-drop-target')) !== null, 'drop target marked');
    await page.mouse.up();
    const order = () => page.locator('.operation-list > li').evaluateAll((cards) => cards.map((card) => card.dataset.operationKey));
    equal(await order(), ['crop', 'convert', 'resize'], 'order after the drop');
    await page.close();
  });

  test('Presets: importing a preset file — valid, too large, not JSON, invalid, a wrong-typed setting, hidden characters, a taken or look-alike name', async () => {
    const page = await open_in(helpers);
    await page.locator('.sidebar-entry').nth(7).click();
    const nav = page.locator('.settings-nav button', { hasText: 'Presety' });
    if ((await nav.count()) > 0) await nav.click();
    await page.waitForSelector('.preset-library-section');
    const input = page.locator('.preset-library-section input[type=file]');
    const file = (text) => ({ name: 'velmora-presets.json', mimeType: 'application/json', buffer: Buffer.from(text) });
    const preset = (name) => ({
      name,
      config: { format: 'jpeg', width: 800, height: 600, quality: 70, resize: true, crop: false, convert: true },
    });
    const document = (presets, extra = {}) => JSON.stringify({ schema: 'velmora-presets', version: 1, presets, ...extra });
    const note = page.locator('.preset-library-section .preset-error');

    await input.setInputFiles(file(document([preset('Blog'), preset('Sklep')])));
    await page.waitForSelector('.preset-library-item >> text=Blog');
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('velmora.presets')));
    equal(
      stored.map((p) => p.name),
      ['Blog', 'Sklep'],
      'saved in file order',
    );
    equal(
      [stored[0].config.quality, stored[0].config.interpolation, stored[0].config.filename],
      [70, 'lanczos3', ''],
      'completed over Web optimized',
    );
    equal(await page.locator('.sidebar-preset-name').allTextContents(), ['Blog', 'Sklep'], 'the sidebar follows');

    const refusals = [
      [{ ...file(''), buffer: Buffer.alloc(1_048_577, 0x20) }, 'Error: Plik presetów jest za duży.'],
      [file(document([preset('Nowy')], { schema: 'velmora-settings' })), 'Error: Nieprawidłowy plik presetów.'],
      [file('{"schema":'), /^SyntaxError: /],
      [
        file(document([preset('A'), { name: 'B', config: { format: 'gif' } }])),
        'Error: Nieprawidłowy plik presetów: błędna wartość format.',
      ],
      [file(document([preset('Web optimized\u202e')])), 'Error: Nazwa presetu zawiera niewidoczne lub sterujące znaki.'],
      [file(document([preset('web OPTIMIZED')])), 'Error: Preset o tej nazwie już istnieje.'],
      [
        file(document([{ name: 'C', config: { ...preset('C').config, stripMetadata: 'yes' } }])),
        'Error: Nieprawidłowy plik presetów: błędna wartość stripMetadata.',
      ],
      [file(document([preset('Web \u043eptimized')])), 'Error: Preset o tej nazwie już istnieje.'],
    ];
    for (const [content, expected] of refusals) {
      await input.setInputFiles(content);
      await page.waitForFunction(
        ([pattern, text]) => {
          const shown = document.querySelector('.preset-library-section .preset-error')?.textContent ?? '';
          return pattern ? new RegExp(pattern).test(shown) : shown === text;
        },
        [expected instanceof RegExp ? expected.source : null, typeof expected === 'string' ? expected : null],
      );
      // Consecutive cases differ in their text, so each one's refusal can be waited for.
      if (typeof expected === 'string') equal(await note.textContent(), expected, 'refusal');
    }
    equal((await page.evaluate(() => JSON.parse(localStorage.getItem('velmora.presets')))).length, 2, 'refused files change nothing');

    await page.getByRole('button', { name: 'Duplikuj Print', exact: true }).click();
    await page.getByRole('button', { name: 'Duplikuj Print', exact: true }).click();
    await page.waitForSelector('.preset-library-item >> text=Print (2)');
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Eksportuj presety' }).click()]);
    equal(download.suggestedFilename(), 'velmora-presets.json', 'export name');
    await page.close();
  });

  for (const language of ['en', 'de', 'fr', 'it']) {
    test(`Studio in "${language}": rows, tools, comparison and every dialog show no Polish text`, async () => {
      const page = await studio_with(
        THREE,
        {
          compare_image: { value: { before: PIXEL, after: PIXEL, outputSize: 900, format: 'webp', width: 10, height: 10 } },
          estimate_image: { value: 50_000 },
        },
        { 'velmora.language': JSON.stringify(language) },
      );
      const seen = [];
      const collect = async (where) => seen.push(...(await visible_texts(page)).map((text) => [where, text]));
      await page.locator('.queue-heading button').first().click();
      await page.locator('.queue-tools button').first().click();
      await page.waitForSelector('.comparison');
      await collect('studio');
      await page.locator('.queue-layouts button').first().click();
      await collect('table');
      await page.locator('.add-operation').click();
      for (let tile = 0; tile < 8; tile++) {
        await page.locator('.picker-tile').nth(tile).click();
        await collect(`picker tile ${tile}`);
        await page.locator('.picker-tabs button').nth(1).click();
        await collect(`picker tile ${tile}, advanced`);
      }
      await page.keyboard.press('Escape');
      await page.locator('.file-row .thumbnail-button').first().click();
      await page.waitForSelector('.preview-dialog img');
      await collect('details');
      await page.keyboard.press('Escape');
      await page.locator('.operations .panel-heading .text-button').click();
      await page.waitForSelector('.preset-form');
      await collect('save dialog');
      const polish = seen.filter(
        ([, text]) => TABLE.some((row) => row[0] === text && row[COLUMN[language]] !== text) || /[ąćęłńśźżĄĆĘŁŃŚŹŻ]/.test(text),
      );
      check(seen.filter(([where]) => where.startsWith('picker')).length > 300, `picker texts collected: ${seen.length}`);
      equal(polish, [], 'texts left in Polish');
      equal(page.errors, [], 'page errors');
      await page.close();
    });
  }
}
