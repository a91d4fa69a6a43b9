// process_in_browser: applies a StudioConfig to one picked file on a canvas, outside the desktop shell.

import { translate } from '../i18n/language_store';
import type { StudioConfig } from '../studio/config';
import { color_applies, color_pixels, converts_midway, crop_region, resize_size, rotated_size, search_target } from './geometry';

export interface BrowserRender {
  blob: Blob;
  width: number;
  height: number;
  format: string;
}

const DESKTOP_ONLY = 'Ta operacja wymaga aplikacji desktopowej.';
const FORMAT_DESKTOP_ONLY = 'Ten format wymaga aplikacji desktopowej.';

function fail(text: string): never {
  throw new Error(translate(text));
}

/** The refusals checked before anything is decoded, or null when the config can run here. */
export function browser_refusal(config: StudioConfig): string | null {
  const { width, height } = config;
  if (!Number.isFinite(width) || !Number.isFinite(height) || width < 1 || height < 1) return 'Nieprawidłowe wymiary';
  if (config.losslessOptimize || config.sharpen > 0 || config.watermarkPath !== '' || config.aiMarker || config.outputFormats.length > 0)
    return DESKTOP_ONLY;
  if (config.resize && config.resizeFit !== 'contain') return DESKTOP_ONLY;
  return null;
}

function new_canvas(width: number, height: number): HTMLCanvasElement {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  return canvas;
}

function context(canvas: HTMLCanvasElement): CanvasRenderingContext2D {
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error(translate('Kodowanie nie powiodło się'));
  return ctx;
}

function release(canvas: HTMLCanvasElement): void {
  canvas.width = 0;
  canvas.height = 0;
}

function to_blob(canvas: HTMLCanvasElement, type: string, quality: number): Promise<Blob> {
  return new Promise((resolve, reject) => {
    canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error(translate('Kodowanie nie powiodło się')))), type, quality);
  });
}

async function draw_source(source: Blob): Promise<HTMLCanvasElement> {
  const bitmap = await createImageBitmap(source);
  try {
    const canvas = new_canvas(bitmap.width, bitmap.height);
    context(canvas).drawImage(bitmap, 0, 0);
    return canvas;
  } finally {
    bitmap.close();
  }
}

/** Runs one step into a new canvas and releases the old one. */
function replace(old: HTMLCanvasElement, width: number, height: number, draw: (ctx: CanvasRenderingContext2D) => void): HTMLCanvasElement {
  const next = new_canvas(width, height);
  try {
    draw(context(next));
  } catch (error) {
    release(next);
    throw error;
  }
  release(old);
  return next;
}

function subtype(file: Blob): string {
  const type = file.type || '';
  return type.startsWith('image/') ? type.slice('image/'.length) : type;
}

export async function process_in_browser(file: Blob, config: StudioConfig): Promise<BrowserRender> {
  const refusal = browser_refusal(config);
  if (refusal) fail(refusal);

  let canvas = await draw_source(file);
  try {
    const order = config.operationOrder;
    for (let i = 0; i < order.length; i++) {
      const w = canvas.width;
      const h = canvas.height;
      switch (order[i]) {
        case 'convert': {
          if (!converts_midway(config, i)) break;
          const type = `image/${config.format}`;
          const encoded = await to_blob(canvas, type, config.quality / 100);
          if (encoded.type !== type) fail(FORMAT_DESKTOP_ONLY);
          const decoded = await createImageBitmap(encoded);
          try {
            canvas = replace(canvas, w, h, (ctx) => ctx.drawImage(decoded, 0, 0));
          } finally {
            decoded.close();
          }
          break;
        }
        case 'crop': {
          if (!config.crop) break;
          const region = crop_region(w, h, config.cropRatio, config.cropX, config.cropY);
          const source = canvas;
          canvas = replace(canvas, region.width, region.height, (ctx) =>
            ctx.drawImage(source, region.left, region.top, region.width, region.height, 0, 0, region.width, region.height),
          );
          break;
        }
        case 'resize': {
          if (!config.resize) break;
          const size = resize_size(w, h, config.width, config.height, config.allowUpscale);
          const source = canvas;
          canvas = replace(canvas, size.width, size.height, (ctx) => {
            ctx.imageSmoothingEnabled = true;
            ctx.imageSmoothingQuality = 'high';
            ctx.drawImage(source, 0, 0, size.width, size.height);
          });
          break;
        }
        case 'rotate': {
          if (config.rotation === 0 && !config.flipHorizontal && !config.flipVertical) break;
          const size = rotated_size(w, h, config.rotation);
          const source = canvas;
          canvas = replace(canvas, size.width, size.height, (ctx) => {
            ctx.translate(size.width / 2, size.height / 2);
            ctx.rotate((config.rotation * Math.PI) / 180);
            ctx.scale(config.flipHorizontal ? -1 : 1, config.flipVertical ? -1 : 1);
            ctx.drawImage(source, -w / 2, -h / 2);
          });
          break;
        }
        case 'color': {
          if (!color_applies(config)) break;
          const source = canvas;
          canvas = replace(canvas, w, h, (ctx) => {
            const pixels = context(source).getImageData(0, 0, w, h);
            color_pixels(pixels.data, config);
            ctx.putImageData(pixels, 0, 0);
          });
          break;
        }
        default:
          break;
      }
    }

    const format = config.convert ? config.format : subtype(file);
    const quality = config.convert ? config.quality : 90;
    const type = `image/${format}`;
    if (format === 'jpeg') {
      const source = canvas;
      canvas = replace(canvas, source.width, source.height, (ctx) => {
        ctx.fillStyle = '#ffffff';
        ctx.fillRect(0, 0, source.width, source.height);
        ctx.drawImage(source, 0, 0);
      });
    }
    const finished = canvas;
    // A browser without the encoder hands back PNG; refuse before a target search measures PNGs.
    const encode = async (q: number) => {
      const encoded = await to_blob(finished, type, q / 100);
      if (encoded.type !== type) fail(FORMAT_DESKTOP_ONLY);
      return encoded;
    };
    let blob: Blob;
    if (config.targetBytes > 0) {
      if (format !== 'jpeg' && format !== 'webp') fail('Docelowy rozmiar jest dostępny tylko dla JPEG i WebP');
      blob = await search_target(encode, quality, config.targetBytes, translate('Nie można osiągnąć limitu przy tych wymiarach.'));
    } else {
      blob = await encode(quality);
    }
    return { blob, width: finished.width, height: finished.height, format };
  } finally {
    release(canvas);
  }
}
