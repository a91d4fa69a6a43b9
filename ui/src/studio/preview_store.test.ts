import { describe, expect, it } from 'vitest';
import { PreviewStore, SKIPPED, type PreviewLoad } from './preview_store';
import { WorkPool } from './work_pool';

/** Loads that wait in a pool of one until the test answers them; `asked` lists the edges asked for. */
function loader() {
  const pool = new WorkPool(1);
  const asked: { file: string; edge: number; answer: (preview: string) => void }[] = [];
  const load =
    (file: string): PreviewLoad =>
    (turn) =>
      pool.run(async () => {
        const edge = turn();
        if (edge === null) throw SKIPPED;
        return new Promise<string>((resolve) => asked.push({ file, edge, answer: resolve }));
      });
  return { asked, load };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('PreviewStore', () => {
  it('asks once for a file held by several rows, and a smaller box takes the larger preview', async () => {
    const store = new PreviewStore(10);
    const { asked, load } = loader();
    const first = store.hold('/a', 154, load('/a'));
    const second = store.hold('/a', 128, load('/a'));
    await settle();
    expect(asked.map((a) => [a.file, a.edge])).toEqual([['/a', 154]]);
    asked[0].answer('data:a');
    expect(await first.preview).toBe('data:a');
    expect(await second.preview).toBe('data:a');
    expect(await store.hold('/a', 100, load('/a')).preview).toBe('data:a');
    expect(asked).toHaveLength(1);
  });

  it('a load waiting for its turn grows to the largest box asked for meanwhile', async () => {
    const store = new PreviewStore(10);
    const { asked, load } = loader();
    store.hold('/busy', 128, load('/busy'));
    store.hold('/a', 128, load('/a'));
    store.hold('/a', 300, load('/a'));
    await settle();
    asked[0].answer('data:busy');
    await settle();
    expect(asked.map((a) => [a.file, a.edge])).toEqual([
      ['/busy', 128],
      ['/a', 300],
    ]);
  });

  it('skips a load whose rows all went before its turn, and asks again when a row comes back', async () => {
    const store = new PreviewStore(10);
    const { asked, load } = loader();
    store.hold('/busy', 128, load('/busy'));
    const gone = store.hold('/a', 128, load('/a'));
    gone.release();
    await settle();
    asked[0].answer('data:busy');
    await expect(gone.preview).rejects.toBe(SKIPPED);
    expect(asked.map((a) => a.file)).toEqual(['/busy']);
    const back = store.hold('/a', 128, load('/a'));
    await settle();
    expect(asked.map((a) => a.file)).toEqual(['/busy', '/a']);
    asked[1].answer('data:a');
    expect(await back.preview).toBe('data:a');
  });

  it('keeps only the most recently released previews; the rest are dropped and asked for again', async () => {
    const store = new PreviewStore(2);
    const { asked, load } = loader();
    for (const file of ['/1', '/2', '/3']) {
      const held = store.hold(file, 128, load(file));
      await settle();
      asked[asked.length - 1].answer(`data:${file}`);
      await held.preview;
      held.release();
    }
    expect(store.size).toBe(2);
    expect(await store.hold('/3', 128, load('/3')).preview).toBe('data:/3');
    store.hold('/1', 128, load('/1'));
    await settle();
    expect(asked.map((a) => a.file)).toEqual(['/1', '/2', '/3', '/1']);
    store.clear();
    expect(store.size).toBe(1);
  });
  it('a forgotten preview, held or spare, is asked for anew and never handed out again', async () => {
    const store = new PreviewStore(10);
    const { asked, load } = loader();
    const row = store.hold('/f', 128, load('/f'));
    await settle();
    asked[0].answer('url:dead');
    expect(await row.preview).toBe('url:dead');
    store.forget('/f', 'url:dead');
    row.release(); // the row lets go after forgetting: the dead URL must not become spare
    const again = store.hold('/f', 128, load('/f'));
    await settle();
    expect(asked.map((a) => a.file)).toEqual(['/f', '/f']);
    asked[1].answer('url:fresh');
    expect(await again.preview).toBe('url:fresh');
    again.release();
    store.forget('/f', 'url:fresh'); // from the spare list
    store.hold('/f', 128, load('/f'));
    await settle();
    expect(asked).toHaveLength(3);
  });
});

describe('WorkPool', () => {
  it('runs at most its size at a time, in the order asked for, and a failure frees its slot', async () => {
    const pool = new WorkPool(2);
    const started: number[] = [];
    const finish: (() => void)[] = [];
    const runs = [0, 1, 2, 3].map((n) =>
      pool
        .run(
          () =>
            new Promise<void>((resolve, reject) => {
              started.push(n);
              finish[n] = n === 0 ? () => reject(new Error('x')) : resolve;
            }),
        )
        .catch(() => 'failed'),
    );
    await settle();
    expect(started).toEqual([0, 1]);
    finish[0]();
    await settle();
    expect(started).toEqual([0, 1, 2]);
    finish[1]();
    finish[2]();
    await settle();
    finish[3]();
    expect(await Promise.all(runs)).toEqual(['failed', undefined, undefined, undefined]);
    expect(started).toEqual([0, 1, 2, 3]);
  });
});
