// A walk through every view and the states a user meets in them (a run in progress, the conflict
// prompt, dialogs and questions open, each settings section), with a scripted back end. At each
// state the walk calls `visit(name)`; the checks that share it decide what to look at there.
// Selectors only, never texts, so that the walk is the same in every language.
import { open_full_page, queue_in_every_state } from './layout.checks.mjs';

const PIXEL = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const CONFLICT = 'Filename conflict: choose overwrite, skip or suffix before retrying';

/** A watch folder as the page stores it. */
export const WATCHED = {
  id: '0b7c4c1e-8a55-4d8e-9a59-0d3e2f5a1c11',
  folder: '/photos/incoming',
  enabled: true,
  pipeline: { format: 'webp', output: '/photos/Velmora' },
  includeSubfolders: false,
  detection: 'polling',
  pollingInterval: 30,
  stabilityDelay: 3,
  processExisting: false,
  processModified: true,
  continueOnError: true,
  notifications: 'errors',
  preset: '',
};

const REPORT = {
  error: '',
  files: [
    {
      original: { height: 3000, name: 'harbour-at-dusk.jpg', path: '/photos/harbour-at-dusk.jpg', size: 2_411_724, width: 4000 },
      result: {
        error: null,
        output: '/photos/Velmora/harbour-at-dusk.webp',
        outputs: [],
        path: '/photos/harbour-at-dusk.jpg',
        size: 801_000,
      },
      status: 'done',
    },
    {
      original: { height: 3000, name: 'b.jpg', path: '/photos/b.jpg', size: 2_411_724, width: 4000 },
      result: { error: 'Nieobsługiwany format', path: '/photos/b.jpg', size: 0 },
      status: 'error',
    },
  ],
  finishedAt: new Date().toISOString(),
  jobId: 1,
  notes: '',
  pipeline: { format: 'webp', output: '/photos/Velmora' },
  status: 'completed',
  title: '',
};

const NOTICE = {
  id: 'tour',
  title: 'Velmora 0.2',
  body: 'Smaller files at the same quality',
  published_at: new Date(Date.now() - 3_600_000).toISOString(),
  expires_at: new Date(Date.now() + 30 * 86_400_000).toISOString(),
  category: 'news',
  blocks: [
    { type: 'markdown', text: '## Steps\n\n1. Open the [guide](https://halvertin.pl/apps/velmora/help/start)\n\n> Quoted `code`' },
    { type: 'cta', label: 'Documentation', url: 'https://halvertin.pl/apps/velmora/docs/' },
  ],
};

/** Back-end answers that the walk needs beyond the full page's. */
const TOUR_BRIDGE = {
  gateway_notifications: { value: { items: [NOTICE], next_cursor: '' } },
  compare_image: { value: { before: PIXEL, after: PIXEL, outputSize: 900_000, format: 'webp', width: 4000, height: 3000 } },
  estimate_image: { value: 801_000 },
  load_report: { value: REPORT },
  check_app_updates: { value: { available: true, date: null, notes: 'Poprawki', version: '0.2.0' } },
  processing_resources: {
    value: {
      arch: 'x86_64',
      cpuLimitScope: 'c',
      cpuThreads: 8,
      engine: 'CPU',
      formats: ['jpeg', 'png'],
      gpu: false,
      memoryMb: null,
      os: 'linux',
    },
  },
  cache_info: { value: { bytes: 1_572_864, items: 3 } },
  load_watch_history: { value: [{ id: 12, createdAt: '2026-03-09T10:00:00.000Z', status: 'error', error: 'Zadanie już działa' }] },
};

/**
 * Opens the full page in `language` and `appearance` ("light" or "dark", with `accent`) and walks
 * it. With `every` set, the walk also opens each drop-down of the settings sections and shows
 * every tile of the operation picker with both of its tabs, each a state of its own; without it,
 * one drop-down and two tiles stand for the rest.
 */
export async function tour(helpers, { language, appearance = 'light', accent = 'green', every = false, size = [1440, 960] }, visit) {
  const page = await open_full_page(helpers, language, size, {
    bridge: TOUR_BRIDGE,
    storage: {
      'velmora.preferences': JSON.stringify({ appearance, accent }),
      'velmora.watchFolders': JSON.stringify([WATCHED]),
    },
  });
  const settle = () => page.waitForTimeout(60);
  const state = async (name) => {
    await settle();
    await visit(page, name);
  };
  const press_escape = async (gone) => {
    await page.keyboard.press('Escape');
    await page.waitForSelector(gone, { state: 'detached' });
  };
  const open_lists = async (where) => {
    const triggers = page.locator('.shell-content [aria-haspopup=listbox]:not(:disabled)');
    const count = every ? await triggers.count() : where === 'settings, general' ? 1 : 0;
    for (let index = 0; index < count; index++) {
      await triggers.nth(index).click();
      await page.waitForSelector('[role=listbox]');
      await state(`${where}, list ${index + 1}`);
      await press_escape('[role=listbox]');
    }
  };

  await state('studio, empty');
  await queue_in_every_state(page);
  await state('studio, run in progress');
  await page.locator('.queue-heading button[aria-pressed]').first().click();
  await page.waitForSelector('.queue-tools');
  await page.locator('.queue-layouts button').first().click();
  await state('studio, table with tools');
  // The run ends with a name conflict: the prompt over the Studio, the banner under the heading.
  await page.evaluate(
    ([path, conflict]) =>
      window.__bridge.settle('process_images', {
        events: [['image-result', { path, size: 0, error: conflict, outputs: [] }]],
        reject: '1 image operations failed; details are in processing history',
      }),
    ['/photos/e.jpg', CONFLICT],
  );
  await page.waitForSelector('.conflict-dialog');
  await page.waitForFunction(() => !document.querySelector('.conflict-dialog button:disabled'));
  await state('studio, conflict prompt');
  await press_escape('.conflict-dialog');
  await state('studio, error banner');
  await page.locator('.queue-tools button').first().click();
  await page.waitForSelector('.comparison');
  await state('studio, comparison');
  await page.locator('.add-operation').click();
  await page.waitForSelector('.operation-picker');
  const tiles = every ? [...Array(await page.locator('.picker-tile').count()).keys()] : [0, 6];
  for (const tile of tiles) {
    await page.locator('.picker-tile').nth(tile).click();
    await state(`studio, operation picker ${tile + 1}`);
    if (every || tile === tiles.at(-1)) {
      await page.locator('.picker-tabs button').nth(1).click();
      await state(`studio, operation picker ${tile + 1}, advanced`);
    }
  }
  await press_escape('.operation-picker');
  await page.locator('.file-row .thumbnail-button').first().click();
  await page.waitForSelector('.preview-dialog img');
  await state('studio, image details');
  await press_escape('.preview-dialog');
  await page.locator('.operations .panel-heading .text-button').click();
  await page.waitForSelector('.preset-form');
  await state('studio, save as preset');
  await press_escape('.preset-form');

  await helpers.sidebar(page, 'results').click();
  await page.waitForSelector('.history-view tbody tr:not(.history-empty)');
  await state('results');
  await page.locator('.history-row-actions .text-button').first().click();
  await page.waitForSelector('.history-menu');
  await state('results, row menu');
  await page.locator('.history-menu [role=menuitem]').last().click();
  await page.waitForSelector('.history-confirm');
  await state('results, delete question');
  await page.locator('.history-confirm .secondary').click();
  await page.locator('.history-session-title').first().click();
  await page.waitForSelector('.history-detail');
  await state('results, report');
  await press_escape('.history-detail');

  await helpers.sidebar(page, 'settings').click();
  await page.waitForSelector('.settings-nav');
  const sections = await page.locator('.settings-nav button').count();
  for (let index = 0; index < sections; index++) {
    await page.locator('.settings-nav button').nth(index).click();
    const id = await page.locator('.settings-section').getAttribute('class');
    const section = id.replace(/.*settings-section-/, '');
    if (section === 'automation') await page.waitForSelector('.watch-folder-config');
    await state(`settings, ${section}`);
    await open_lists(`settings, ${section}`);
    if (section === 'general') {
      await page.locator('.settings-quick button').nth(2).click();
      await page.waitForSelector('.settings-confirm');
      await state('settings, restore question');
      await page.locator('.settings-confirm .secondary').click();
    } else if (section === 'automation') {
      await page.locator('.watch-buttons .secondary').last().click();
      await page.waitForSelector('.watch-history li');
      await state('settings, automation, folder history');
    } else if (section === 'updates') {
      await page.locator('.settings-updates > button.secondary').click();
      await page.waitForSelector('.update-available');
      await state('settings, update available');
    } else if (section === 'privacy') {
      await page.locator('.settings-privacy .settings-actions').last().locator('button').first().click();
      await page.waitForSelector('.settings-confirm');
      await state('settings, clear data question');
    }
  }

  await helpers.sidebar(page, 'about').click();
  await page.waitForSelector('.about-view');
  await state('about');
  await page.locator('.notice-trigger').click();
  await page.waitForSelector('.notice-detail article');
  await state('notifications');
  // Everything is read once it was shown: the unread filter is empty.
  await page.locator('.notice-filters button').nth(1).click();
  await page.waitForSelector('.notice-empty');
  await state('notifications, none unread');
  await press_escape('.notice-dialog');
  await page.locator('.sidebar-collapse').click();
  await page.waitForSelector('.shell.is-collapsed');
  await state('about, sidebar collapsed');
  return page;
}
