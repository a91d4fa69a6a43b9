// End-to-end checks of the built page in Debian's Chromium: dist/ is served on 127.0.0.1, each
// check runs in a fresh page, and the run ends with one "N passed, N failed" line.
import { readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { launch_chromium } from './browser.mjs';
import { install_bridge } from './fake_bridge.mjs';
import { serve } from './server.mjs';

// VELMORA_PAGE_DIST points at another build folder, so that parallel runs don't share dist/.
const root = process.env.VELMORA_PAGE_DIST ?? fileURLToPath(new URL('../dist', import.meta.url));
const TABLE = readFileSync(new URL('../src/i18n/table.ts', import.meta.url), 'utf8')
  .split('\n')
  .filter((line) => line.startsWith('  ['))
  .map((line) => JSON.parse(line.trim().replace(/,$/, '')));
const COLUMN = { en: 1, de: 2, fr: 3, it: 4 };
const LANGUAGES = ['pl', 'en', 'de', 'fr', 'it'];
const SIDEBAR = { studio: 0, results: 1, settings: 7, about: 8 };

const server = await serve(root);
const browser = await launch_chromium();
const tests = [];
const test = (name, fn) => tests.push({ name, fn });

function check(condition, message) {
  if (!condition) throw new Error(message);
}

function equal(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

/** A page on a clean origin: localStorage emptied and then filled with the given entries. */
async function open_page({ storage = {}, bridge = null, path = '/' } = {}) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  if (bridge) await page.addInitScript(install_bridge, bridge);
  await page.goto(server.url + path);
  await page.evaluate((entries) => {
    localStorage.clear();
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
  }, storage);
  await page.reload();
  await settled(page, Boolean(bridge));
  page.errors = errors;
  return page;
}

/**
 * Waits until the start sequence has ended: the Studio settings are written back 250 ms after they
 * were loaded, which happens only after the view restore.
 */
async function settled(page, inShell) {
  await page.waitForSelector('.shell');
  if (inShell) {
    await page.waitForFunction(() => window.__bridge.calls.some((c) => c.cmd === 'save_value' && c.args.key === 'settings'));
  } else {
    await page.waitForFunction(() => {
      try {
        return 'extra' in JSON.parse(localStorage.getItem('velmora.settings'));
      } catch {
        return false;
      }
    });
  }
}

const sidebar = (page, view) => page.locator('.sidebar-entry').nth(SIDEBAR[view]);
const heading = (page) => page.locator('.page-heading h1').textContent();

/** Every text a user can read or hear: text nodes and the labelling attributes. */
function visible_texts(page) {
  return page.evaluate(() => {
    const texts = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) {
      const text = walker.currentNode.textContent.trim();
      if (text) texts.push(text);
    }
    for (const element of document.querySelectorAll('[aria-label],[title],[placeholder]')) {
      for (const name of ['aria-label', 'title', 'placeholder']) {
        const value = element.getAttribute(name);
        if (value) texts.push(value.trim());
      }
    }
    return texts;
  });
}

async function png_file(page, width, height) {
  const base64 = await page.evaluate(
    ([w, h]) =>
      new Promise((resolve) => {
        const canvas = document.createElement('canvas');
        canvas.width = w;
        canvas.height = h;
        const g = canvas.getContext('2d');
        const gradient = g.createLinearGradient(0, 0, w, h);
        gradient.addColorStop(0, '#2a6');
        gradient.addColorStop(1, '#c52');
        g.fillStyle = gradient;
        g.fillRect(0, 0, w, h);
        canvas.toBlob((blob) => {
          const reader = new FileReader();
          reader.onload = () => resolve(String(reader.result).split(',')[1]);
          reader.readAsDataURL(blob);
        }, 'image/png');
      }),
    [width, height],
  );
  return { name: 'photo.png', mimeType: 'image/png', buffer: Buffer.from(base64, 'base64') };
}

/** Width and height from the header of a WebP (VP8, VP8L or VP8X) or PNG file. */
function image_size(bytes) {
  if (bytes.subarray(0, 4).toString('latin1') === '\x89PNG') return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
  if (bytes[0] === 0xff && bytes[1] === 0xd8) {
    // Walk the JPEG markers to the frame header.
    let at = 2;
    while (at < bytes.length) {
      const marker = bytes[at + 1];
      const length = bytes.readUInt16BE(at + 2);
      if (marker >= 0xc0 && marker <= 0xc3) return [bytes.readUInt16BE(at + 7), bytes.readUInt16BE(at + 5)];
      at += 2 + length;
    }
  }
  check(bytes.subarray(0, 4).toString() === 'RIFF' && bytes.subarray(8, 12).toString() === 'WEBP', 'not a WebP file');
  const kind = bytes.subarray(12, 16).toString();
  if (kind === 'VP8 ') return [bytes.readUInt16LE(26) & 0x3fff, bytes.readUInt16LE(28) & 0x3fff];
  if (kind === 'VP8L') {
    const bits = bytes.readUInt32LE(21);
    return [(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1];
  }
  return [bytes.readUIntLE(24, 3) + 1, bytes.readUIntLE(27, 3) + 1];
}

for (const language of LANGUAGES) {
  test(`outside the shell in "${language}" every view renders without untranslated texts`, async () => {
    const page = await open_page({ storage: { 'velmora.language': JSON.stringify(language) } });
    equal(await page.evaluate(() => document.documentElement.lang), language, 'document language');
    for (const view of ['studio', 'results', 'settings', 'about']) {
      await sidebar(page, view).click();
      await page.waitForTimeout(50);
      const texts = await visible_texts(page);
      check(texts.length > 20, `${view}: too few texts`);
      if (language === 'pl') continue;
      const untranslated = texts.filter((text) => TABLE.some((row) => row[0] === text && row[COLUMN[language]] !== text));
      equal(untranslated, [], `${view}: texts left in Polish`);
      const polish = texts.filter((text) => /[ąćęłńśźżĄĆĘŁŃŚŹŻ]/.test(text));
      equal(polish, [], `${view}: Polish letters`);
    }
    equal(page.errors, [], 'page errors');
    await page.close();
  });
}

test('the language choice persists across a reload and language names stay unchanged', async () => {
  const page = await open_page({ storage: { 'velmora.language': '"pl"' } });
  await sidebar(page, 'settings').click();
  await page.getByRole('button', { name: 'Język', exact: true }).click();
  const names = await page.getByRole('option').allTextContents();
  equal(names, ['Automatycznie (system)', 'Polski (PL)', 'English (EN)', 'Deutsch (DE)', 'Français (FR)', 'Italiano (IT)'], 'options');
  await page.getByRole('option', { name: 'Français (FR)' }).click();
  equal(await heading(page), 'Paramètres', 'heading after the choice');
  await page.getByRole('button', { name: 'Langue', exact: true }).click();
  equal((await page.getByRole('option').allTextContents()).slice(1), names.slice(1), 'language names in French');
  await page.reload();
  await settled(page, false);
  equal(await heading(page), 'Studio de traitement', 'Studio heading in French');
  equal(await page.locator('.shell-breadcrumb strong').textContent(), 'Studio de traitement', 'breadcrumb');
  equal(await page.evaluate(() => localStorage.getItem('velmora.language')), '"fr"', 'stored choice');
  await page.close();
});

test('desktop-only actions show their Polish texts outside the shell', async () => {
  const page = await open_page({ storage: { 'velmora.language': '"pl"' } });
  const alert = page.locator('.error[role=alert] span');
  await page.getByRole('button', { name: 'Dodaj folder' }).click();
  equal(await alert.textContent(), 'Import folderów jest dostępny w aplikacji desktopowej.', 'folder import');
  await page.locator('.export-folder').click();
  equal(await alert.textContent(), 'W podglądzie przeglądarkowym wyniki pobierzesz pojedynczo.', 'output folder');
  equal(await page.locator('.export-folder').textContent(), 'Obok zdjęć / optimized', 'output folder unchanged');
  await sidebar(page, 'about').click();
  check(await page.getByRole('button', { name: 'Sprawdź aktualizacje' }).isDisabled(), 'update check enabled');
  await sidebar(page, 'results').click();
  check((await page.textContent('.history-workspace')).includes('Historia jest dostępna w aplikacji desktopowej.'), 'history text');
  await page.close();
});

test('a browser run in lossless mode is refused before anything is queued', async () => {
  const page = await open_page({
    storage: { 'velmora.language': '"pl"', 'velmora.settings': JSON.stringify({ losslessOptimize: true }) },
  });
  await page.locator('input[type=file]').setInputFiles(await png_file(page, 64, 48));
  await page.waitForSelector('.file-row');
  await page.locator('.action-process').click();
  equal(await page.locator('.error[role=alert] span').textContent(), 'Ta operacja wymaga aplikacji desktopowej.', 'banner');
  // The grid hides the ready pill; the table shows it.
  equal(await page.locator('.file-row .status').count(), 0, 'no status in the grid');
  await page.getByRole('button', { name: 'Opcje kolejki' }).click();
  await page.getByRole('button', { name: 'Widok tabeli' }).click();
  equal(await page.locator('.file-row .status').textContent(), 'Gotowy', 'status');
  await page.close();
});

// A 1200 × 900 source in a 480 px box keeps the run short; the size rules are the same.
for (const [settings, name, size] of [
  [{ width: 480, height: 480 }, 'photo-velmora.webp', [480, 360]],
  [{ width: 480, height: 480, convert: false }, 'photo-velmora.png', [480, 360]],
  [{ crop: true, resize: false }, 'photo-velmora.webp', [900, 900]],
  [{ width: 480, height: 480, format: 'jpeg', quality: 60 }, 'photo-velmora.jpeg', [480, 360]],
]) {
  test(`a browser run of one 1200 × 900 PNG with ${JSON.stringify(settings)} downloads ${name}`, async () => {
    const page = await open_page({ storage: { 'velmora.language': '"en"', 'velmora.settings': JSON.stringify(settings) } });
    await page.locator('input[type=file]').setInputFiles(await png_file(page, 1200, 900));
    await page.waitForSelector('.file-row');
    equal(await page.locator('.action-process').textContent(), 'Process 1 images', 'process button');
    await page.locator('.action-process').click();
    await page.waitForSelector('.history-workspace');
    await sidebar(page, 'studio').click();
    const link = page.getByRole('link', { name: 'Download result' });
    const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
    equal(download.suggestedFilename(), name, 'download name');
    const bytes = readFileSync(await download.path());
    equal(image_size(bytes), size, 'output size');
    equal(await page.locator('.file-row .status').textContent(), 'Done', 'status');
    await page.close();
  });
}

test('names are data: a saved preset named "Polling" stays "Polling", a built-in name is translated', async () => {
  const polling = {
    name: 'Polling',
    config: { format: 'webp', quality: 80, width: 100, height: 100, resize: true, crop: false, convert: true },
  };
  const storage = { 'velmora.language': '"en"', 'velmora.presets': JSON.stringify([polling]) };
  const page = await open_page({ storage });
  equal(await page.locator('.sidebar-preset-name').textContent(), 'Polling', 'saved name in the sidebar');
  equal(await page.locator('.sidebar-presets .sidebar-entry').nth(0).textContent(), 'Web optimized', 'built-in name in English');
  await page.evaluate(() => localStorage.setItem('velmora.language', '"de"'));
  await page.reload();
  await settled(page, false);
  equal(await page.locator('.sidebar-preset-name').textContent(), 'Polling', 'saved name in German');
  equal(await page.locator('.sidebar-presets .sidebar-entry').nth(0).textContent(), 'Für Web optimiert', 'built-in name in German');
  await page.close();
});

test('the context menu is cancelled everywhere, text fields included', async () => {
  const page = await open_page();
  const prevented = await page.evaluate(() => {
    const input = document.createElement('input');
    document.body.append(input);
    const targets = [document.body, input, document.querySelector('.sidebar')];
    return targets.map((target) => {
      const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      target.dispatchEvent(event);
      return event.defaultPrevented;
    });
  });
  equal(prevented, [true, true, true], 'contextmenu cancelled');
  await page.close();
});

test('appearance "system" follows the system colour scheme without a reload; mono accent is set', async () => {
  const preferences = JSON.stringify({ appearance: 'system', accent: 'mono' });
  const page = await open_page({ storage: { 'velmora.preferences': preferences } });
  const root = (appearance) =>
    page.waitForFunction((a) => document.documentElement.dataset.appearance === a, appearance, { timeout: 5000 });
  await page.emulateMedia({ colorScheme: 'dark' });
  await root('dark');
  equal(await page.evaluate(() => document.documentElement.dataset.accent), 'mono', 'accent');
  await page.emulateMedia({ colorScheme: 'light' });
  await root('light');
  await page.close();
  const fixed = await open_page({ storage: { 'velmora.preferences': JSON.stringify({ appearance: 'light' }) } });
  await fixed.emulateMedia({ colorScheme: 'dark' });
  await fixed.waitForTimeout(50);
  equal(await fixed.evaluate(() => document.documentElement.dataset.appearance), 'light', 'light stays light');
  await fixed.close();
});

for (const [preferences, lastPage, expected] of [
  [{ launch: 'last' }, 'results', 'Historia'],
  [{ launch: 'last', showWelcome: true }, 'results', 'O aplikacji'],
  [{ launch: 'last' }, 'nowhere', 'Processing Studio'],
  [{ launch: 'studio' }, 'settings', 'Processing Studio'],
]) {
  test(`start view with ${JSON.stringify(preferences)} and last page "${lastPage}" is ${expected}`, async () => {
    const page = await open_page({
      storage: { 'velmora.language': '"pl"', 'velmora.preferences': JSON.stringify(preferences), 'velmora.lastPage': lastPage },
    });
    equal(await heading(page), expected, 'heading');
    equal(await page.evaluate(() => localStorage.getItem('velmora.lastPage')), lastPage, 'nothing written by the restore');
    await sidebar(page, 'settings').click();
    equal(await page.evaluate(() => localStorage.getItem('velmora.lastPage')), 'settings', 'last page written');
    await page.close();
  });
}

// Inside the shell, with a scripted back end.

test('inside the shell: About checks for updates and opens links only by kind', async () => {
  const page = await open_page({
    storage: { 'velmora.language': '"pl"' },
    bridge: { check_app_updates: { value: { available: true, version: '0.2.0' } } },
  });
  await sidebar(page, 'about').click();
  await page.getByRole('button', { name: 'Sprawdź aktualizacje' }).click();
  await page.waitForSelector('.about-message');
  equal(await page.locator('.about-message').textContent(), 'Dostępna wersja: 0.2.0', 'message');
  for (const name of ['Strona produktu', 'Warunki korzystania', 'Polityka prywatności', 'Halvertin']) {
    await page.locator('.about-link', { hasText: name }).click();
  }
  await page.waitForFunction(() => window.__bridge.calls.filter((c) => c.cmd === 'open_app_link').length === 4);
  const calls = await page.evaluate(() => window.__bridge.calls.filter((c) => c.cmd === 'open_app_link').map((c) => c.args));
  equal(calls, [{ kind: 'product' }, { kind: 'terms' }, { kind: 'privacy' }, { kind: 'website' }], 'link calls');
  equal(await page.evaluate(() => window.__bridge.ready()), 1, 'ready() calls');
  await page.close();
});

test('inside the shell: a refused language save keeps the interface language', async () => {
  const page = await open_page({
    storage: { 'velmora.language': '"pl"' },
    bridge: { save_value: { byKey: [['language', { reject: 'database is locked' }]] } },
  });
  await sidebar(page, 'settings').click();
  await page.getByRole('button', { name: 'Język', exact: true }).click();
  await page.getByRole('option', { name: 'English (EN)' }).click();
  await page.waitForSelector('.language-settings [role=alert]');
  equal(await page.locator('.language-settings [role=alert]').textContent(), 'Nie można zapisać języka.', 'alert');
  equal(await heading(page), 'Ustawienia', 'heading');
  equal(await page.evaluate(() => localStorage.getItem('velmora.language')), '"pl"', 'local copy');
  await page.close();
});

test('inside the shell: a local value the back end lacks is migrated once; settings are written once per burst', async () => {
  const page = await open_page({
    storage: { 'velmora.language': '"pl"', 'velmora.presets': '[{"name":"Mine"}]' },
    bridge: {},
  });
  const saves = (key) => page.evaluate((k) => window.__bridge.calls.filter((c) => c.cmd === 'save_value' && c.args.key === k), key);
  equal(
    (await saves('presets')).map((c) => c.args.value),
    [[{ name: 'Mine' }]],
    'migrated presets',
  );
  equal((await saves('settings')).length, 1, 'settings written back after loading');
  // Ten changes in one go: the quick presets clicked one after the other.
  await page.evaluate(() => {
    const entries = document.querySelectorAll('.sidebar-presets .sidebar-entry');
    for (let i = 0; i < 10; i++) entries[i % 4].click();
  });
  await page.waitForFunction(() => window.__bridge.calls.filter((c) => c.cmd === 'save_value' && c.args.key === 'settings').length >= 2);
  await page.waitForTimeout(400);
  const settings = await saves('settings');
  equal(settings.length, 2, 'one write for ten changes');
  equal(settings[1].args.value.preset, 'Social media', 'last state written');
  await page.close();
});

test('inside the shell: import by dialog (naming what it left out) and a run through process_images and the job events', async () => {
  const image = { path: '/photos/a.png', name: 'a.png', format: 'Png', size: 2048, width: 640, height: 480 };
  const empty = { path: '/photos/empty.jpg', name: 'empty.jpg', why: 'empty' };
  const page = await open_page({
    storage: { 'velmora.language': '"pl"' },
    bridge: {
      'plugin:dialog|open': { value: ['/photos'] },
      import_images: { value: { images: [image], leftOut: [empty] } },
      process_images: {
        delay: 50,
        events: [
          ['job-started', { pipeline: { format: 'webp' }, paths: ['/photos/a.png'] }],
          ['image-result', { path: '/photos/a.png', size: 0, outputs: [] }],
          ['image-result', { path: '/photos/a.png', output: '/photos/Velmora/a_processed.webp', size: 900, outputs: [] }],
        ],
        value: null,
      },
      // The Results view the run ends in loads its first page.
      load_history_dashboard: {
        value: { items: [], total: 0, presets: [], stats: { processed: 0, errors: 0, saved: 0, duration: 0, successRate: null } },
      },
    },
  });
  await page.getByRole('button', { name: 'Dodaj zdjęcia' }).click();
  await page.waitForSelector('.file-row');
  equal(await page.locator('.error[role=alert] span').textContent(), 'Pominięto: empty.jpg (pusty plik)', 'left-out note');
  equal(await page.locator('.action-process').textContent(), 'Przetwórz 1 zdjęć', 'process button');
  await page.locator('.action-process').click();
  await page.waitForSelector('.history-workspace');
  const calls = await page.evaluate(() => window.__bridge.calls);
  const dialog = calls.find((c) => c.cmd === 'plugin:dialog|open');
  equal(dialog.args.options.multiple, true, 'dialog multiple');
  equal(dialog.args.options.title, 'Dodaj zdjęcia', 'dialog title');
  equal(calls.find((c) => c.cmd === 'import_images').args, { paths: ['/photos'], output: '' }, 'import arguments');
  const run = calls.find((c) => c.cmd === 'process_images').args;
  equal(run.paths, ['/photos/a.png'], 'run paths');
  check(!('runtime' in run.pipeline), 'the run document carries no runtime');
  equal([run.pipeline.maxWidth, run.pipeline.width, run.pipeline.output, run.pipeline.workers], [1920, 1920, '', 2], 'run values');
  equal(run.pipeline.filename, '{name}_{operation}', 'template');
  await sidebar(page, 'studio').click();
  equal(await page.locator('.file-row .status').textContent(), 'Gotowe', 'status after the job');
  await page.close();
});

// Each view's checks live in e2e/*.checks.mjs and register themselves with the same helpers.
const helpers = { test, check, equal, open_page, settled, sidebar, heading, visible_texts, png_file, image_size, TABLE, COLUMN };
for (const file of readdirSync(new URL('.', import.meta.url))
  .filter((f) => f.endsWith('.checks.mjs'))
  .sort()) {
  const module = await import(new URL(file, import.meta.url).href);
  module.register(helpers);
}

// VELMORA_E2E_FILTER (a regular expression) runs only the checks whose name matches it.
const only = new RegExp(process.env.VELMORA_E2E_FILTER ?? '');
let passed = 0;
let failed = 0;
for (const { name, fn } of tests.filter((t) => only.test(t.name))) {
  const started = Date.now();
  try {
    await fn();
    passed++;
    console.log(`  ok   ${name} (${Date.now() - started} ms)`);
  } catch (error) {
    failed++;
    console.log(
      `  FAIL ${name}\n       ${String(error?.message ?? error)
        .split('\n')
        .join('\n       ')}`,
    );
  }
}
await browser.close();
await server.close();
console.log(`e2e: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
