import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FrameBatch } from './frame_batch';

/** Frames that run only when the test says so. */
function frames() {
  const waiting: (() => void)[] = [];
  return {
    frame: (callback: () => void) => waiting.push(callback),
    run: () => {
      for (const callback of waiting.splice(0)) callback();
    },
  };
}

describe('FrameBatch', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('hands a thousand pushes of one moment over in one call at the next frame, in their order', () => {
    const f = frames();
    const calls: number[][] = [];
    const batch = new FrameBatch<number>((items) => calls.push(items), { frame: f.frame, interval: 250, burst: 4 });
    for (let i = 0; i < 1000; i++) batch.push(i);
    expect(calls).toHaveLength(0);
    f.run();
    f.run();
    expect(calls).toEqual([Array.from({ length: 1000 }, (_, i) => i)]);
  });

  it('a steady stream comes out a few times a second, after a first burst frame by frame, and loses nothing', async () => {
    const f = frames();
    const calls: number[][] = [];
    const batch = new FrameBatch<number>((items) => calls.push(items), { frame: f.frame, interval: 250, burst: 4 });
    let next = 0;
    // One push every 10 ms for 4 s, a frame every 16 ms.
    for (let ms = 0; ms < 4000; ms += 2) {
      if (ms % 10 === 0) batch.push(next++);
      if (ms % 16 === 0) f.run();
      await vi.advanceTimersByTimeAsync(2);
    }
    await vi.advanceTimersByTimeAsync(1000);
    f.run();
    expect(calls.flat()).toEqual(Array.from({ length: next }, (_, i) => i));
    // 4 at frame rate, then one per 250 ms: about 20 over 4 s where per frame it would be 250.
    expect(calls.length).toBeGreaterThanOrEqual(16);
    expect(calls.length).toBeLessThanOrEqual(4 + 4000 / 250 + 1);
    expect(calls.slice(0, 4).every((items) => items.length <= 2)).toBe(true);
  });

  it('flush hands over at once and the pending frame adds nothing; close drops what is gathered', () => {
    const f = frames();
    const calls: string[][] = [];
    const batch = new FrameBatch<string>((items) => calls.push(items), { frame: f.frame });
    batch.push('a');
    batch.push('b');
    batch.flush();
    f.run();
    expect(calls).toEqual([['a', 'b']]);
    batch.push('c');
    batch.close();
    f.run();
    batch.push('d');
    f.run();
    expect(calls).toEqual([['a', 'b'], ['d']]);
  });
});
