// The keyboard focus: every tab stop of every view and dialog changes visibly when it takes the
// focus, in both appearances; each action that removes or disables the focused control leaves the
// focus on another control, never on the page's body; the row menu, the operation dialog's tabs and
// the drop-downs by keyboard; the way past the queue; and what the live region says.
import { import_queue, open_in, open_view } from './launch.mjs';
import { tour, WATCHED } from './tour.mjs';

const image = (name) => ({ path: `/photos/${name}`, name, format: 'Jpeg', size: 2_411_724, width: 4000, height: 3000 });
const FOUR = ['a.jpg', 'b.jpg', 'c.jpg', 'd.jpg'].map(image);
const row = (id) => ({
  id,
  createdAt: '2026-03-09T10:00:00.000Z',
  status: 'completed',
  pipeline: { presetName: '', format: 'webp', output: '/photos/Velmora', operationOrder: ['resize', 'convert'] },
  title: `Zadanie ${id}`,
  notes: '',
  finishedAt: '2026-03-09T10:01:15.900Z',
  total: 3,
  done: 3,
  errors: 0,
  inputSize: 10240,
  outputSize: 8192,
  saved: 2048,
  thumbnail: null,
  duration: 75.9,
});
const dashboard = (ids, total = ids.length) => ({
  items: ids.map(row),
  total,
  presets: [''],
  stats: { processed: 9, errors: 0, saved: 6144, duration: 227, successRate: 100 },
});
const REPORT = {
  error: '',
  files: [],
  finishedAt: '2026-03-09T10:01:15.900Z',
  jobId: 7,
  notes: '',
  pipeline: { format: 'webp' },
  status: 'completed',
  title: 'Zadanie 7',
  workerPid: 0,
};

/** The focused element, described; `control` is false on the body or on an element no user can operate. */
function focused(page) {
  return page.evaluate(() => {
    const element = document.activeElement;
    const control =
      element !== null &&
      element !== document.body &&
      element.matches('button:not(:disabled), input:not(:disabled), select, textarea, a[href], summary, [tabindex]') &&
      element.getClientRects().length > 0;
    return {
      control,
      name: control ? (element.getAttribute('aria-label') ?? element.textContent ?? '').trim() : '',
      tag: element?.tagName.toLowerCase() ?? '',
      className: typeof element?.className === 'string' ? element.className : '',
    };
  });
}

/** The focused element once the page has had its frames to move a lost focus (two seconds at most). */
async function settled_focus(page) {
  await page
    .waitForFunction(() => document.activeElement && document.activeElement !== document.body, null, { timeout: 2000 })
    .catch(() => {});
  await page.waitForTimeout(50);
  return focused(page);
}

/**
 * The tab stops shown in the current state that `seen` doesn't know yet, each focused in turn: a
 * fault names a stop whose box, with the focus and without it, looks the same.
 */
async function unringed_stops(page, seen, where) {
  // A key press first: the browser draws a focus ring for focus that the keyboard moves.
  await page.keyboard.press('Shift');
  const fresh = await page.evaluate(
    (known) => {
      const dialogs = [...document.querySelectorAll('[aria-modal="true"]')];
      const scope = dialogs.at(-1) ?? document.body;
      const stops = [...scope.querySelectorAll('button, input, select, textarea, a[href], summary, [tabindex]')].filter(
        (e) =>
          e.tabIndex >= 0 &&
          !e.disabled &&
          !e.closest('fieldset:disabled, [hidden], [inert]') &&
          e.getClientRects().length > 0 &&
          getComputedStyle(e).visibility !== 'hidden',
      );
      window.__stops = stops;
      const signature = (e) =>
        [e.tagName, e.className, e.getAttribute('role'), e.getAttribute('aria-label'), e.textContent.trim().slice(0, 40)].join('|');
      return stops.map((e, index) => ({ index, signature: signature(e) })).filter((stop) => !known.includes(stop.signature));
    },
    [...seen],
  );
  const faults = [];
  for (const { index, signature } of fresh) {
    if (seen.has(signature)) continue;
    // The box without the focus first, then with it.
    const box = await page.evaluate((i) => {
      const e = window.__stops[i];
      if (!e.isConnected) return null;
      // Parked on a control out of sight rather than blurred: a dialog hands a lost focus back to
      // its first control a frame later, which would ring the box before its picture is taken.
      const parking = document.createElement('button');
      parking.id = 'focus-parking';
      parking.style.cssText = 'position: fixed; left: -200px; top: 0;';
      ([...document.querySelectorAll('[aria-modal="true"]')].at(-1) ?? document.body).append(parking);
      parking.focus({ preventScroll: true });
      e.scrollIntoView({ block: 'center', inline: 'nearest' });
      const r = e.getBoundingClientRect();
      return [r.left, r.top, r.width, r.height];
    }, index);
    if (box === null) continue;
    const viewport = page.viewportSize();
    const [x, y, w, h] = box;
    // Round the box, with room for a ring drawn round the field's own frame.
    const left = Math.max(0, x - 12);
    const top = Math.max(0, y - 12);
    const clip = {
      x: left,
      y: top,
      width: Math.min(viewport.width, x + w + 12) - left,
      height: Math.min(viewport.height, y + h + 12) - top,
    };
    if (clip.width <= 0 || clip.height <= 0) continue;
    const off = await page.screenshot({ clip, animations: 'disabled' });
    const visible = await page.evaluate((i) => {
      const e = window.__stops[i];
      e.focus({ preventScroll: true });
      document.getElementById('focus-parking')?.remove();
      // A control that cannot take the focus now (inside a closed disclosure) is no tab stop.
      return document.activeElement === e ? e.matches(':focus-visible') : null;
    }, index);
    if (visible === null) continue;
    seen.add(signature);
    const name = `${where}: ${signature.split('|').filter(Boolean).slice(-2).join(' ')}`;
    if (!visible) {
      faults.push(`${name} takes the focus without :focus-visible`);
      continue;
    }
    const on = await page.screenshot({ clip, animations: 'disabled' });
    const changed = await page.evaluate(
      async ([a, b]) => {
        const pixels = async (base64) => {
          const image = new Image();
          image.src = `data:image/png;base64,${base64}`;
          await image.decode();
          const canvas = document.createElement('canvas');
          canvas.width = image.width;
          canvas.height = image.height;
          const context = canvas.getContext('2d');
          context.drawImage(image, 0, 0);
          return context.getImageData(0, 0, image.width, image.height).data;
        };
        const [p, q] = await Promise.all([pixels(a), pixels(b)]);
        let count = 0;
        for (let i = 0; i < p.length; i += 4) {
          if (Math.max(Math.abs(p[i] - q[i]), Math.abs(p[i + 1] - q[i + 1]), Math.abs(p[i + 2] - q[i + 2])) > 40) count++;
        }
        return count;
      },
      [on.toString('base64'), off.toString('base64')],
    );
    // A ring of two pixels round even a small control changes well over this many pixels.
    if (changed < 24) faults.push(`${name} changes ${changed} pixels when focused`);
  }
  return faults;
}

export function register(helpers) {
  const { test, check, equal, sidebar } = helpers;

  /** Focuses `locator`, presses `key`, and returns the focused element once `ready` holds. */
  const press_on = async (page, locator, key = 'Enter', ready = null) => {
    await locator.focus();
    await page.keyboard.press(key);
    if (ready) await page.waitForFunction(ready);
    return settled_focus(page);
  };
  const on_control = (now, expected, what) => {
    check(now.control, `${what}: the focus is on ${now.tag || 'nothing'} "${now.name}", not on a control`);
    if (expected !== undefined) equal(now.name, expected, what);
  };

  test('Focus, Studio: removing and moving cards, clearing the queue, a run and its end keep the focus on a control', async () => {
    const page = await open_in(helpers, {
      storage: { 'velmora.settings': JSON.stringify({ extra: { operationOrder: ['resize', 'crop', 'convert', 'rotate'], rotation: 90 } }) },
      bridge: {
        'plugin:dialog|open': { value: ['/photos'] },
        import_images: { value: { images: FOUR, leftOut: [] } },
        process_images: { hold: true },
        load_history_dashboard: { value: dashboard([]) },
      },
    });
    await import_queue(page);
    const action = (name) => page.getByRole('button', { name, exact: true });
    // Removed: the card that takes its place, or the one before the last.
    on_control(await press_on(page, action('Usuń etap Zmień rozmiar')), 'Usuń etap Kadrowanie', 'after removing the first card');
    on_control(await press_on(page, action('Usuń etap Obrót')), 'Usuń etap Konwertuj i kompresuj', 'after removing the last card');
    // Moved into the first or last place its button is disabled: the other one takes the focus.
    on_control(await press_on(page, action('Przesuń Konwertuj i kompresuj w górę')), 'Przesuń Konwertuj i kompresuj w dół', 'moved first');
    on_control(await press_on(page, action('Przesuń Konwertuj i kompresuj w dół')), 'Przesuń Konwertuj i kompresuj w górę', 'moved last');
    // A run disables "Przetwórz": the pause button takes the focus; the end of the run switches to
    // the Results view, whose sidebar entry takes it.
    on_control(
      await press_on(page, page.locator('.action-process'), 'Enter', () => window.__bridge.waiting('process_images') === 1),
      'Wstrzymaj',
      'during the run',
    );
    await page.evaluate(() => window.__bridge.settle('process_images', { value: null }));
    await page.waitForSelector('.history-workspace');
    on_control(await settled_focus(page), 'Historia', 'after the run');
    // Emptying the queue takes its heading away: the dropzone takes the focus, also when the
    // queue is cleared before the frames that settle the switch of view have come.
    await page.evaluate(async () => {
      document.querySelectorAll('.sidebar-entry')[0].click();
      await new Promise((resolve) => setTimeout(resolve, 0));
      const clear = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Wyczyść');
      clear.focus();
      clear.click();
    });
    await page.waitForFunction(() => !document.querySelector('.file-row'));
    const cleared = await settled_focus(page);
    on_control(cleared);
    check(cleared.className.includes('dropzone'), `after clearing the focus is on ${cleared.className}`);
    equal(page.errors, [], 'page errors');
    await page.close();
  });

  test('Focus, Settings: questions, saved presets (library and sidebar) and watch folders keep the focus on a control', async () => {
    const folder = (id, path) => ({ ...WATCHED, id, folder: path, pipeline: { format: 'webp', output: '/photos/out' } });
    const page = await open_view(helpers, 'settings', '.settings-nav', {
      storage: { 'velmora.watchFolders': JSON.stringify([folder('w1', '/photos/one'), folder('w2', '/photos/two')]) },
      bridge: { set_watch_folders: { value: null }, load_watch_history: { value: [] } },
    });
    const button = (name) => page.getByRole('button', { name, exact: true });
    const section = async (title, ready) => {
      await page.locator('.settings-nav button', { hasText: title }).click();
      await page.waitForSelector(ready);
    };
    // The restore question's "Anuluj" goes with the question: "Przywróć domyślne" has the focus.
    await press_on(page, button('Przywróć domyślne'), 'Enter', () => !!document.querySelector('.settings-confirm'));
    on_control(
      await press_on(page, page.locator('.settings-confirm .secondary'), 'Enter', () => !document.querySelector('.settings-confirm')),
      'Przywróć domyślne',
      'after the restore question',
    );
    // The same for the privacy section's question.
    await section('Prywatność', '.settings-privacy');
    await press_on(page, button('Wyczyść miniatury'), 'Enter', () => !!document.querySelector('.settings-privacy .settings-confirm'));
    on_control(
      await press_on(page, page.locator('.settings-confirm .secondary'), 'Enter', () => !document.querySelector('.settings-confirm')),
      'Wyczyść miniatury',
      'after the clear data question',
    );
    // Two saved presets, made by duplicating; a deleted one hands the focus to the row that takes
    // its place in the sorted list (its last button).
    await section('Presety', '.preset-library');
    for (const name of ['Duplikuj Web optimized', 'Duplikuj Social media']) {
      await button(name).click();
      await page.waitForTimeout(150);
    }
    await page.waitForFunction(() => document.querySelectorAll('.sidebar-preset-delete').length === 2);
    const last_buttons = () =>
      page
        .locator('.preset-library-item')
        .evaluateAll((rows) => rows.map((r) => [...r.querySelectorAll('button')].at(-1).getAttribute('aria-label')));
    const before = await last_buttons();
    const at = before.findIndex((label) => label.startsWith('Usuń preset'));
    on_control(
      await press_on(
        page,
        page.locator('.preset-library').getByRole('button', { name: before[at], exact: true }),
        'Enter',
        () => document.querySelectorAll('.sidebar-preset-delete').length === 1,
      ),
      before[at + 1],
      'library',
    );
    // The sidebar's last saved preset: "Własne presety" after it takes the focus.
    const sidebarDelete = page.locator('.sidebar-preset-delete');
    on_control(
      await press_on(page, sidebarDelete, 'Enter', () => document.querySelectorAll('.sidebar-preset-delete').length === 0),
      'Własne presety',
      'sidebar',
    );
    // A name the library refuses is announced.
    await button('Nowy').click();
    await page.keyboard.press('Enter');
    equal(await page.getByRole('alert').innerText(), 'Wpisz unikalną nazwę.', 'the refused name is an alert');
    on_control(
      await press_on(page, page.locator('.preset-edit .secondary'), 'Enter', () => !document.querySelector('.preset-edit')),
      'Nowy',
      'name form closed',
    );
    // A removed watch folder hands its place to the next one, the last one to the add button.
    await section('Automatyzacja', '.watch-folder-config');
    const remove = page.locator('[data-watch-remove]');
    on_control(
      await press_on(page, remove.first(), 'Enter', () => document.querySelectorAll('.watch-folder-config').length === 1),
      'Usuń',
      'first folder',
    );
    on_control(
      await press_on(page, remove.first(), 'Enter', () => document.querySelectorAll('.watch-folder-config').length === 0),
      'Obserwuj folder',
      'last folder',
    );
    equal(page.errors, [], 'page errors');
    await page.close();
  });

  test('Keyboard: drop-downs close when Tab leaves and tell their value; the operation dialog’s tabs answer the arrows', async () => {
    const page = await open_in(helpers, { bridge: { load_history_dashboard: { value: dashboard([7]) } } });
    await sidebar(page, 'results').click();
    await page.waitForSelector('.history-table tbody tr:not(.history-empty)');
    const period = page.getByRole('button', { name: 'Okres', exact: true });
    const described = await period.evaluate((e) => document.getElementById(e.getAttribute('aria-describedby'))?.textContent);
    equal(described, 'Ostatnie 30 dni', 'the trigger is described by its value');
    await period.focus();
    await page.keyboard.press('ArrowDown');
    await page.waitForSelector('[role=listbox]');
    for (let i = 0; i < 5; i++) await page.keyboard.press('Tab');
    check((await page.locator('[role=listbox]').count()) === 0, 'the list closed when the focus left it');
    on_control(await focused(page));
    // One Tab from the chosen option leaves the list, which closes; Shift+Tab goes back to its
    // trigger and closes it too. The Status filter has more options than Tabs above.
    const statusFilter = page.getByRole('button', { name: 'Status', exact: true });
    for (const [key, after] of [
      ['Tab', undefined],
      ['Shift+Tab', 'Status'],
    ]) {
      await statusFilter.focus();
      await page.keyboard.press('ArrowDown');
      await page.waitForSelector('[role=listbox]');
      equal((await focused(page)).name, 'Wszystkie statusy', `the list opened on its chosen option (${key})`);
      await page.keyboard.press(key);
      check((await page.locator('[role=listbox]').count()) === 0, `the Status list closed on ${key}`);
      on_control(await focused(page), after, `after ${key} in the Status list`);
    }
    // The operation dialog: one tab stop for the tabs; the arrows move and choose.
    await sidebar(page, 'studio').click();
    await page.locator('.add-operation').click();
    await page.waitForSelector('.operation-picker');
    const tabs = page.getByRole('tab');
    const state = () =>
      tabs.evaluateAll((t) => t.map((e) => [e.textContent, e.getAttribute('aria-selected'), e.tabIndex, e === document.activeElement]));
    await tabs.first().focus();
    await page.keyboard.press('ArrowRight');
    equal(
      await state(),
      [
        ['Podstawowe', 'false', -1, false],
        ['Zaawansowane', 'true', 0, true],
      ],
      'ArrowRight',
    );
    await page.keyboard.press('ArrowRight');
    equal((await state())[0], ['Podstawowe', 'true', 0, true], 'ArrowRight goes round');
    await page.keyboard.press('End');
    equal((await state())[1], ['Zaawansowane', 'true', 0, true], 'End');
    equal(
      await page.getByRole('tabpanel').getAttribute('aria-labelledby'),
      await tabs.nth(1).getAttribute('id'),
      'the panel is named by its tab',
    );
    await page.close();
  });

  test('Keyboard: with 60 images a skip link leads past the queue to the pipeline; the queue’s search box has a name', async () => {
    const sixty = Array.from({ length: 60 }, (_, i) => image(`photo-${i}.jpg`));
    const page = await open_in(helpers, {
      bridge: { 'plugin:dialog|open': { value: ['/photos'] }, import_images: { value: { images: sixty, leftOut: [] } } },
    });
    await import_queue(page);
    await page.getByRole('button', { name: 'Dodaj folder' }).focus();
    await page.keyboard.press('Tab');
    const link = await page.evaluate(() => {
      const e = document.activeElement;
      const r = e.getBoundingClientRect();
      return { text: e.textContent, width: r.width, height: r.height };
    });
    equal(link.text, 'Pomiń kolejkę', 'the next stop after the heading');
    check(link.width > 40 && link.height > 20, `the skip link shows while focused: ${JSON.stringify(link)}`);
    await page.keyboard.press('Enter');
    const inRail = await page.evaluate(() => !!document.activeElement.closest('.studio-rail'));
    check(inRail, 'the focus is in the pipeline column');
    await page.getByRole('button', { name: 'Opcje kolejki' }).click();
    equal(await page.getByRole('searchbox', { name: 'Szukaj w kolejce' }).count(), 1, "the queue's search box by its name");
    await page.close();
  });

  test('Live region: an import and a run are announced at their start, by quarters and at their end', async () => {
    const page = await open_in(helpers, {
      bridge: {
        'plugin:dialog|open': { value: ['/photos'] },
        import_images: { value: { images: FOUR, leftOut: [] }, delay: 150 },
        process_images: { hold: true },
        load_history_dashboard: { value: dashboard([]) },
      },
    });
    await page.evaluate(() => {
      window.__said = [];
      const region = document.querySelector('[role=status][aria-live=polite]');
      new MutationObserver(() => region.textContent && window.__said.push(region.textContent)).observe(region, {
        childList: true,
        subtree: true,
        characterData: true,
      });
    });
    await import_queue(page);
    await page.waitForFunction(() => window.__said.length === 2);
    await page.locator('.action-process').click();
    await page.waitForFunction(() => window.__bridge.waiting('process_images') === 1);
    const result = (path, patch) => ({ path: `/photos/${path}`, size: 100, outputs: [], ...patch });
    for (const [path, patch] of [
      ['a.jpg', { output: '/out/a.webp' }],
      ['b.jpg', { output: '/out/b.webp' }],
      ['c.jpg', { error: 'Nieobsługiwany format' }],
    ]) {
      await page.evaluate((r) => window.__bridge.emit('image-result', r), result(path, patch));
      await page.waitForTimeout(50);
    }
    await page.evaluate(() => window.__bridge.settle('process_images', { reject: 'Błędy: 1' }));
    await page.waitForFunction(() => window.__said.length === 7);
    equal(
      await page.evaluate(() => window.__said),
      [
        'Analizuję zdjęcia…',
        'Dodano 4 zdjęć do kolejki',
        'Rozpoczęto przetwarzanie 4 zdjęć',
        'Przetworzono 1 z 4 zdjęć',
        'Przetworzono 2 z 4 zdjęć',
        'Przetworzono 3 z 4 zdjęć',
        'Przetwarzanie zakończone: gotowe 2, błędy 1',
      ],
      'announcements',
    );
    await page.close();
  });

  test('Focus, Results: the row menu by keyboard, its dialogs, a deleted row and the pager keep the focus on a control', async () => {
    const page = await open_view(helpers, 'results', '.history-table tbody tr:not(.history-empty)', {
      bridge: {
        load_history_dashboard: {
          sequence: [
            { value: dashboard([7, 5, 3], 23) },
            { value: dashboard([7, 5, 3], 23) },
            { value: dashboard([5, 3], 22) },
            // The second page takes its time, as a large history's does.
            { value: dashboard([2, 1], 22), delay: 900 },
          ],
        },
        load_report: { value: REPORT },
        delete_history: { value: null },
      },
    });
    const actions = (id) => page.getByRole('button', { name: `Akcje sesji ${id}`, exact: true });
    // "Usuń z historii", the menu's last item, by keyboard: the question opens.
    const ask_delete = async (id) => {
      await press_on(page, actions(id), 'Enter', () => !!document.querySelector('.history-menu'));
      await page.keyboard.press('End');
      await page.keyboard.press('Enter');
      await page.waitForSelector('.history-confirm');
    };
    // Opened, the menu has the focus on its first item; the arrows go round the enabled items.
    on_control(await press_on(page, actions(7), 'Enter', () => !!document.querySelector('.history-menu')), 'Zobacz pliki', 'menu opened');
    const keys = [];
    for (const key of ['ArrowDown', 'ArrowDown', 'End', 'ArrowDown', 'ArrowUp', 'Home']) {
      await page.keyboard.press(key);
      keys.push((await focused(page)).name);
    }
    equal(keys, ['Otwórz folder', 'Uruchom ponownie', 'Usuń z historii', 'Zobacz pliki', 'Usuń z historii', 'Zobacz pliki'], 'arrows');
    // Escape closes it and gives the focus back to its button; Tab leaves it for the next control.
    await page.keyboard.press('Escape');
    on_control(await focused(page), 'Akcje sesji 7', 'after Escape');
    check((await page.locator('.history-menu').count()) === 0, 'the menu closed on Escape');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.history-menu');
    await page.keyboard.press('Tab');
    on_control(await focused(page), 'Zaznacz sesję 5', 'after Tab in the menu');
    check((await page.locator('.history-menu').count()) === 0, 'the menu closed on Tab');
    // The report and the delete question opened from the menu give the focus back to its button.
    await press_on(page, actions(7), 'Enter', () => !!document.querySelector('.history-menu'));
    on_control(
      await press_on(
        page,
        page.getByRole('menuitem', { name: 'Zobacz pliki' }),
        'Enter',
        () => !!document.querySelector('.history-detail'),
      ),
    );
    on_control(
      await press_on(page, page.locator('.history-detail'), 'Escape', () => !document.querySelector('.history-detail')),
      'Akcje sesji 7',
      'after the report',
    );
    await ask_delete(7);
    on_control(
      await press_on(page, page.locator('.history-confirm .secondary'), 'Enter', () => !document.querySelector('.history-confirm')),
      'Akcje sesji 7',
      'after "Anuluj"',
    );
    // Deleted, the row's place goes to the next row.
    await ask_delete(7);
    await press_on(page, page.locator('.history-confirm .primary'), 'Enter', () => !document.querySelector('.history-confirm'));
    await page.waitForFunction(() => document.querySelectorAll('.history-table tbody tr').length === 2);
    on_control(await settled_focus(page), 'Akcje sesji 5', 'after the deletion');
    // A page number: the pager takes no press while its page loads, and keeps the focus all along,
    // never handing it to the page's body.
    const two = page.getByRole('button', { name: '2', exact: true });
    await two.focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__bridge.calls.some((c) => c.cmd === 'load_history_dashboard' && c.args.offset === 10));
    await page.waitForTimeout(400);
    on_control(await focused(page), '2', 'while the page loads');
    equal(await two.getAttribute('aria-disabled'), 'true', 'the pager while the page loads');
    await page.waitForFunction(
      () =>
        document.querySelectorAll('.history-table tbody tr').length === 2 &&
        !document.querySelector('.history-pagination [aria-disabled=true]:not(.text-button)'),
    );
    on_control(await focused(page), '2', 'after the page loaded');
    equal(page.errors, [], 'page errors');
    await page.close();
  });

  for (const appearance of ['light', 'dark']) {
    test(`Focus in ${appearance}: every tab stop of every view and dialog shows that it has the focus`, async () => {
      const seen = new Set();
      const faults = [];
      const page = await tour(helpers, { language: 'en', appearance }, async (page, where) => {
        // An open menu or list closes when the focus leaves it; the walk goes on without them.
        if (where.includes('row menu') || where.includes(', list ')) return;
        faults.push(...(await unringed_stops(page, seen, where)));
      });
      // The fields that once showed no focus at all were among the stops.
      const fields = [...seen].filter((s) => s.startsWith('INPUT|')).map((s) => s.split('|')[3]);
      for (const name of ['Search the queue', 'Search history', 'Search settings', 'Width', 'Opacity (0–1)'])
        check(fields.includes(name), `the walk met no field "${name}": ${fields.join(', ')}`);
      equal(faults, [], 'tab stops without a visible focus');
      await page.close();
    });
  }
}
