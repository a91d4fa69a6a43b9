// The Studio's configuration: OperationSettings, StudioConfig, the run values beside them and the
// one way to change it (apply_config).

import type { PipelineDocument } from '../bridge/pipeline';

export const OPERATION_IDS = ['resize', 'crop', 'convert', 'rotate', 'color', 'sharpen', 'watermark', 'ai'] as const;
export type OperationId = (typeof OPERATION_IDS)[number];
export const FORMATS = ['jpeg', 'png', 'webp', 'tiff'] as const;
export type Format = (typeof FORMATS)[number];

export interface OperationSettings {
  operationOrder: string[];
  rotation: number;
  brightness: number;
  contrast: number;
  sharpen: number;
  watermarkPath: string;
  watermarkOpacity: number;
  watermarkX: number;
  watermarkY: number;
  watermarkScale: number;
  aiMarker: boolean;
  aiMarkerPath: string;
  aiX: number;
  aiY: number;
  aiScale: number;
  aiOpacity: number;
  cropRatio: number;
  cropX: number;
  cropY: number;
  flipHorizontal: boolean;
  flipVertical: boolean;
  allowUpscale: boolean;
  resizeFit: string;
  interpolation: string;
  gamma: number;
  saturation: number;
  exposure: number;
  sharpenThreshold: number;
  filename: string;
  targetBytes: number;
  outputFormats: string[];
}

export interface StudioMain {
  format: string;
  quality: number;
  width: number;
  height: number;
  resize: boolean;
  crop: boolean;
  convert: boolean;
  losslessOptimize: boolean;
  stripMetadata: boolean;
}

export type StudioConfig = StudioMain & OperationSettings;

export function operation_defaults(): OperationSettings {
  return {
    operationOrder: ['resize', 'crop', 'convert'],
    rotation: 0,
    brightness: 0,
    contrast: 0,
    sharpen: 0,
    watermarkPath: '',
    watermarkOpacity: 0.5,
    watermarkX: 1,
    watermarkY: 1,
    watermarkScale: 0.15,
    aiMarker: false,
    aiMarkerPath: '',
    aiX: 1,
    aiY: 1,
    aiScale: 0.1,
    aiOpacity: 0.7,
    cropRatio: 1,
    cropX: 0.5,
    cropY: 0.5,
    flipHorizontal: false,
    flipVertical: false,
    allowUpscale: false,
    resizeFit: 'contain',
    interpolation: 'lanczos3',
    gamma: 1,
    saturation: 0,
    exposure: 0,
    sharpenThreshold: 1,
    filename: '',
    targetBytes: 0,
    outputFormats: [],
  };
}

export const MAIN_KEYS = [
  'format',
  'quality',
  'width',
  'height',
  'resize',
  'crop',
  'convert',
  'losslessOptimize',
  'stripMetadata',
] as const satisfies readonly (keyof StudioMain)[];

export const OPERATION_KEYS = Object.keys(operation_defaults()) as (keyof OperationSettings)[];

export function main_defaults(): StudioMain {
  return {
    format: 'webp',
    quality: 82,
    width: 1920,
    height: 1920,
    resize: true,
    crop: false,
    convert: true,
    losslessOptimize: false,
    stripMetadata: false,
  };
}

export function default_studio_config(): StudioConfig {
  return { ...main_defaults(), ...operation_defaults() };
}

/** The Studio's working configuration plus the run values kept beside it. */
export interface StudioState {
  config: StudioConfig;
  output: string;
  workers: number;
  overwrite: boolean;
  deleteOriginal: boolean;
  presetName: string;
  collapsed: boolean;
}

export function default_studio_state(output = ''): StudioState {
  return {
    config: default_studio_config(),
    output,
    workers: 2,
    overwrite: false,
    deleteOriginal: false,
    presetName: 'Web optimized',
    collapsed: false,
  };
}

function clone<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
}

/** Merges a patch: main keys it holds, then every OperationSettings key it holds; others ignored. */
export function apply_config(config: StudioConfig, patch: Record<string, unknown>): StudioConfig {
  const next: Record<string, unknown> = { ...config };
  for (const key of MAIN_KEYS) if (key in patch && patch[key] !== undefined) next[key] = patch[key];
  for (const key of OPERATION_KEYS) if (key in patch && patch[key] !== undefined) next[key] = clone(patch[key]);
  return next as unknown as StudioConfig;
}

/**
 * The image settings of a preset alone: the run values kept beside the configuration (output
 * folder, workers, overwrite, delete originals) and every other key never come from a preset.
 */
export function image_settings_only(config: Record<string, unknown>): Partial<StudioConfig> {
  const keys: readonly string[] = [...MAIN_KEYS, ...OPERATION_KEYS];
  return Object.fromEntries(Object.entries(config).filter(([key]) => keys.includes(key))) as Partial<StudioConfig>;
}

/**
 * A copy of the configuration with maxWidth, maxHeight, an empty output and workers 1. A target size
 * typed for JPEG or WebP stays in the Studio after a switch to PNG or TIFF, where its field is
 * hidden: it is not sent, as the back end would fail every file for a limit the user cannot see.
 */
export function to_pipeline_document(config: StudioConfig): PipelineDocument {
  const hidden_target = config.format !== 'jpeg' && config.format !== 'webp';
  return {
    ...clone(config),
    maxWidth: config.width,
    maxHeight: config.height,
    output: '',
    workers: 1,
    ...(hidden_target ? { targetBytes: 0 } : {}),
  };
}
