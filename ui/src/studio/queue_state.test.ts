import { describe, expect, it } from 'vitest';
import type { ImageResult } from '../bridge/commands';
import { apply_results } from './job_results';
import type { QueueItem } from './queue';
import { QueueIndex, case_folding, filtered_positions } from './queue_index';
import { change_entries, queue_state, with_items, with_run, type QueueState } from './queue_state';
import { run_counts } from './run_counts';

const item = (path: string, status?: QueueItem['status']): QueueItem => ({ path, name: path, size: 10, width: 1, height: 1, status });

describe('apply_results', () => {
  it('folds results in their order: the last one of a path decides, every field set from it', () => {
    const state = queue_state([item('a', 'queued'), item('b', 'queued'), item('c', 'queued')]);
    const next = apply_results(state, [
      { path: 'a', output: null, size: 0 },
      { path: 'b', output: null, size: 0 },
      { path: 'a', output: '/out/a.webp', size: 4 },
      { path: 'b', error: 'Błąd dekodowania', size: 0 },
      { path: 'c', output: null, size: 0 },
    ]);
    expect(next.items.map(({ path, status, output, resultSize, error }) => ({ path, status, output, resultSize, error }))).toEqual([
      { path: 'a', status: 'done', output: '/out/a.webp', resultSize: 4, error: undefined },
      { path: 'b', status: 'error', output: undefined, resultSize: 0, error: 'Błąd dekodowania' },
      { path: 'c', status: 'processing', output: undefined, resultSize: 0, error: undefined },
    ]);
    // A retried file that failed before ends without its old error.
    expect(apply_results(next, [{ path: 'b', output: '/out/b.webp', size: 3 }]).items[1]).toMatchObject({
      status: 'done',
      error: undefined,
    });
  });

  it('leaves the other entries and the index as they were; results for paths not queued change nothing', () => {
    const state = queue_state([item('a'), item('b'), item('c')]);
    const next = apply_results(state, [{ path: 'b', output: '/out/b', size: 1 }]);
    expect(next.index).toBe(state.index);
    expect(next.items[0]).toBe(state.items[0]);
    expect(next.items[2]).toBe(state.items[2]);
    expect(state.items[1].status).toBeUndefined();
    expect(apply_results(state, [{ path: 'z', output: '/out/z', size: 1 }])).toBe(state);
  });
});

describe('the run counts kept as entries change', () => {
  const statuses = (state: QueueState) => state.items.map((entry) => entry.status ?? '-').join(' ');

  it('follow a run through results, a failure, its retry, a skip and the end', () => {
    let state = queue_state(['a', 'b', 'c', 'd', 'e'].map((path) => item(path)));
    state = with_run(state, ['a', 'b', 'c', 'd']);
    state = change_entries(state, ['a', 'b', 'c', 'd'], (entry) => ({ ...entry, status: 'queued' }));
    expect(state.counts).toEqual({ finished: 0, processing: 0, queued: 4, errors: 0, total: 4 });
    state = apply_results(state, [
      { path: 'a', output: null, size: 0 },
      { path: 'a', output: '/out/a', size: 1 },
      { path: 'b', error: 'Filename conflict: b', size: 0 },
      { path: 'c', output: null, size: 0 },
      // Not in the run: counted nowhere.
      { path: 'e', output: '/out/e', size: 1 },
    ]);
    expect(statuses(state)).toBe('done error processing queued done');
    expect(state.counts).toEqual({ finished: 2, processing: 1, queued: 1, errors: 1, total: 4 });
    // The conflict's retry: the failed entry is processed again and done.
    state = apply_results(state, [{ path: 'b', output: null, size: 0 }]);
    expect(state.counts).toEqual({ finished: 1, processing: 2, queued: 1, errors: 0, total: 4 });
    state = apply_results(state, [{ path: 'b', output: '/out/b', size: 1 }]);
    // The run's end cancels what had no final result.
    state = change_entries(state, ['a', 'b', 'c', 'd'], (entry) =>
      entry.status === 'queued' || entry.status === 'processing' ? { ...entry, status: 'cancelled' } : entry,
    );
    expect(state.counts).toEqual({ finished: 2, processing: 0, queued: 0, errors: 0, total: 4 });
    // The done entries removed after the run: the total counts what is left of the run.
    state = with_items(
      state,
      state.items.filter((entry) => entry.status !== 'done'),
    );
    expect(state.counts).toEqual({ finished: 0, processing: 0, queued: 0, errors: 0, total: 2 });
    state = with_items(state, []);
    expect(state.counts).toEqual({ finished: 0, processing: 0, queued: 0, errors: 0, total: 0 });
    // A late result of a cleared entry.
    expect(apply_results(state, [{ path: 'c', output: '/out/c', size: 1 }])).toBe(state);
  });

  it('stay equal to a recount through a long random mix of batches, retries, skips, imports and clears', () => {
    // A fixed sequence: the same cases on every run.
    let seed = 7;
    const random = (n: number) => {
      seed = (seed * 1_103_515_245 + 12_345) % 2_147_483_648;
      return seed % n;
    };
    let next = 0;
    const fresh = (n: number) => Array.from({ length: n }, () => item(`/p${next++}`));
    let state = queue_state(fresh(40));
    const pick = () =>
      state.items.length === 0 || random(10) === 0 ? `/p${random(next + 5)}` : state.items[random(state.items.length)].path;
    for (let step = 0; step < 3000; step++) {
      const action = random(100);
      if (action < 3) {
        const paths = state.items.filter(() => random(3) > 0).map((entry) => entry.path);
        state = with_run(state, paths);
        state = change_entries(state, paths, ({ error: _e, output: _o, resultSize: _r, ...entry }) => ({ ...entry, status: 'queued' }));
      } else if (action < 80) {
        const batch: ImageResult[] = Array.from({ length: 1 + random(12) }, () => {
          const outcome = random(3);
          return { path: pick(), output: outcome === 1 ? '/out' : null, size: 1, error: outcome === 2 ? 'Błąd' : undefined };
        });
        state = apply_results(state, batch);
      } else if (action < 88) {
        state = change_entries(state, [pick()], (entry) => ({ ...entry, status: 'cancelled' }));
      } else if (action < 93) {
        state = change_entries(state, state.run, (entry) =>
          entry.status === 'queued' || entry.status === 'processing' ? { ...entry, status: 'cancelled' } : entry,
        );
      } else if (action < 97) {
        state = with_items(state, [...state.items, ...fresh(1 + random(5))]);
      } else if (action < 99) {
        state = with_items(
          state,
          state.items.filter((entry) => entry.status !== 'done'),
        );
      } else {
        state = with_items(state, []);
      }
      expect(state.counts, `step ${step}`).toEqual(run_counts(state.items, state.run));
    }
  });
});

describe('the search', () => {
  // Names whose letters some locale lower-cases in its own way, and ordinary ones.
  const names = [
    'IMG_0001.JPG',
    'İstanbul.jpg',
    'ISPARTA.png',
    'Ìlona.webp',
    'JĮ Ĩ.tif',
    'STRAßE.jpg',
    'ΟΔΟΣ.png',
    'DSC_7.jpeg',
    'Łódź.jpg',
  ];

  it.each(['en', 'pl', 'de', 'fr', 'it', 'tr', 'az', 'lt', undefined])('lower-cases as toLocaleLowerCase(%s) does', (locale) => {
    const fold = case_folding(locale);
    for (const name of names) expect(fold(name)).toBe(name.toLocaleLowerCase(locale));
  });

  it('matches what the locale-aware search matched, and filters nothing without a search or a status filter', () => {
    const queue = names.map((name, at) => ({ ...item(`/${at}`), name }));
    const index = new QueueIndex(queue);
    for (const search of ['img', 'IMG', 'i', 'İ', 'ı', 'istanbul', 'strasse', 'straße', 'οδος', 'όδος', 'ł', '']) {
      const before = queue
        .filter((entry) => entry.name.toLocaleLowerCase().includes(search.toLocaleLowerCase()))
        .map((entry) => entry.path);
      const positions = filtered_positions(index, search, 'all', queue);
      expect(
        (positions ?? queue.map((_, at) => at)).map((at) => queue[at].path),
        search,
      ).toEqual(before);
    }
    expect(filtered_positions(index, '', 'all', [])).toBeNull();
  });
});
