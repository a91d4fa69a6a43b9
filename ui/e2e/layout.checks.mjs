// Every text of every view whole, in each language, at the window's smallest size (1000 × 700)
// and at 1440 × 960: no text cut by a box that hides its overflow, no status pill outside its tile
// or over the tile's tick box. With VELMORA_E2E_SCREENSHOTS set, a picture of each view in German
// at 1000 × 700 is written to that folder.
import { import_queue, open_in } from './launch.mjs';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

export const SIZES = [
  [1000, 700],
  [1440, 960],
];
export const LANGUAGES = ['pl', 'en', 'de', 'fr', 'it'];
const SCREENSHOTS = process.env.VELMORA_E2E_SCREENSHOTS ?? '';

const PIXEL = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const image = (name) => ({ path: `/photos/${name}`, name, format: 'Jpeg', size: 2_411_724, width: 4000, height: 3000 });
const IMAGES = ['harbour-at-dusk.jpg', 'b.jpg', 'c.jpg', 'd.jpg', 'e.jpg', 'f.jpg'].map(image);
const ALL_OPERATIONS = ['resize', 'crop', 'convert', 'rotate', 'color', 'sharpen', 'watermark', 'ai'];

const day = (offset) => new Date(Date.now() + offset * 86_400_000).toISOString();
const JOB = (id, status, patch = {}) => ({
  id,
  createdAt: day(-id),
  status,
  pipeline: {
    presetName: 'Web optimized',
    format: 'webp',
    output: '/photos/Velmora',
    operationOrder: ['resize', 'convert'],
    resize: true,
    convert: true,
  },
  title: '',
  notes: '',
  finishedAt: day(-id + 0.01),
  total: 12,
  done: status === 'completed' ? 12 : 4,
  errors: status === 'error' ? 8 : 0,
  inputSize: 31_457_280,
  outputSize: 9_437_184,
  saved: 22_020_096,
  thumbnail: null,
  duration: 95.4,
  ...patch,
});
const DASHBOARD = {
  items: [JOB(1, 'completed'), JOB(2, 'error'), JOB(3, 'cancelled'), JOB(4, 'interrupted'), JOB(5, 'running')],
  total: 5,
  presets: ['', 'Web optimized'],
  stats: { processed: 120, errors: 8, saved: 220_200_960, duration: 954, successRate: 93.3 },
};
const NOTICES = [
  {
    id: 'n1',
    title: 'Velmora 0.2',
    body: 'Neu in dieser Version',
    published_at: day(-0.2),
    expires_at: day(30),
    category: 'news',
    blocks: [{ type: 'markdown', text: '## Schritte\n\n1. Erstens\n2. Zweitens\n\n- Punkt\n\n> Zitat' }],
  },
];

/**
 * The shell with a scripted back end whose Studio holds six images in every run state; `extra`
 * adds stored entries and back-end answers.
 */
export async function open_full_page(helpers, language, size, extra = {}) {
  return open_in(helpers, {
    language,
    size,
    storage: {
      'velmora.settings': JSON.stringify({ operationOrder: ALL_OPERATIONS, rotation: 90, sharpen: 1, contrast: 10, aiMarker: true }),
      ...extra.storage,
    },
    bridge: {
      'plugin:dialog|open': { value: ['/photos'] },
      import_images: { value: { images: IMAGES, leftOut: [] } },
      inspect_image: { value: { preview: PIXEL, format: 'Jpeg', width: 4000, height: 3000, color: 'Rgb8', metadata: [] } },
      process_images: { hold: true },
      load_history_dashboard: { value: DASHBOARD },
      gateway_notifications: { value: { items: NOTICES, next_cursor: '' } },
      load_watch_history: { value: [] },
      check_app_updates: { value: { available: false, version: '0.1.2' } },
      app_update_status: { value: { available: false, downloaded: false } },
      ...extra.bridge,
    },
  });
}

/** Queues the six images and leaves them queued, in progress, done, failed and new (one each, plus one queued). */
export async function queue_in_every_state(page) {
  await import_queue(page);
  await page.locator('.action-process').click();
  await page.waitForFunction(() => window.__bridge.waiting('process_images') === 1);
  const paths = IMAGES.slice(0, 5).map((i) => i.path);
  await page.evaluate((p) => {
    const emit = window.__bridge.emit;
    emit('job-started', { pipeline: { format: 'webp' }, paths: p });
    emit('image-result', { path: p[1], size: 0, outputs: [] });
    emit('image-result', { path: p[2], size: 0, outputs: [] });
    emit('image-result', { path: p[2], output: '/photos/Velmora/c.webp', size: 400_000, outputs: [] });
    emit('image-result', { path: p[3], size: 0, outputs: [] });
    emit('image-result', { path: p[3], size: 0, error: 'Nieobsługiwany format', outputs: [] });
  }, paths);
  await page.waitForSelector('.file-row .status.error');
}

/**
 * Texts cut off: a text node whose line boxes reach outside an ancestor that hides its overflow on
 * that axis (with no scrolling box between them), and boxes that end their text in an ellipsis
 * while it doesn't fit. One line per fault: the text, the clipping element and the overshoot.
 */
export function clipped_texts(page, interfaceTexts = []) {
  return page.evaluate((known) => {
    const interfaceText = new Set(known);
    const faults = [];
    const describe = (element) =>
      element.tagName.toLowerCase() +
      (element.className && typeof element.className === 'string' ? '.' + element.className.trim().split(/\s+/).join('.') : '');
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) {
      const node = walker.currentNode;
      const text = node.textContent.trim();
      if (!text || !node.parentElement || node.parentElement.closest('[hidden], [aria-hidden="true"], script, style')) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      const rects = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
      if (rects.length === 0) continue;
      for (let element = node.parentElement; element && element !== document.body; element = element.parentElement) {
        const style = getComputedStyle(element);
        if (style.display === 'contents') continue;
        const scrollsX = ['auto', 'scroll'].includes(style.overflowX);
        const scrollsY = ['auto', 'scroll'].includes(style.overflowY);
        const hidesX = ['hidden', 'clip'].includes(style.overflowX);
        const hidesY = ['hidden', 'clip'].includes(style.overflowY);
        const box = element.getBoundingClientRect();
        if (box.width <= 2 || box.height <= 2) break;
        // Data (a file name, a path) shortened with its whole text in the tooltip is shown whole on
        // demand; an interface text never is.
        const tooltip = element.closest('[title]')?.getAttribute('title') ?? '';
        if (!interfaceText.has(text) && tooltip.includes(text)) break;
        if (style.textOverflow === 'ellipsis' && element.scrollWidth > element.clientWidth + 1) {
          faults.push(`"${text}" ends in an ellipsis in ${describe(element)}`);
          break;
        }
        const left = Math.min(...rects.map((r) => r.left)),
          right = Math.max(...rects.map((r) => r.right));
        const top = Math.min(...rects.map((r) => r.top)),
          bottom = Math.max(...rects.map((r) => r.bottom));
        if (hidesX && (left < box.left - 1 || right > box.right + 1)) {
          faults.push(`"${text}" cut sideways by ${describe(element)} (${Math.round(Math.max(box.left - left, right - box.right))} px)`);
          break;
        }
        if (hidesY && (top < box.top - 1 || bottom > box.bottom + 1)) {
          faults.push(`"${text}" cut vertically by ${describe(element)} (${Math.round(Math.max(box.top - top, bottom - box.bottom))} px)`);
          break;
        }
        if (scrollsX || scrollsY) break;
      }
    }
    return faults;
  }, interfaceTexts);
}

/**
 * Status pills of grid tiles that leave their tile or cover its tick box (wrapping inside is fine);
 * texts of table rows outside their row.
 */
export function tile_faults(page) {
  return page.evaluate(() => {
    const faults = [];
    const inside = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;
    const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    for (const tile of document.querySelectorAll('.queue-grid .file-row')) {
      const box = tile.getBoundingClientRect();
      const tick = tile.querySelector('.queue-check')?.getBoundingClientRect();
      for (const pill of tile.querySelectorAll('.status')) {
        const r = pill.getBoundingClientRect();
        const name = `"${pill.textContent.trim()}"`;
        if (!inside(r, box)) faults.push(`${name} leaves its tile`);
        if (tick && overlap(r, tick)) faults.push(`${name} covers the tick box`);
      }
    }
    // Table rows: every text within its row, and room for the file name.
    for (const row of document.querySelectorAll('.queue-list:not(.queue-grid) .file-row')) {
      const box = row.getBoundingClientRect();
      const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
      while (walker.nextNode()) {
        const text = walker.currentNode.textContent.trim();
        if (!text) continue;
        const range = document.createRange();
        range.selectNodeContents(walker.currentNode);
        for (const r of range.getClientRects()) {
          if (r.width > 0 && !inside(r, box)) {
            faults.push(`"${text}" leaves its table row`);
            break;
          }
        }
      }
      const name = row.querySelector('.queue-name')?.getBoundingClientRect();
      if (name && name.width < 60) faults.push(`the file name has ${Math.round(name.width)} px`);
    }
    return faults;
  });
}

/** Boxes of the Studio's frame, and which of its boxes scroll. */
function studio_boxes(page) {
  return page.evaluate(() => {
    const box = (selector) => {
      const element = document.querySelector(selector);
      const r = element.getBoundingClientRect();
      return {
        top: Math.round(r.top),
        bottom: Math.round(r.bottom),
        left: Math.round(r.left),
        right: Math.round(r.right),
        scrolls: ['auto', 'scroll'].includes(getComputedStyle(element).overflowY) && element.scrollHeight > element.clientHeight + 1,
        scrollTop: Math.round(element.scrollTop),
      };
    };
    return {
      main: box('.shell-content'),
      heading: box('.page-heading'),
      files: box('.studio-files'),
      rail: box('.studio-rail'),
      bar: box('.action-bar'),
    };
  });
}

export function register(helpers) {
  const { test, check, equal, sidebar, TABLE } = helpers;
  const interfaceTexts = TABLE.flat();

  const many = Array.from({ length: 30 }, (_, i) => image(`photo-${i}.jpg`));
  const studio = (size) =>
    open_in(helpers, {
      size,
      storage: { 'velmora.settings': JSON.stringify({ operationOrder: ALL_OPERATIONS }) },
      bridge: { 'plugin:dialog|open': { value: ['/photos'] }, import_images: { value: { images: many, leftOut: [] } } },
    });

  for (const size of SIZES) {
    test(`Layout at ${size.join(' × ')}: the Studio's rail spans the heading's row; it and the files column scroll by themselves`, async () => {
      const page = await studio(size);
      await import_queue(page);
      const before = await studio_boxes(page);
      equal(
        [before.rail.top, before.rail.bottom],
        [before.main.top, before.main.bottom],
        'rail from the top to the bottom of the main area',
      );
      check(before.heading.right <= before.rail.left && before.files.right <= before.rail.left, 'heading and files left of the rail');
      check(before.rail.scrolls && before.files.scrolls && !before.main.scrolls, `scrolling boxes: ${JSON.stringify(before)}`);
      // Each column to its end: the other one and the heading stay; the last of each is above the bar.
      const to_end = (selector) => page.locator(selector).evaluate((e) => e.scrollTo(0, e.scrollHeight));
      await to_end('.studio-rail');
      let now = await studio_boxes(page);
      check(now.rail.scrollTop > 0 && now.files.scrollTop === 0 && now.heading.top === before.heading.top, 'rail scrolled alone');
      const last = (selector) =>
        page
          .locator(selector)
          .last()
          .evaluate((e) => Math.round(e.getBoundingClientRect().bottom));
      check((await last('.studio-rail button, .studio-rail input')) <= now.bar.top, "the rail's last control above the action bar");
      await to_end('.studio-files');
      now = await studio_boxes(page);
      check(now.files.scrollTop > 0 && now.rail.scrollTop > 0 && now.heading.top === before.heading.top, 'files scrolled alone');
      check((await last('.studio-files .file-row')) <= now.bar.top, 'the last file above the action bar');
      await page.close();
    });
  }

  test('Layout at 740 × 700: one column that scrolls as a whole', async () => {
    const page = await studio([740, 700]);
    await import_queue(page);
    const boxes = await studio_boxes(page);
    check(boxes.main.scrolls && !boxes.rail.scrolls && !boxes.files.scrolls, `scrolling boxes: ${JSON.stringify(boxes)}`);
    check(boxes.rail.top >= boxes.files.bottom, 'the rail under the files');
    await page.close();
  });

  // The icons-only sidebar: a narrow window (as the real window at twice the text size) or collapsed.
  for (const [size, collapsed] of [
    [[1440, 960], false],
    [[1440, 960], true],
    [[720, 700], false],
  ]) {
    test(`Layout at ${size.join(' × ')}${collapsed ? ', sidebar collapsed' : ''}: the collapse button beside or under the logo, never over it`, async () => {
      const page = await open_in(helpers, { size });
      if (collapsed) await page.locator('.sidebar-collapse').click();
      await page.waitForFunction((c) => document.querySelector('.shell').classList.contains('is-collapsed') === c, collapsed);
      const [logo, button, bar] = await Promise.all(
        ['.sidebar-symbol', '.sidebar-collapse', '.sidebar'].map((s) =>
          page.locator(s).evaluate((e) => e.getBoundingClientRect().toJSON()),
        ),
      );
      const overlap = logo.left < button.right && button.left < logo.right && logo.top < button.bottom && button.top < logo.bottom;
      check(!overlap, `collapse button ${JSON.stringify(button)} over the logo ${JSON.stringify(logo)}`);
      check(button.left >= bar.left && button.right <= bar.right, 'the button inside the sidebar');
      await page.close();
    });
  }

  for (const size of SIZES) {
    for (const language of LANGUAGES) {
      test(`Layout at ${size.join(' × ')} in "${language}": every text of every view whole`, async () => {
        const page = await open_full_page(helpers, language, size);
        const shots = SCREENSHOTS !== '' && language === 'de' && size[0] === 1000;
        if (shots) mkdirSync(SCREENSHOTS, { recursive: true });
        const faults = [];
        const look = async (where, shown = null) => {
          if (shown)
            await page
              .locator(shown)
              .first()
              .evaluate((e) => e.scrollIntoView({ block: 'center' }));
          await page.waitForTimeout(80);
          // A fault shown in every view (the sidebar's) is named once, with the first view.
          for (const fault of await clipped_texts(page, interfaceTexts)) {
            if (!faults.some((known) => known.endsWith(`: ${fault}`))) faults.push(`${where}: ${fault}`);
          }
          if (shots) await page.screenshot({ path: join(SCREENSHOTS, `${where}.png`) });
        };
        await queue_in_every_state(page);
        faults.push(...(await tile_faults(page)).map((fault) => `studio grid: ${fault}`));
        await look('studio-grid', '.queue-grid .file-row');
        await page.locator('.queue-heading button[aria-pressed]').first().click();
        await page.waitForSelector('.queue-tools');
        await look('studio-tools');
        await page.locator('.queue-layouts button').first().click();
        faults.push(...(await tile_faults(page)).map((fault) => `studio table: ${fault}`));
        await look('studio-table', '.queue-list .file-row');
        // The run ends; the page shows the results.
        await page.evaluate(() => window.__bridge.settle('process_images', { value: null }));
        await page.waitForSelector('.history-workspace');
        await page.waitForSelector('.history-view tbody tr:not(.history-empty)');
        await look('results');
        await sidebar(page, 'studio').click();
        await page.locator('.add-operation').click();
        await page.waitForSelector('.operation-picker');
        await look('studio-operation-picker');
        await page.keyboard.press('Escape');
        await page.waitForSelector('.operation-picker', { state: 'detached' });
        await sidebar(page, 'settings').click();
        for (let index = 0; index < 8; index++) {
          await page.locator('.settings-nav button').nth(index).click();
          await look(`settings-${index + 1}`);
        }
        await sidebar(page, 'about').click();
        await look('about');
        await page.locator('.notice-trigger').click();
        await page.waitForSelector('.notice-detail article');
        await look('notifications');
        equal(faults, [], 'clipped texts');
        equal(page.errors, [], 'page errors');
        await page.close();
      });
    }
  }

  // The action bar floats over the content: what lies under it scrolls clear of it, and the focus
  // scrolls each control clear of it too.
  for (const size of SIZES) {
    test(`Action bar at ${size.join(' × ')}: each control of the pipeline column and of the Results view that takes the focus is above it`, async () => {
      const page = await open_full_page(helpers, 'en', size);
      await import_queue(page);
      await page.locator('.export-panel button[aria-expanded="false"]').click();
      // The rail runs on under the bar (its end, scrolled to, clears it: checked above).
      const faults = (await covered_when_tabbed(page, '.studio-rail')).map((f) => `studio, by Tab: ${f}`);
      // While a job runs, the Results view shows the bar too.
      await page.locator('.action-process').click();
      await page.waitForFunction(() => window.__bridge.waiting('process_images') === 1);
      await sidebar(page, 'results').click();
      await page.waitForSelector('.history-view tbody tr:not(.history-empty)');
      faults.push(...(await covered_when_scrolled_to_end(page, '.history-workspace')).map((f) => `results, scrolled to the end: ${f}`));
      faults.push(...(await covered_when_tabbed(page, '.history-workspace')).map((f) => `results, by Tab: ${f}`));
      equal(faults, [], 'controls under the action bar');
      await page.close();
    });
  }
}

const CONTROLS = 'button:not([disabled]), input:not([disabled]), select, textarea, a[href], [tabindex="0"], summary';

/** The controls inside `within` that, with the box that scrolls it (the rail or the content) at its end, still reach under the bar. */
function covered_when_scrolled_to_end(page, within) {
  return page.evaluate(
    ([within, controls]) => {
      const content = document.querySelector(within).closest('.studio-rail, .shell-content');
      content.scrollTop = content.scrollHeight;
      const bar = document.querySelector('.action-bar').getBoundingClientRect();
      // A control that a box of its own scrolls out of sight is brought back by that box (the Tab walk checks those).
      const clipped_inside = (element) => {
        const box = element.getBoundingClientRect();
        for (let up = element.parentElement; up && up !== content; up = up.parentElement) {
          if (getComputedStyle(up).overflowY === 'visible') continue;
          const clip = up.getBoundingClientRect();
          if (box.top >= clip.bottom || box.bottom <= clip.top) return true;
        }
        return false;
      };
      return [...document.querySelector(within).querySelectorAll(controls)]
        .filter((e) => e.getClientRects().length > 0 && !clipped_inside(e) && e.getBoundingClientRect().bottom > bar.top + 0.5)
        .map(
          (e) =>
            `${(e.getAttribute('aria-label') ?? e.textContent).trim().slice(0, 40)} ends at ${e.getBoundingClientRect().bottom}, the bar starts at ${bar.top}`,
        );
    },
    [within, CONTROLS],
  );
}

/** Tab from the first control inside `within` to its last: each focused control that is not whole above the bar. */
async function covered_when_tabbed(page, within) {
  await page.evaluate(
    ([within, controls]) => {
      for (const box of document.querySelectorAll('.shell-content, .studio-rail, .studio-files')) box.scrollTop = 0;
      document.querySelector(within).querySelector(controls).focus();
    },
    [within, CONTROLS],
  );
  const faults = [];
  for (let step = 0; step < 300; step++) {
    const state = await page.evaluate((within) => {
      const focused = document.activeElement;
      if (!focused || !document.querySelector(within).contains(focused)) return null;
      const box = focused.getBoundingClientRect();
      const bar = document.querySelector('.action-bar').getBoundingClientRect();
      const header = document.querySelector('.shell-header').getBoundingClientRect();
      return {
        name: (focused.getAttribute('aria-label') ?? focused.textContent).trim().slice(0, 40),
        covered: box.bottom > bar.top + 0.5 || box.top < header.bottom - 0.5,
        box: [box.top, box.bottom],
        room: [header.bottom, bar.top],
      };
    }, within);
    if (state === null) break;
    if (state.covered) faults.push(`${state.name} at ${state.box.join('–')}, outside ${state.room.join('–')}`);
    await page.keyboard.press('Tab');
  }
  return faults;
}
