// The arithmetic of the operation dialog's live preview: the output size of one operation, the
// output frame inside the picture frame, how the picture is drawn there, and the draggable mark.

import type { StudioConfig } from './config';
import { clamp, quality_labels } from './operations';

export const SAMPLE_SIZE = { width: 1536, height: 1024 } as const;

export interface Box {
  width: number;
  height: number;
}

/** W' × H' of the operation on a W × H source (not rounded). */
export function live_output_size(id: string, source: Box, config: StudioConfig): Box {
  const { width: W, height: H } = source;
  if (id === 'resize') {
    const w = Math.max(1, config.width);
    const h = Math.max(1, config.height);
    if (config.resizeFit === 'contain') {
      const s = config.allowUpscale ? Math.min(w / W, h / H) : Math.min(1, w / W, h / H);
      return { width: W * s, height: H * s };
    }
    return config.allowUpscale ? { width: w, height: h } : { width: Math.min(w, W), height: Math.min(h, H) };
  }
  if (id === 'crop') {
    const r = Math.max(0.01, config.cropRatio);
    return W / H > r ? { width: H * r, height: H } : { width: W, height: W / r };
  }
  return { width: W, height: H };
}

/** The output frame in per cent of the picture frame, scaled down so that it always fits. */
export function output_frame(source: Box, output: Box): Box {
  const f = Math.min(1, source.width / output.width, source.height / output.height);
  return { width: (output.width / source.width) * f * 100, height: (output.height / source.height) * f * 100 };
}

export interface PictureStyle {
  objectFit: 'fill' | 'cover' | 'contain';
  objectPosition: string;
  imageRendering?: 'pixelated';
  transform?: string;
  /** A CSS filter, or "sharpen" for the convolution filter of the page. */
  filter?: string;
  sharpen?: number;
}

export function picture_style(id: string, config: StudioConfig, source: Box): PictureStyle {
  const style: PictureStyle = {
    objectFit:
      id === 'resize' && config.resizeFit === 'stretch'
        ? 'fill'
        : id === 'crop' || (id === 'resize' && config.resizeFit === 'cover')
          ? 'cover'
          : 'contain',
    objectPosition: id === 'crop' ? `${config.cropX * 100}% ${config.cropY * 100}%` : '50% 50%',
  };
  if (id === 'resize' && config.interpolation === 'nearest') style.imageRendering = 'pixelated';
  if (id === 'rotate') {
    const quarter = config.rotation === 90 || config.rotation === 270;
    const k = quarter ? Math.min(source.width / source.height, source.height / source.width) : 1;
    style.transform = `rotate(${config.rotation}deg) scale(${config.flipHorizontal ? -k : k}, ${config.flipVertical ? -k : k})`;
  }
  if (id === 'color') {
    const brightness = (Math.max(0, 1 + config.brightness / 100) * 2 ** config.exposure) / config.gamma;
    const contrast = Math.max(0, 1 + config.contrast / 100);
    const saturation = Math.max(0, 1 + config.saturation / 100);
    style.filter = `brightness(${brightness}) contrast(${contrast}) saturate(${saturation})`;
  }
  if (id === 'sharpen') style.sharpen = config.sharpen;
  if (id === 'convert' && quality_labels(config.format)) style.filter = `blur(${(100 - config.quality) / 140}px)`;
  return style;
}

/** The 3 × 3 kernel of the sharpen preview, row by row. */
export function sharpen_kernel(s: number): number[] {
  return [0, -s, 0, -s, 1 + 4 * s, -s, 0, -s, 0];
}

/** The mark's width as a share of the output frame's width; never taller than the frame. */
export function mark_width(scale: number, source: Box | null, aspect: number): number {
  const heightShare = source ? source.height / source.width : 2 / 3;
  return Math.min(scale, heightShare * aspect);
}

/** A pointer move while dragging the mark: the new position, each side within 0 and 1. */
export function drag_position(pointer: number, frameStart: number, offset: number, frameSize: number, markSize: number): number {
  return clamp((pointer - frameStart - offset) / Math.max(1, frameSize - markSize), 0, 1);
}

/** The arrow keys move the mark by 1 %, within 0 and 1; other keys give null. */
export function mark_key(key: string, x: number, y: number): [number, number] | null {
  const step = 0.01;
  const held = (value: number) => clamp(Number(value.toFixed(4)), 0, 1);
  if (key === 'ArrowLeft') return [held(x - step), y];
  if (key === 'ArrowRight') return [held(x + step), y];
  if (key === 'ArrowUp') return [x, held(y - step)];
  if (key === 'ArrowDown') return [x, held(y + step)];
  return null;
}

/** The caption under the preview: a finished text, or a source text when `translate` is true. */
export function live_caption(id: string, config: StudioConfig, output: Box): { text: string; translate: boolean } {
  if (id === 'resize' || id === 'crop') {
    return { text: `${Math.round(output.width)} × ${Math.round(output.height)} px`, translate: false };
  }
  if (id === 'rotate') return { text: `${config.rotation}°`, translate: false };
  if (id === 'convert') {
    const format = config.format.toUpperCase();
    return { text: quality_labels(config.format) ? `${format} · ${config.quality}%` : format, translate: false };
  }
  return { text: 'Podgląd operacji', translate: true };
}

/** The built-in marker badge: a black 160 × 80 box with a white "AI". */
export const builtin_badge_picture =
  'data:image/svg+xml;charset=utf-8,' +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" width="160" height="80" viewBox="0 0 160 80">' +
      '<rect width="160" height="80" fill="#000"/>' +
      // An A with a triangular counter.
      '<path fill="#fff" fill-rule="evenodd" d="M30 66 L54 14 H66 L90 66 H77 L72 54 H48 L43 66 Z M52 44 H68 L60 26 Z"/>' +
      // An I with serifs.
      '<path fill="#fff" d="M100 14 H132 V24 H121 V56 H132 V66 H100 V56 H111 V24 H100 Z"/>' +
      '</svg>',
  );
