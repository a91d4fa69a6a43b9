import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { WorkPool } from './work_pool';
import { EstimateRounds, estimate_line, pending_count, type EstimateMap, type RoundInput } from './estimates';

type Pending = { path: string; resolve: (value: unknown) => void; reject: (error: unknown) => void };

/** A tracker whose estimates wait until the test answers them. */
function harness(slots = 1) {
  const published: EstimateMap[] = [];
  const asked: Pending[] = [];
  const rounds = new EstimateRounds((map) => published.push(map), new WorkPool(slots));
  const estimate = (path: string) => new Promise((resolve, reject) => asked.push({ path, resolve, reject }));
  const start = (paths: string[], extra: Partial<RoundInput> = {}) =>
    rounds.start({ paths, maxWidth: 1920, maxHeight: 1920, busy: false, estimate, ...extra });
  const last = () => published[published.length - 1];
  const statuses = () => [...last().values()].map((e) => e.status);
  return { rounds, published, asked, start, last, statuses };
}

const paths = (n: number) => Array.from({ length: n }, (_, i) => `/p/${i}.png`);

describe('EstimateRounds', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('waits 600 ms, then walks the queue one file at a time with 40 ms between files', async () => {
    const h = harness();
    h.start(paths(2));
    expect(h.statuses()).toEqual(['queued', 'queued']);
    await vi.advanceTimersByTimeAsync(599);
    expect(h.asked).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.asked.map((a) => a.path)).toEqual(['/p/0.png']);
    expect(h.statuses()).toEqual(['processing', 'queued']);
    h.asked[0].resolve(1000);
    await vi.advanceTimersByTimeAsync(0);
    expect(h.last().get('/p/0.png')).toEqual({ status: 'done', size: 1000 });
    await vi.advanceTimersByTimeAsync(39);
    expect(h.asked).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.asked.map((a) => a.path)).toEqual(['/p/0.png', '/p/1.png']);
  });

  it('a change while the fifth of ten is estimated stops after it and starts again 600 ms later', async () => {
    const h = harness();
    h.start(paths(10));
    await vi.advanceTimersByTimeAsync(600);
    for (let i = 0; i < 4; i++) {
      h.asked[i].resolve(10);
      await vi.advanceTimersByTimeAsync(40);
    }
    expect(h.asked).toHaveLength(5);
    h.start(paths(10));
    expect(h.statuses()).toEqual(Array(10).fill('queued'));
    const before = h.published.length;
    h.asked[4].resolve(10);
    await vi.advanceTimersByTimeAsync(599);
    // The old round publishes nothing more and asks for nothing more.
    expect(h.published).toHaveLength(before);
    expect(h.asked).toHaveLength(5);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.asked.map((a) => a.path)[5]).toBe('/p/0.png');
  });

  it('a new round waits in the chain until the estimate in flight has answered', async () => {
    const h = harness();
    h.start(paths(2));
    await vi.advanceTimersByTimeAsync(600);
    h.start(paths(2));
    await vi.advanceTimersByTimeAsync(2000);
    expect(h.asked).toHaveLength(1);
    h.asked[0].resolve(5);
    await vi.advanceTimersByTimeAsync(0);
    expect(h.asked).toHaveLength(2);
  });

  it('gives up on an estimate after 30 s, ignores its late answer and asks for the next 40 ms later', async () => {
    const h = harness();
    h.start(paths(2));
    await vi.advanceTimersByTimeAsync(600 + 29_999);
    expect(h.statuses()[0]).toBe('processing');
    await vi.advanceTimersByTimeAsync(1);
    expect(h.last().get('/p/0.png')).toEqual({
      status: 'error',
      error: 'Analiza przekroczyła 30 s. Zmień ustawienia lub ponów analizę.',
    });
    await vi.advanceTimersByTimeAsync(40);
    expect(h.asked).toHaveLength(2);
    h.asked[0].resolve(123);
    await vi.advanceTimersByTimeAsync(0);
    expect(h.last().get('/p/0.png')?.status).toBe('error');
  });

  it.each([
    ['a negative number', -1],
    ['a text', '12'],
    ['infinity', Infinity],
    ['null', null],
  ])('counts %s as a bad result', async (_, value) => {
    const h = harness();
    h.start(paths(1));
    await vi.advanceTimersByTimeAsync(600);
    h.asked[0].resolve(value);
    await vi.advanceTimersByTimeAsync(0);
    expect(h.last().get('/p/0.png')).toEqual({ status: 'error', error: 'Nieprawidłowy wynik analizy' });
  });

  it('keeps the failure text of a refused estimate and goes on with the next entry', async () => {
    const h = harness();
    h.start(paths(2));
    await vi.advanceTimersByTimeAsync(600);
    h.asked[0].reject('Nieprawidłowe parametry');
    await vi.advanceTimersByTimeAsync(40);
    expect(h.last().get('/p/0.png')).toEqual({ status: 'error', error: 'Nieprawidłowe parametry' });
    expect(h.asked).toHaveLength(2);
  });

  it('width 0 marks every entry "Nieprawidłowe wymiary" without a request', async () => {
    const h = harness();
    h.start(paths(3), { maxWidth: 0 });
    await vi.advanceTimersByTimeAsync(5000);
    expect(h.asked).toHaveLength(0);
    expect([...h.last().values()]).toEqual(Array(3).fill({ status: 'error', error: 'Nieprawidłowe wymiary' }));
  });

  it('while busy no round starts and the map keeps its values; a job starting cancels the round', async () => {
    const h = harness();
    h.start(paths(2));
    await vi.advanceTimersByTimeAsync(600);
    h.asked[0].resolve(77);
    await vi.advanceTimersByTimeAsync(0);
    const count = h.published.length;
    h.start(paths(2), { busy: true });
    await vi.advanceTimersByTimeAsync(5000);
    expect(h.published).toHaveLength(count);
    expect(h.asked).toHaveLength(1);
    expect(h.last().get('/p/0.png')).toEqual({ status: 'done', size: 77 });
  });

  it('estimates only the rows shown, several at a time in queue order; rows shown later follow', async () => {
    const h = harness(3);
    h.rounds.show(['/p/5.png', '/p/2.png', '/p/9.png', '/p/7.png']);
    h.start(paths(10));
    await vi.advanceTimersByTimeAsync(600);
    expect(h.asked.map((a) => a.path)).toEqual(['/p/2.png', '/p/5.png', '/p/7.png']);
    h.asked[1].resolve(10);
    await vi.advanceTimersByTimeAsync(39);
    expect(h.asked).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.asked.map((a) => a.path)[3]).toBe('/p/9.png');
    // Scrolled: the new rows are asked for as slots free up; rows never shown never are.
    h.rounds.show(['/p/0.png', '/p/1.png']);
    for (const pending of h.asked.slice()) pending.resolve(10);
    await vi.advanceTimersByTimeAsync(100);
    expect(h.asked.map((a) => a.path).slice(4)).toEqual(['/p/0.png', '/p/1.png']);
    expect(h.statuses().filter((status) => status === 'done')).toHaveLength(4);
    expect(h.last().get('/p/3.png')).toEqual({ status: 'queued' });
  });

  it('takes an estimate again for the same file and configuration instead of asking; a job forgets them', async () => {
    const h = harness(2);
    const memo = (config: string) => ({ memo: { config, file: (path: string) => `${path}:100` } });
    h.start(paths(1), memo('q80'));
    await vi.advanceTimersByTimeAsync(600);
    h.asked[0].resolve(500);
    await vi.advanceTimersByTimeAsync(40);
    // One more file imported: the first keeps its figure, only the new one is asked for.
    h.start(paths(2), memo('q80'));
    expect(h.last().get('/p/0.png')).toEqual({ status: 'done', size: 500 });
    await vi.advanceTimersByTimeAsync(600);
    expect(h.asked.map((a) => a.path)).toEqual(['/p/0.png', '/p/1.png']);
    // Another configuration asks again.
    h.start(paths(1), memo('q60'));
    expect(h.statuses()).toEqual(['queued']);
    await vi.advanceTimersByTimeAsync(600);
    expect(h.asked).toHaveLength(3);
    h.asked[1].resolve(1);
    h.asked[2].resolve(2);
    await vi.advanceTimersByTimeAsync(40);
    // After a job every file is estimated again.
    h.start(paths(1), { busy: true, ...memo('q80') });
    h.start(paths(1), memo('q80'));
    expect(h.statuses()).toEqual(['queued']);
    await vi.advanceTimersByTimeAsync(600);
    expect(h.asked).toHaveLength(4);
  });

  it('an empty queue publishes an empty map and asks nothing', async () => {
    const h = harness();
    h.start([]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.last().size).toBe(0);
    expect(h.asked).toHaveLength(0);
  });
});

describe('estimate_line', () => {
  it.each([
    ['a larger estimate', { status: 'done', size: 153_600 }, 102_400, false, 0, { text: '-50% · → 150.0 KB', data: true, increase: true }],
    ['a smaller one', { status: 'done', size: 51_200 }, 102_400, false, 0, { text: '50% · → 50.0 KB', data: true, increase: false }],
    ['a size during a job', { status: 'done', size: 102_400 }, 102_400, true, 0, { text: '0% · → 100.0 KB', data: true, increase: false }],
    [
      'a failure',
      { status: 'error', error: 'Nieprawidłowe wymiary' },
      1,
      true,
      0,
      { text: 'Błąd analizy', title: 'Nieprawidłowe wymiary' },
    ],
    ['a running one during a job', { status: 'processing' }, 1, true, 1, null],
    ['a running one', { status: 'processing' }, 1, false, 1, { text: 'Obliczanie…' }],
    ['a waiting one', { status: 'queued' }, 1, false, 3, { text: 'Oczekuje na analizę' }],
    ['none left pending', undefined, 1, false, 0, { text: 'Brak szacunku' }],
  ] as const)('%s', (_, estimate, source, busy, pending, expected) => {
    expect(estimate_line(estimate, source, busy, pending)).toEqual(expected);
  });

  it('counts missing, waiting and running entries as pending', () => {
    const map: EstimateMap = new Map([
      ['a', { status: 'done', size: 1 }],
      ['b', { status: 'processing' }],
      ['c', { status: 'queued' }],
      ['d', { status: 'error', error: 'x' }],
    ]);
    expect(pending_count(['a', 'b', 'c', 'd', 'e'], map)).toBe(3);
  });
});
