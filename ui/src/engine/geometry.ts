// Sizes, colour arithmetic and the target-size search of the browser engine, free of any canvas.

import type { StudioConfig } from '../studio/config';

export interface Size {
  width: number;
  height: number;
}

export interface CropRegion extends Size {
  left: number;
  top: number;
}

/** The largest region of the wanted ratio, placed by cropX and cropY (edges not rounded). */
export function crop_region(w: number, h: number, ratio: number, cropX: number, cropY: number): CropRegion {
  let width = w;
  let height = h;
  if (w / h > ratio) width = Math.max(1, Math.round(h * ratio));
  else height = Math.max(1, Math.round(w / ratio));
  return { width, height, left: (w - width) * cropX, top: (h - height) * cropY };
}

/** Fits w × h into the box; never enlarges unless allowed. */
export function resize_size(w: number, h: number, boxWidth: number, boxHeight: number, allowUpscale: boolean): Size {
  const fit = Math.min(boxWidth / w, boxHeight / h);
  const scale = allowUpscale ? fit : Math.min(1, fit);
  return { width: Math.max(1, Math.round(w * scale)), height: Math.max(1, Math.round(h * scale)) };
}

export function rotated_size(w: number, h: number, rotation: number): Size {
  return rotation === 90 || rotation === 270 ? { width: h, height: w } : { width: w, height: h };
}

export interface ColorSettings {
  brightness: number;
  contrast: number;
  saturation: number;
  exposure: number;
  gamma: number;
}

export function color_applies(c: ColorSettings): boolean {
  return c.brightness !== 0 || c.contrast !== 0 || c.saturation !== 0 || c.exposure !== 0 || c.gamma !== 1;
}

/** Applies the colour formula in place to RGBA bytes; alpha is kept. */
export function color_pixels(data: Uint8ClampedArray, c: ColorSettings): void {
  const k = (100 + c.contrast) / 100;
  const sat = 1 + c.saturation / 100;
  const gain = 2 ** c.exposure;
  const inverse = 1 / c.gamma;
  for (let i = 0; i < data.length; i += 4) {
    const r = data[i];
    const g = data[i + 1];
    const b = data[i + 2];
    const luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    for (let j = 0; j < 3; j++) {
      const c1 = luma + (data[i + j] - luma) * sat;
      const v = (Math.max(0, ((c1 + c.brightness - 128) * k + 128) / 255) * gain) ** inverse;
      data[i + j] = v * 255; // the clamped array holds it within 0…255 as a whole number
    }
  }
}

const PIXEL_CHANGES: Record<string, (config: StudioConfig) => boolean> = {
  crop: (c) => c.crop,
  resize: (c) => c.resize,
  rotate: (c) => c.rotation !== 0,
  color: (c) => c.brightness !== 0 || c.contrast !== 0,
};

/** Whether "convert" at position index must encode now, because later steps change the pixels. */
export function converts_midway(config: StudioConfig, index: number): boolean {
  if (!config.convert) return false;
  return config.operationOrder.slice(index + 1).some((id) => PIXEL_CHANGES[id]?.(config) ?? false);
}

/**
 * Finds the highest quality whose result fits targetBytes: first the configured quality, then 1,
 * then halving over 2 … quality − 1. Rejects when even quality 1 is too large.
 */
export async function search_target<T extends { size: number }>(
  encode: (quality: number) => Promise<T>,
  quality: number,
  targetBytes: number,
  tooLarge: string,
): Promise<T> {
  const first = await encode(quality);
  if (first.size <= targetBytes) return first;
  let best = await encode(1);
  if (best.size > targetBytes) throw new Error(tooLarge);
  let low = 2;
  let high = quality - 1;
  while (low <= high) {
    const middle = Math.floor((low + high) / 2);
    const result = await encode(middle);
    if (result.size <= targetBytes) {
      best = result;
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  return best;
}
