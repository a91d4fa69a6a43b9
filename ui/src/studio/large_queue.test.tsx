// The Studio's queue with 10,000 images against a scripted bridge: the rows drawn follow the
// scrolling, thumbnails are asked for drawn rows only and never twice, estimates only where they are
// drawn (the table, not the grid the queue opens as), and the job's results reach the queue in one
// drawing.

import { Profiler, createElement, type ComponentProps, type ReactNode } from 'react';
import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { apply_language } from '../i18n/language_store';
import { install_fake_bridge, remove_fake_bridge, type FakeBridge } from '../testing/fake_bridge';
import { ActionBar } from './ActionBar';
import type * as Operations from './OperationsPanel';
import type * as Thumbnails from './ThumbnailButton';
import { QueuePanel } from './QueuePanel';
import { StudioView } from './StudioView';
import { useEstimates } from './use_estimates';
import { useStudio, type Studio } from './use_studio';

// The paths whose thumbnails are drawn, in turn: a row drawn again draws its thumbnail again.
const thumbnailDrawings = vi.hoisted(() => ({ paths: [] as string[] }));
vi.mock('./ThumbnailButton', async (importOriginal) => {
  const actual = await importOriginal<typeof Thumbnails>();
  return {
    ...actual,
    ThumbnailButton: (props: ComponentProps<typeof actual.ThumbnailButton>) => {
      thumbnailDrawings.paths.push(props.item.path);
      return createElement(actual.ThumbnailButton, props);
    },
  };
});

// How often the Studio's rail (its operations panel) was drawn.
const railDrawings = vi.hoisted(() => ({ count: 0 }));
vi.mock('./OperationsPanel', async (importOriginal) => {
  const actual = await importOriginal<typeof Operations>();
  return {
    ...actual,
    OperationsPanel: (props: ComponentProps<typeof actual.OperationsPanel>) => {
      railDrawings.count++;
      return createElement(actual.OperationsPanel, props);
    },
  };
});

const COUNT = 10_000;
const images = Array.from({ length: COUNT }, (_, i) => ({
  path: `/photos/IMG_${String(i).padStart(5, '0')}.jpg`,
  name: `IMG_${String(i).padStart(5, '0')}.jpg`,
  format: 'Jpeg',
  size: 3_000_000,
  width: 4000,
  height: 3000,
}));

// A layout for jsdom: the list's lines 50 px apart from y = 100, four tiles a line, moved up by `scroll`.
let scroll = 0;
const LINE = 50;
const COLUMNS = 4;
function rect(top: number, height: number): DOMRect {
  return { top, bottom: top + height, height, left: 0, right: 100, width: 100, x: 0, y: top, toJSON: () => ({}) } as DOMRect;
}

let bridge: FakeBridge;
// Set, process_images is held until the test ends the job.
let finish_job: (() => void) | null = null;
let studio: Studio;
let commits = 0;

function Harness() {
  studio = useStudio({ fail: () => {}, fail_with: () => {}, clear_banner: () => {}, show: () => {} });
  const estimates = useEstimates(studio.index, studio.browser_files, studio.files_version, studio.studio.config, studio.busy);
  return (
    <>
      <QueuePanel studio={studio} estimates={estimates} />
      <ActionBar studio={studio} />
    </>
  );
}

// The whole Studio view: the queue and the rail beside it.
function StudioHarness() {
  studio = useStudio({ fail: () => {}, fail_with: () => {}, clear_banner: () => {}, show: () => {} });
  return <StudioView studio={studio} hidden={false} units="px" />;
}

function draw(children: ReactNode) {
  return render(
    <Profiler id="studio" onRender={() => commits++}>
      {children}
    </Profiler>,
  );
}

const drawn = () => [...document.querySelectorAll('.file-row')].map((row) => Number(row.getAttribute('aria-posinset')));
const asked = (cmd: string) => bridge.calls.filter((call) => call.cmd === cmd).map((call) => call.args.path as string);

beforeEach(() => {
  scroll = 0;
  commits = 0;
  finish_job = null;
  vi.spyOn(HTMLElement.prototype, 'getClientRects').mockImplementation(() => [rect(0, 1)] as unknown as DOMRectList);
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
    const row = this.dataset.row;
    if (row === undefined) return rect(0, 0);
    return rect(100 + Math.floor(Number(row) / COLUMNS) * LINE - scroll, LINE - 10);
  });
  bridge = install_fake_bridge((cmd, args) => {
    if (cmd === 'import_images') return { images, leftOut: [] };
    if (cmd === 'inspect_image')
      return { preview: `data:${String(args.path)}`, format: 'Jpeg', width: 4000, height: 3000, color: '', metadata: [] };
    if (cmd === 'estimate_image') return 1_000_000;
    if (cmd === 'process_images' && finish_job) return new Promise<null>((resolve) => (finish_job = () => resolve(null)));
    return null;
  });
});

afterEach(() => {
  cleanup();
  remove_fake_bridge();
  vi.restoreAllMocks();
});

async function scroll_to(y: number) {
  scroll = y;
  await act(async () => {
    window.dispatchEvent(new Event('scroll'));
    await new Promise((resolve) => setTimeout(resolve, 50));
  });
}

describe('a queue of 10,000 images', () => {
  it('draws the rows in view only, follows the scrolling, and asks for thumbnails of drawn rows once and for no estimate in the grid', async () => {
    draw(<Harness />);
    await act(() => studio.import_paths(['/photos']));
    // 768 px of window: lines 0 to 13 (the list starts at y = 100) and 3 lines more.
    expect(drawn()).toEqual(Array.from({ length: 17 * COLUMNS }, (_, i) => i + 1));
    expect(document.querySelector('.file-row')?.getAttribute('aria-setsize')).toBe('500');
    expect(document.querySelector('.queue-note')).not.toBeNull();
    await act(() => new Promise((resolve) => setTimeout(resolve, 800)));
    const first = asked('inspect_image');
    expect(new Set(first)).toEqual(new Set(images.slice(0, 17 * COLUMNS).map((image) => image.path)));
    expect(studio.list.layout).toBe('grid');

    // Ten lines down and back: the rows that left and came back keep their thumbnails.
    await scroll_to(10 * LINE);
    expect(drawn()[0]).toBe(5 * COLUMNS + 1);
    await scroll_to(0);
    await act(() => new Promise((resolve) => setTimeout(resolve, 100)));
    const near = asked('inspect_image');
    expect(new Set(near).size).toBe(near.length);
    expect(near).toHaveLength(first.length + 10 * COLUMNS);
    expect(document.querySelector('.file-row img')?.getAttribute('src')).toBe(`data:${images[0].path}`);

    // Down by 100 lines: lines 98 to 113 in view, 3 more around them.
    await scroll_to(100 * LINE);
    expect(drawn()).toEqual(Array.from({ length: (117 - 95) * COLUMNS }, (_, i) => 95 * COLUMNS + i + 1));
    const list = document.querySelector<HTMLElement>('.queue-list')!;
    expect(list.style.paddingTop).toBe(`${95 * LINE}px`);
    expect(list.style.paddingBottom).toBe(`${(125 - 117) * LINE}px`);
    // Back to the top: the thumbnails still at hand are not asked for again.
    await scroll_to(0);
    await act(() => new Promise((resolve) => setTimeout(resolve, 100)));
    expect(drawn()[0]).toBe(1);
    const all = asked('inspect_image');
    const counts = new Map<string, number>();
    for (const path of all) counts.set(path, (counts.get(path) ?? 0) + 1);
    // Only rows far off (more than the store keeps) are asked for again.
    const again = [...counts].filter(([, n]) => n > 1).map(([path]) => images.findIndex((image) => image.path === path));
    expect(again.every((index) => index < 17 * COLUMNS)).toBe(true);
    expect(all.every((path) => images.findIndex((image) => image.path === path) < 117 * COLUMNS)).toBe(true);
    expect(asked('estimate_image')).toEqual([]);

    // The table draws estimate lines: the drawn rows' estimates are asked for, each once.
    act(() => studio.list.setLayout('table'));
    await act(() => new Promise((resolve) => setTimeout(resolve, 800)));
    const estimates = asked('estimate_image');
    expect(estimates.length).toBeGreaterThan(0);
    expect(new Set(estimates).size).toBe(estimates.length);
    const rows = new Set(drawn().map((position) => images[position - 1].path));
    expect(estimates.every((path) => rows.has(path))).toBe(true);
  });

  it('folds a burst of results into one drawing, in order, losing none; a conflict keeps the job it came from', async () => {
    draw(<Harness />);
    await act(() => studio.import_paths(['/photos']));
    await act(() => new Promise((resolve) => setTimeout(resolve, 50)));
    const paths = images.map((image) => image.path);
    // Results of rows out of view draw no row again; a drawn row's result draws that row alone. (The
    // action bar's thumbnail, of the first entry, is drawn with the bar.)
    const drawn_since = (from: number) => thumbnailDrawings.paths.slice(from).filter((path) => path !== paths[0]);
    const from = thumbnailDrawings.paths.length;
    act(() => {
      for (const path of paths.slice(5000, 5100)) bridge.emit('image-result', { path, output: null, size: 0 });
    });
    await act(() => new Promise((resolve) => setTimeout(resolve, 150)));
    expect(studio.queue[5000].status).toBe('processing');
    expect(drawn_since(from)).toEqual([]);
    act(() => bridge.emit('image-result', { path: paths[3], output: null, size: 0 }));
    await act(() => new Promise((resolve) => setTimeout(resolve, 150)));
    expect(drawn_since(from)).toEqual([paths[3]]);
    // A row passed by is still drawn anew in another language.
    act(() => apply_language('en'));
    expect(document.querySelector('.queue-check')?.getAttribute('aria-label')).toBe(`Select ${images[0].name}`);
    act(() => apply_language('pl'));
    const before = commits;
    act(() => {
      bridge.emit('job-started', { pipeline: { format: 'webp', runtime: { counterOffset: 0, collision: 'ask' } }, paths });
      for (const path of paths) bridge.emit('image-result', { path, output: null, size: 0 });
      for (const path of paths) bridge.emit('image-result', { path, output: `/out/${path}`, size: 7 });
    });
    expect(commits).toBe(before);
    expect(studio.queue[0].status).toBeUndefined();
    await act(() => new Promise((resolve) => setTimeout(resolve, 150)));
    expect(commits - before).toBeLessThanOrEqual(2);
    expect(studio.queue.filter((item) => item.status === 'done')).toHaveLength(COUNT);
    // A conflict shows at once, with the job it came from even when another starts right after it.
    act(() => {
      bridge.emit('image-result', { path: paths[8], output: null, size: 0 });
      bridge.emit('image-result', { path: paths[9], error: 'Filename conflict: exists', size: 0 });
      bridge.emit('job-started', { pipeline: { format: 'png' }, paths: [paths[0]] });
    });
    expect(studio.conflict).toBe(paths[9]);
    expect(studio.queue[8].status).toBe('processing');
    expect(studio.queue[9]).toMatchObject({ status: 'error', error: 'Filename conflict: exists', output: undefined });
    await act(() => studio.resolve_conflict('suffix'));
    const retry = bridge.calls.find((call) => call.cmd === 'process_images')!.args;
    expect(retry.paths).toEqual([paths[9]]);
    expect(retry.pipeline).toMatchObject({ format: 'webp', runtime: { counterOffset: 9, collision: 'suffix' } });
  });

  it("shows a running job's counts as its results come, and its end cancels what had no final result", async () => {
    finish_job = () => {};
    draw(<Harness />);
    await act(() => studio.load_settings());
    await act(() => studio.import_paths(['/photos']));
    await act(() => new Promise((resolve) => setTimeout(resolve, 50)));
    const paths = images.map((image) => image.path);
    let job: Promise<void> = Promise.resolve();
    act(() => {
      job = studio.run_batch();
    });
    await act(() => new Promise((resolve) => setTimeout(resolve, 50)));
    const summary = () => document.querySelector('.action-summary')?.textContent;
    expect(summary()).toContain('Przetwarzanie · 0/10000');
    expect(summary()).toContain('oczekuje: 10000');
    act(() => {
      for (const path of paths.slice(0, 3000)) bridge.emit('image-result', { path, output: null, size: 0 });
      for (const path of paths.slice(0, 2000)) bridge.emit('image-result', { path, output: `/out/${path}`, size: 7 });
      for (const path of paths.slice(2000, 2100)) bridge.emit('image-result', { path, error: 'Błąd dekodowania', size: 0 });
    });
    await act(() => new Promise((resolve) => setTimeout(resolve, 400)));
    expect(summary()).toContain('Przetwarzanie · 2100/10000');
    expect(summary()).toMatch(/W toku: 900 · oczekuje: 7000 · błędy: 100 /);
    expect(document.querySelector('[role="progressbar"]')?.getAttribute('aria-valuenow')).toBe('2100');
    // The job ends: what had no final result is cancelled and the bar shows the selection again.
    await act(async () => {
      finish_job?.();
      await job;
    });
    expect(studio.run.counts).toEqual({ finished: 2100, processing: 0, queued: 0, errors: 100, total: 10_000 });
    expect(studio.queue.filter((item) => item.status === 'cancelled')).toHaveLength(7900);
  });
  it('draws the rail again for its own changes and the language, not for the results of a job', async () => {
    draw(<StudioHarness />);
    await act(() => studio.import_paths(['/photos']));
    await act(() => new Promise((resolve) => setTimeout(resolve, 50)));
    const before = railDrawings.count;
    // Results of entries other than the first (the rail shows the focused entry, else the first one).
    for (const batch of [1, 2, 3]) {
      act(() => {
        for (const image of images.slice(batch * 10, batch * 10 + 10))
          bridge.emit('image-result', { path: image.path, output: `/out/${image.name}`, size: 7 });
      });
      await act(() => new Promise((resolve) => setTimeout(resolve, 600)));
    }
    expect(studio.queue.slice(10, 40).every((item) => item.status === 'done')).toBe(true);
    expect(railDrawings.count).toBe(before);
    // A change of the configuration draws it; so does another language, though none of its props changed.
    act(() => studio.apply({ quality: 55 }));
    expect(railDrawings.count).toBe(before + 1);
    act(() => apply_language('en'));
    expect(document.querySelector('.studio-rail')?.textContent).toContain('Output folder');
    act(() => apply_language('pl'));
    expect(document.querySelector('.studio-rail')?.textContent).toContain('Folder docelowy');
  });
});
