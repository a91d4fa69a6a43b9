import { describe, expect, it } from 'vitest';
import { apply_config, default_studio_config } from '../studio/config';
import { browser_refusal } from './process_in_browser';
import { color_pixels, converts_midway, crop_region, resize_size, rotated_size, search_target } from './geometry';

describe('sizes', () => {
  it.each([
    [4000, 3000, 1920, 1920, false, 1920, 1440],
    [1000, 500, 1920, 1920, false, 1000, 500],
    [1000, 500, 1920, 1920, true, 1920, 960],
    [3, 30000, 1920, 1920, false, 1, 1920],
  ] as const)('resize %d×%d into %d×%d (upscale %s) → %d×%d', (w, h, bw, bh, up, ew, eh) => {
    expect(resize_size(w, h, bw, bh, up)).toEqual({ width: ew, height: eh });
  });

  it('crops the widest square of a 1000 × 500 image from x = 250', () => {
    expect(crop_region(1000, 500, 1, 0.5, 0.5)).toEqual({ width: 500, height: 500, left: 250, top: 0 });
  });

  it('crops tall images by height and keeps unrounded edges', () => {
    expect(crop_region(300, 1000, 1.5, 0, 0.3)).toEqual({ width: 300, height: 200, left: 0, top: 240 });
    expect(crop_region(101, 100, 1, 0.5, 0.5).left).toBe(0.5);
  });

  it.each([
    [90, 200, 300],
    [270, 200, 300],
    [180, 300, 200],
    [0, 300, 200],
  ])('rotation %d of 300 × 200 gives %d × %d', (rotation, w, h) => {
    expect(rotated_size(300, 200, rotation)).toEqual({ width: w, height: h });
  });
});

describe('color_pixels', () => {
  function one(rgb: [number, number, number], settings: Partial<Parameters<typeof color_pixels>[1]>) {
    const data = new Uint8ClampedArray([...rgb, 77]);
    color_pixels(data, { brightness: 0, contrast: 0, saturation: 0, exposure: 0, gamma: 1, ...settings });
    return [...data];
  }

  it.each([
    [[10, 200, 30], {}, [10, 200, 30, 77]],
    [[100, 100, 100], { brightness: 20 }, [120, 120, 120, 77]],
    [[200, 50, 128], { contrast: 100 }, [255, 0, 128, 77]],
    [[100, 100, 100], { exposure: 1 }, [200, 200, 200, 77]],
    [[255, 0, 0], { saturation: -100 }, [54, 54, 54, 77]],
    [[64, 64, 64], { gamma: 2 }, [128, 128, 128, 77]],
    [[10, 10, 10], { brightness: -100 }, [0, 0, 0, 77]],
  ] as const)('%j with %j → %j', (rgb, settings, expected) => {
    expect(one([...rgb] as [number, number, number], settings)).toEqual(expected);
  });
});

describe('convert placement', () => {
  const config = (order: string[]) => apply_config(default_studio_config(), { operationOrder: order, resize: true });

  it('encodes midway only when a later step changes the pixels', () => {
    expect(converts_midway(config(['convert', 'resize']), 0)).toBe(true);
    expect(converts_midway(config(['resize', 'convert']), 1)).toBe(false);
    expect(converts_midway(apply_config(config(['convert', 'rotate']), { rotation: 0 }), 0)).toBe(false);
    expect(converts_midway(apply_config(config(['convert', 'resize']), { convert: false }), 0)).toBe(false);
    expect(converts_midway(apply_config(config(['convert', 'color']), { saturation: 50 }), 0)).toBe(false);
  });
});

describe('browser_refusal', () => {
  it.each([
    [{ width: 0 }, 'Nieprawidłowe wymiary'],
    [{ height: Number.NaN }, 'Nieprawidłowe wymiary'],
    [{ losslessOptimize: true }, 'Ta operacja wymaga aplikacji desktopowej.'],
    [{ sharpen: 1 }, 'Ta operacja wymaga aplikacji desktopowej.'],
    [{ watermarkPath: '/w.png' }, 'Ta operacja wymaga aplikacji desktopowej.'],
    [{ aiMarker: true }, 'Ta operacja wymaga aplikacji desktopowej.'],
    [{ outputFormats: ['png'] }, 'Ta operacja wymaga aplikacji desktopowej.'],
    [{ resizeFit: 'cover' }, 'Ta operacja wymaga aplikacji desktopowej.'],
    [{ resizeFit: 'cover', resize: false }, null],
    [{}, null],
  ] as const)('%j → %j', (patch, expected) => {
    expect(browser_refusal(apply_config(default_studio_config(), patch))).toBe(expected);
  });
});

describe('search_target', () => {
  // A fake encoder whose size grows with quality: 100 bytes per quality step.
  const encoder = () => {
    const asked: number[] = [];
    const encode = async (q: number) => {
      asked.push(q);
      return { size: q * 100, quality: q };
    };
    return { asked, encode };
  };

  it('keeps the first result when it already fits', async () => {
    const { asked, encode } = encoder();
    expect((await search_target(encode, 82, 10_000, 'too large')).quality).toBe(82);
    expect(asked).toEqual([82]);
  });

  it('finds the highest fitting quality by halving, within 2 + log2(quality) encodes', async () => {
    const { asked, encode } = encoder();
    expect((await search_target(encode, 82, 4_050, 'too large')).quality).toBe(40);
    expect(asked.slice(0, 2)).toEqual([82, 1]);
    expect(asked.length).toBeLessThanOrEqual(2 + Math.ceil(Math.log2(82)));
  });

  it('answers quality 1 when no searched quality fits and fails below it', async () => {
    const { encode } = encoder();
    expect((await search_target(encode, 82, 150, 'too large')).quality).toBe(1);
    await expect(search_target(encode, 82, 50, 'too large')).rejects.toThrow('too large');
  });
});
