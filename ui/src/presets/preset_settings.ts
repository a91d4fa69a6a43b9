// The image settings of a preset read as the back end reads a pipeline file: each key of the kind
// its reader takes, within the range a run accepts. The first key that fails is named.

import { FORMATS, OPERATION_IDS } from '../studio/config';

type Check = (value: unknown) => boolean;

const text: Check = (v) => typeof v === 'string';
const flag: Check = (v) => typeof v === 'boolean';
const whole =
  (min: number, max: number): Check =>
  (v) =>
    typeof v === 'number' && Number.isInteger(v) && v >= min && v <= max;
const real =
  (min: number, max: number): Check =>
  (v) =>
    typeof v === 'number' && Number.isFinite(v) && v >= min && v <= max;
const word =
  (words: readonly string[]): Check =>
  (v) =>
    typeof v === 'string' && words.includes(v);
const distinct_words =
  (words: readonly string[]): Check =>
  (v) =>
    Array.isArray(v) && v.every(word(words)) && new Set(v).size === v.length;

// The name template becomes a file name inside the output folder: no folder steps, no NUL, no
// backslash, not "." or ".." (the same template a run refuses).
const name_template: Check = (v) => text(v) && v !== '.' && v !== '..' && !/[/\\\0]/.test(v as string);

/** Every image setting a preset stores, with the kind and range a run takes. */
const SETTINGS: Readonly<Record<string, Check>> = {
  format: word(FORMATS),
  quality: whole(1, 100),
  width: whole(1, 30000),
  height: whole(1, 30000),
  resize: flag,
  crop: flag,
  convert: flag,
  losslessOptimize: flag,
  stripMetadata: flag,
  operationOrder: distinct_words(OPERATION_IDS),
  rotation: (v) => v === 0 || v === 90 || v === 180 || v === 270,
  brightness: whole(-100, 100),
  contrast: real(-100, 100),
  sharpen: real(0, 5),
  watermarkPath: text,
  watermarkOpacity: real(0, 1),
  watermarkX: real(0, 1),
  watermarkY: real(0, 1),
  watermarkScale: real(0.01, 1),
  aiMarker: flag,
  aiMarkerPath: text,
  aiX: real(0, 1),
  aiY: real(0, 1),
  aiScale: real(0.01, 1),
  aiOpacity: real(0, 1),
  cropRatio: real(0.01, 100),
  cropX: real(0, 1),
  cropY: real(0, 1),
  flipHorizontal: flag,
  flipVertical: flag,
  allowUpscale: flag,
  resizeFit: word(['contain', 'cover', 'stretch']),
  interpolation: word(['nearest', 'bilinear', 'bicubic', 'lanczos3']),
  gamma: real(0.1, 3),
  saturation: real(-100, 100),
  exposure: real(-5, 5),
  sharpenThreshold: whole(0, 255),
  filename: name_template,
  targetBytes: whole(0, 1_073_741_824),
  outputFormats: distinct_words(FORMATS),
};

/**
 * The first image setting of the config whose value a run would not take, or null when all are
 * good. Keys that are no image setting are not looked at: a preset never keeps them.
 */
export function bad_preset_setting(config: Record<string, unknown>): string | null {
  for (const [key, check] of Object.entries(SETTINGS)) {
    if (key in config && !check(config[key])) return key;
  }
  return null;
}
