// StudioSettings, the stored value "settings": its form, how it is read back key by key, the
// first-start state from the default preset, reset and loading a pipeline.

import { BuiltinPresets, type PresetRecord, type QuickPreset } from '../presets/builtin';
import type { Preferences } from '../preferences/preferences';
import {
  FORMATS,
  OPERATION_KEYS,
  apply_config,
  default_studio_config,
  operation_defaults,
  type OperationSettings,
  type StudioState,
} from './config';

export interface StudioSettings {
  output: string;
  format: string;
  quality: number;
  width: number;
  height: number;
  workers: number;
  resize: boolean;
  crop: boolean;
  convert: boolean;
  overwrite: boolean;
  deleteOriginal: boolean;
  preset: string;
  losslessOptimize: boolean;
  stripMetadata: boolean;
  extra: OperationSettings;
  collapsed: boolean;
}

export function to_studio_settings(state: StudioState): StudioSettings {
  const { config } = state;
  const extra = {} as Record<string, unknown>;
  for (const key of Object.keys(operation_defaults())) extra[key] = (config as unknown as Record<string, unknown>)[key];
  return {
    output: state.output,
    format: config.format,
    quality: config.quality,
    width: config.width,
    height: config.height,
    workers: state.workers,
    resize: config.resize,
    crop: config.crop,
    convert: config.convert,
    overwrite: state.overwrite,
    deleteOriginal: state.deleteOriginal,
    preset: state.presetName,
    losslessOptimize: config.losslessOptimize,
    stripMetadata: config.stripMetadata,
    extra: extra as unknown as OperationSettings,
    collapsed: state.collapsed,
  };
}

const is_bool = (v: unknown): v is boolean => typeof v === 'boolean';
const is_number = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/** Takes each stored key that passes its own test; the others keep the current value. */
export function apply_stored_settings(state: StudioState, stored: unknown): StudioState {
  if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) return state;
  const s = stored as Record<string, unknown>;
  const config = { ...state.config };
  const next: StudioState = { ...state };
  if (s.extra !== null && typeof s.extra === 'object' && !Array.isArray(s.extra)) {
    const extra = s.extra as Record<string, unknown>;
    const target = config as unknown as Record<string, unknown>;
    for (const key of OPERATION_KEYS) if (key in extra) target[key] = extra[key];
  }
  if (is_bool(s.collapsed)) next.collapsed = s.collapsed;
  if (is_bool(s.losslessOptimize)) config.losslessOptimize = s.losslessOptimize;
  if (is_bool(s.stripMetadata)) config.stripMetadata = s.stripMetadata;
  if (typeof s.output === 'string') next.output = s.output;
  if (typeof s.format === 'string' && (FORMATS as readonly string[]).includes(s.format)) config.format = s.format;
  if (is_number(s.quality) && s.quality >= 1 && s.quality <= 100) config.quality = s.quality;
  if (is_number(s.width) && s.width > 0 && s.width <= 30000) config.width = s.width;
  if (is_number(s.height) && s.height > 0 && s.height <= 30000) config.height = s.height;
  if (is_number(s.workers) && s.workers >= 1 && s.workers <= 4) next.workers = s.workers;
  if (is_bool(s.resize)) config.resize = s.resize;
  if (is_bool(s.crop)) config.crop = s.crop;
  if (is_bool(s.convert)) config.convert = s.convert;
  if (is_bool(s.overwrite)) next.overwrite = s.overwrite;
  if (is_bool(s.deleteOriginal)) next.deleteOriginal = s.deleteOriginal;
  if (typeof s.preset === 'string') next.presetName = s.preset;
  next.config = config;
  return next;
}

function output_for_start(state: StudioState, preferences: Preferences): string {
  return preferences.outputMode === 'custom' ? preferences.outputDirectory : state.output;
}

/** First start: the preset named by defaultPreset (built-in first, then saved), else "Web optimized". */
export function first_start_state(state: StudioState, preferences: Preferences, storedPresets: unknown): StudioState {
  const saved = Array.isArray(storedPresets) ? (storedPresets as PresetRecord[]) : [];
  const candidates: PresetRecord[] = [...BuiltinPresets, ...saved];
  const chosen = candidates.find((p) => p && typeof p === 'object' && p.name === preferences.defaultPreset) ?? BuiltinPresets[0];
  const config = chosen.config !== null && typeof chosen.config === 'object' ? chosen.config : {};
  const patch = { ...operation_defaults(), ...config, filename: preferences.filenamePattern };
  return {
    ...state,
    config: apply_config(state.config, patch),
    presetName: chosen.name,
    overwrite: preferences.collision === 'overwrite',
    deleteOriginal: !preferences.preserveOriginals,
    output: output_for_start(state, preferences),
  };
}

/** Back to the built-in defaults; the output folder stays. */
export function reset_studio(state: StudioState): StudioState {
  return {
    ...state,
    config: default_studio_config(),
    workers: 2,
    overwrite: false,
    deleteOriginal: false,
    presetName: 'Web optimized',
  };
}

/**
 * Puts a stored pipeline document (or a preset's config) into the Studio; width and height come
 * from maxWidth and maxHeight when present. The caller passes the translated "Własny pipeline".
 */
export function load_pipeline_into_studio(state: StudioState, document: Record<string, unknown>, customName: string): StudioState {
  const patch: Record<string, unknown> = { ...document };
  patch.width = 'maxWidth' in document ? document.maxWidth : document.width;
  patch.height = 'maxHeight' in document ? document.maxHeight : document.height;
  const next: StudioState = { ...state, config: apply_config(state.config, patch), presetName: customName };
  if ('output' in document && typeof document.output === 'string') next.output = document.output;
  if ('workers' in document && typeof document.workers === 'number') next.workers = document.workers;
  if ('overwrite' in document && typeof document.overwrite === 'boolean') next.overwrite = document.overwrite;
  if ('deleteOriginal' in document && typeof document.deleteOriginal === 'boolean') next.deleteOriginal = document.deleteOriginal;
  return next;
}

/** One click of a sidebar quick preset. */
export function apply_quick_preset(state: StudioState, entry: QuickPreset, preferences: Preferences): StudioState {
  const config = apply_config(state.config, {
    ...operation_defaults(),
    filename: preferences.filenamePattern,
    losslessOptimize: false,
    convert: true,
    format: entry.format,
    quality: entry.quality,
    width: entry.side,
    height: entry.side,
    resize: entry.name !== 'Print',
    crop: entry.name === 'Social media',
  });
  let output = state.output;
  if (preferences.outputMode === 'custom') output = preferences.outputDirectory;
  else if (preferences.outputMode === 'original') output = '';
  return {
    ...state,
    config,
    presetName: entry.name,
    overwrite: preferences.collision === 'overwrite',
    deleteOriginal: !preferences.preserveOriginals,
    output,
  };
}
