// The settings workspace inside the shell: search, the settings file out and in with every refusal,
// and the updates section through check, download progress and both install choices.
import { readFileSync } from 'node:fs';
import { open_view } from './launch.mjs';

export function register(helpers) {
  const { test, check, equal } = helpers;
  const status = (page) => page.locator('.settings-quick [role=status]');

  const open_settings = (bridge = {}, storage = {}) => open_view(helpers, 'settings', '.settings-nav', { storage, bridge });

  test('Settings: the search keeps the chosen section and shows the first match', async () => {
    const page = await open_settings();
    const search = page.getByRole('searchbox', { name: 'Szukaj w ustawieniach' });
    check((await page.locator('.page-heading .settings-search').count()) === 1, 'search box in the heading row');
    await search.fill('logowania');
    equal(await page.locator('.settings-nav button').allInnerTexts(), ['Diagnostyka\nLogi i raporty'], 'one match');
    equal(await page.locator('.settings-document h2').innerText(), 'Diagnostyka', 'shown section');
    await search.fill('nic takiego');
    equal(await page.locator('.settings-document h2').innerText(), 'Brak pasujących ustawień', 'no match');
    await search.fill('');
    equal(await page.locator('.settings-document h2').innerText(), 'Ogólne', 'selection back');
    await page.close();
  });

  test('Settings: the focus stays on the language control through many changes of language', async () => {
    // The save takes a moment, as the back end's does: the control is disabled meanwhile.
    const page = await open_settings({ save_value: { byKey: [['language', { delay: 40 }]] } });
    const trigger = page.locator('.language-settings .setting-select > button');
    const saves = () =>
      page.evaluate(() => window.__bridge.calls.filter((c) => c.cmd === 'save_value' && c.args.key === 'language').length);
    // The start copies the local language choice to the back end once.
    await page.waitForFunction(() => window.__bridge.calls.some((c) => c.cmd === 'save_value' && c.args.key === 'language'));
    const before = await saves();
    await trigger.focus();
    const chosen = [];
    for (let round = 0; round < 12; round++) {
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press(round % 6 === 5 ? 'Home' : 'ArrowDown');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => !document.querySelector('.language-settings .setting-select > button').disabled);
      // Past the browser's next rendering, where it moves the focus off a disabled control.
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      chosen.push(
        await page.evaluate(() => document.activeElement === document.querySelector('.language-settings .setting-select > button')),
      );
    }
    equal(chosen, Array(12).fill(true), 'the focus on the control after each change');
    equal((await saves()) - before, 12, 'a save per change');
    await page.close();
  });

  test('Settings: the exported file holds all preferences and the stored language', async () => {
    const page = await open_settings({
      load_value: {
        byKey: [
          ['language', { value: 'de' }],
          ['preferences', { value: { units: 'cm' } }],
        ],
      },
    });
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('.settings-quick button').nth(0).click()]);
    equal(download.suggestedFilename(), 'velmora-settings.json', 'file name');
    const text = readFileSync(await download.path(), 'utf8');
    const file = JSON.parse(text);
    equal(
      [file.schema, file.version, file.language, file.preferences.units, Object.keys(file.preferences).length],
      ['velmora-settings', 1, 'de', 'cm', 45],
      'content',
    );
    check(text.startsWith('{\n  "schema"') && !text.endsWith('\n'), 'two-space indent, no final line break');
    await page.close();
  });

  test('Settings: each import refusal is shown and nothing is saved; a back-end refusal shows as it comes', async () => {
    const page = await open_settings({
      save_value: { byKey: [['preferences', { reject: 'Invalid output name' }]] },
    });
    const input = page.locator('.settings-quick input[type=file]');
    const file = (content) => ({ name: 'velmora-settings.json', mimeType: 'application/json', buffer: Buffer.from(content) });
    const settings = (patch) => JSON.stringify({ schema: 'velmora-settings', version: 1, preferences: {}, language: 'auto', ...patch });
    const saves = () =>
      page.evaluate(() => window.__bridge.calls.filter((c) => c.cmd === 'save_value' && c.args.key !== 'settings').length);
    const before = await saves();
    const cases = [
      [Buffer.alloc(1_048_577, 0x20), 'Error: Plik ustawień jest za duży.'],
      ['{"schema":', /^SyntaxError: /],
      [settings({ schema: 'velmora-presets' }), 'Error: Nieprawidłowy plik ustawień.'],
      [settings({ preferences: { theme: 'dark' } }), 'Error: Nieprawidłowa wartość ustawienia: theme'],
      [settings({ preferences: null }), 'Error: Nieprawidłowy plik ustawień.'],
      [settings({ preferences: { cpuLimit: 101 } }), 'Error: Nieprawidłowa wartość ustawienia: cpuLimit'],
      [settings({ language: 'es' }), 'Error: Nieprawidłowy język'],
    ];
    // Consecutive cases differ in their text, so each one's status can be waited for.
    for (const [content, expected] of cases) {
      const old = await page.evaluate(() => document.querySelector('.settings-quick [role=status]')?.textContent ?? null);
      await input.setInputFiles(typeof content === 'string' ? file(content) : { ...file(''), buffer: content });
      await page.waitForFunction((text) => (document.querySelector('.settings-quick [role=status]')?.textContent ?? null) !== text, old);
      const shown = await status(page).innerText();
      check(
        typeof expected === 'string' ? shown === expected : expected.test(shown),
        `status ${JSON.stringify(shown)}, expected ${expected}`,
      );
    }
    equal(await saves(), before, 'nothing saved by a refused file');
    // Passes the page's checks, refused by the back end: shown as it comes, the language untouched.
    await input.setInputFiles(file(settings({ preferences: { outputSubfolder: 'a/b' }, language: 'en' })));
    await page.waitForFunction(() => document.querySelector('.settings-quick [role=status]')?.textContent === 'Invalid output name');
    equal(await page.evaluate(() => localStorage.getItem('velmora.language')), '"pl"', 'language unchanged');
    equal(await page.locator('.page-heading h1').innerText(), 'Ustawienia', 'still Polish');
    await page.close();
  });

  test('Settings: a valid file replaces the preferences, then the language; the same file can be chosen again', async () => {
    const page = await open_settings();
    const input = page.locator('.settings-quick input[type=file]');
    const content = JSON.stringify({ schema: 'velmora-settings', version: 1, preferences: { units: 'in' }, language: 'en' });
    // The start migrates the local language copy once; only what the import saves counts here.
    const start = await page.evaluate(() => window.__bridge.calls.length);
    await input.setInputFiles({ name: 's.json', mimeType: 'application/json', buffer: Buffer.from(content) });
    await page.waitForFunction(() => document.querySelector('.settings-quick [role=status]')?.textContent?.startsWith('Settings imported'));
    const saved = await page.evaluate(
      (from) =>
        window.__bridge.calls
          .slice(from)
          .filter((c) => c.cmd === 'save_value' && c.args.key !== 'settings')
          .map((c) => [c.args.key, c.args.value]),
      start,
    );
    equal(
      saved.map(([key]) => key),
      ['preferences', 'language'],
      'order of saves',
    );
    equal([saved[0][1].units, saved[0][1].cpuLimit, saved[1][1]], ['in', 75, 'en'], 'values');
    await input.setInputFiles({ name: 's.json', mimeType: 'application/json', buffer: Buffer.from(content) });
    await page.waitForFunction(
      (from) => window.__bridge.calls.slice(from).filter((c) => c.cmd === 'save_value' && c.args.key === 'language').length === 2,
      start,
    );
    await page.close();
  });

  test('Settings: updates are checked, downloaded with progress and installed by the chosen behaviour', async () => {
    const page = await open_settings({
      app_update_status: { value: { available: false, downloaded: false } },
      check_app_updates: { value: { available: true, date: null, notes: 'Poprawki', version: '0.2.0' } },
      download_app_update: { hold: true },
      install_app_update: { value: null },
      load_value: {
        byKey: [
          ['lastUpdateCheck', { value: 1767225600000 }],
          ['updateHistory', { value: [{ previousVersion: '0.1.1', version: '0.1.2' }] }],
        ],
      },
    });
    await page.locator('.settings-nav button', { hasText: 'Aktualizacje' }).click();
    await page.waitForSelector('.update-history');
    equal(await page.locator('.update-history p').allInnerTexts(), ['0.1.1 → 0.1.2'], 'history');
    check(!(await page.locator('.settings-last-check').innerText()).includes('—'), 'last check shown');
    await page.getByRole('button', { name: 'Sprawdź aktualizacje' }).click();
    await page.waitForSelector('.update-available');
    const message = page.locator('.settings-updates [role=status]');
    equal(await message.innerText(), 'Dostępna wersja: 0.2.0', 'available');
    equal(await page.locator('.update-available h3').innerText(), '0.2.0', 'version');
    const install = page.getByRole('button', { name: 'Zainstaluj i uruchom ponownie' });
    check(await install.isDisabled(), 'install waits for the download');
    await page.getByRole('button', { name: 'Pobierz aktualizację' }).click();
    await page.evaluate(() => window.__bridge.emit('update-progress', { downloaded: 512, total: 2048 }));
    equal(await message.innerText(), '25%', 'percent');
    await page.evaluate(() => window.__bridge.emit('update-progress', { downloaded: 1536, total: null }));
    equal(await message.innerText(), '2 KB', 'kilobytes without a total');
    await page.evaluate(() => window.__bridge.settle('download_app_update', { value: null }));
    await page.waitForFunction(
      () => document.querySelector('.settings-updates [role=status]')?.textContent === 'Aktualizacja pobrana i zweryfikowana.',
    );
    await install.click();
    await page.waitForFunction(() => window.__bridge.calls.some((c) => c.cmd === 'install_app_update'));
    await page.getByRole('button', { name: 'Instalacja' }).click();
    await page.getByRole('option', { name: 'Przy następnym uruchomieniu' }).click();
    await page.getByRole('button', { name: 'Zainstaluj przy ponownym uruchomieniu' }).click();
    await page.waitForFunction(
      () =>
        document.querySelector('.settings-updates [role=status]')?.textContent ===
        'Aktualizacja zostanie zainstalowana przy następnym uruchomieniu.',
    );
    const installs = await page.evaluate(() => window.__bridge.calls.filter((c) => c.cmd === 'install_app_update').map((c) => c.args));
    equal(installs, [{ onRestart: false }, { onRestart: true }], 'install arguments');
    // With automatic download a check goes straight on and the message keeps the last progress.
    await page.getByRole('switch', { name: 'Pobieraj automatycznie' }).click();
    await page.getByRole('button', { name: 'Sprawdź aktualizacje' }).click();
    await page.waitForFunction(() => window.__bridge.waiting('download_app_update') === 1);
    await page.evaluate(() => window.__bridge.emit('update-progress', { downloaded: 2048, total: 2048 }));
    await page.evaluate(() => window.__bridge.settle('download_app_update', { value: null }));
    await page.waitForTimeout(50);
    equal(await message.innerText(), '100%', 'last progress kept');
    check(await page.getByRole('button', { name: 'Pobierz aktualizację' }).isDisabled(), 'downloaded');
    await page.close();
  });

  test('Settings: diagnostics and privacy run their commands; a refused clearing keeps the question', async () => {
    const page = await open_settings({
      processing_resources: {
        value: {
          arch: 'x86_64',
          cpuLimitScope: 'c',
          cpuThreads: 8,
          distribution: 'direct',
          encoders: [],
          engine: 'CPU',
          formats: ['jpeg', 'png'],
          gpu: false,
          memoryMb: null,
          os: 'linux',
        },
      },
      cache_info: { value: { bytes: 1_572_864, items: 3 } },
      engine_self_test: { value: { ok: true, codecs: ['Jpeg', 'Png', 'WebP', 'Tiff'] } },
      export_diagnostics: { value: '/data/diagnostics.json' },
      clear_processing_history: { reject: 'Stop processing before clearing history' },
    });
    await page.locator('.settings-nav button', { hasText: 'Diagnostyka' }).click();
    await page.waitForSelector('.settings-facts');
    equal(
      await page.locator('.settings-facts dt').allInnerTexts(),
      ['arch', 'cpuThreads', 'engine', 'formats', 'memoryMb', 'os'],
      'fact names',
    );
    equal(await page.locator('.settings-facts dd').allInnerTexts(), ['x86_64', '8', 'CPU', 'jpeg · png', 'null', 'linux'], 'fact values');
    equal(await page.locator('.settings-cache').innerText(), 'Pamięć podręczna: 1.5 MB · 3', 'cache line');
    await page.getByRole('button', { name: 'Uruchom test silnika' }).click();
    const line = page.locator('.settings-diagnostics [role=status]');
    await page.waitForSelector('.settings-diagnostics [role=status]');
    equal(await line.innerText(), 'Test silnika zakończony poprawnie: Jpeg, Png, WebP, Tiff', 'self-test');
    await page.getByRole('button', { name: 'Eksportuj raport diagnostyczny' }).click();
    await page.waitForFunction(
      () => document.querySelector('.settings-diagnostics [role=status]')?.textContent === 'Raport zapisany: /data/diagnostics.json',
    );
    await page.locator('.settings-nav button', { hasText: 'Prywatność' }).click();
    await page.getByRole('button', { name: 'Wyczyść historię przetwarzania' }).click();
    equal(await page.locator('.settings-confirm p').innerText(), 'Usunąć wybrane dane lokalne? Zdjęcia pozostaną zachowane.', 'question');
    await page.getByRole('button', { name: 'Usuń dane' }).click();
    await page.waitForSelector('.settings-privacy [role=status]');
    equal(await page.locator('.settings-privacy [role=status]').innerText(), 'Stop processing before clearing history', 'refusal');
    equal(await page.locator('.settings-confirm').count(), 1, 'question stays');
    await page.close();
  });

  test('Settings: restoring the defaults saves every default and the language "auto", then resets the Studio', async () => {
    const page = await open_settings(
      {},
      { 'velmora.language': '"de"', 'velmora.settings': JSON.stringify({ format: 'png', output: '/keep' }) },
    );
    const first = await page.evaluate(
      () => window.__bridge.calls.find((c) => c.cmd === 'save_value' && c.args.key === 'settings').args.value.format,
    );
    equal(first, 'png', 'Studio loaded from its stored settings');
    await page.locator('.settings-quick button').nth(2).click();
    await page.locator('.settings-confirm .primary').click();
    await page.waitForSelector('.settings-quick [role=status]');
    equal(await page.locator('.settings-quick [role=status]').innerText(), 'Settings restored.', 'status in the language now chosen');
    const saves = await page.evaluate(() =>
      window.__bridge.calls
        .filter((c) => c.cmd === 'save_value' && (c.args.key === 'preferences' || c.args.key === 'language'))
        .map((c) => [c.args.key, c.args.value]),
    );
    equal(
      saves.slice(-2).map(([key]) => key),
      ['preferences', 'language'],
      'order',
    );
    equal([Object.keys(saves.at(-2)[1]).length, saves.at(-2)[1].cpuLimit, saves.at(-1)[1]], [45, 75, 'auto'], 'values');
    equal(await page.locator('.settings-confirm').count(), 0, 'confirmation closed');
    // The Studio is back at its defaults and stores them; its export folder stays.
    await page.waitForFunction(() =>
      window.__bridge.calls.some((c) => c.cmd === 'save_value' && c.args.key === 'settings' && c.args.value.format === 'webp'),
    );
    const stored = await page.evaluate(
      () => window.__bridge.calls.filter((c) => c.cmd === 'save_value' && c.args.key === 'settings').at(-1).args.value,
    );
    equal([stored.format, stored.output, stored.preset], ['webp', '/keep', 'Web optimized'], 'Studio reset');
    await page.close();
  });
}
