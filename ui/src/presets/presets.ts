// Saved presets: the two record checks, copy names, completion over "Web optimized", and the
// exchange file "velmora-presets.json".

import { FORMATS, OPERATION_IDS, image_settings_only, type StudioConfig } from '../studio/config';
import { LANGUAGES, translate_exact_in, type PlaceholderValue } from '../i18n/translate';
import { BuiltinPresets, type PresetRecord } from './builtin';
import { name_characters_ok, names_look_alike } from './preset_names';
import { bad_preset_setting } from './preset_settings';

export const PRESET_FILE_NAME = 'velmora-presets.json';
export const PRESET_FILE_SCHEMA = 'velmora-presets';
export const PRESET_FILE_MAX_BYTES = 1_048_576;
export const PRESET_FILE_MAX_ENTRIES = 100;
export const PRESET_NAME_MAX = 80;
const MAX_TARGET = 1_073_741_824;

type Json = Record<string, unknown>;

const is_object = (value: unknown): value is Json => value !== null && typeof value === 'object' && !Array.isArray(value);
const is_bool = (value: unknown) => typeof value === 'boolean';
const finite = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);
const whole_in = (value: unknown, min: number, max: number) =>
  typeof value === 'number' && Number.isInteger(value) && value >= min && value <= max;
const in_range = (value: unknown, min: number, max: number) => finite(value) && value >= min && value <= max;

export const HIDDEN_CHARACTERS = 'Nazwa presetu zawiera niewidoczne lub sterujące znaki.';

/** Characters, not UTF-16 units. */
export function name_length(name: string): number {
  return [...name].length;
}

function name_ok(name: unknown): name is string {
  return typeof name === 'string' && name.trim() !== '' && name_length(name) <= PRESET_NAME_MAX && name_characters_ok(name);
}

function distinct_among(list: unknown, allowed: readonly string[]): boolean {
  if (!Array.isArray(list)) return false;
  return list.every((entry) => typeof entry === 'string' && allowed.includes(entry)) && new Set(list).size === list.length;
}

function main_keys_ok(config: Json, wholeQuality: boolean): boolean {
  return (
    typeof config.format === 'string' &&
    (FORMATS as readonly string[]).includes(config.format) &&
    whole_in(config.width, 1, 30000) &&
    whole_in(config.height, 1, 30000) &&
    (wholeQuality ? whole_in(config.quality, 1, 100) : in_range(config.quality, 1, 100)) &&
    is_bool(config.resize) &&
    is_bool(config.crop) &&
    is_bool(config.convert)
  );
}

const order_ok = (config: Json) => !('operationOrder' in config) || distinct_among(config.operationOrder, OPERATION_IDS);

/** The preset library's check (reading the stored list, importing). */
export function validate_preset_basic(record: unknown): record is PresetRecord {
  if (!is_object(record) || !name_ok(record.name) || !is_object(record.config)) return false;
  return main_keys_ok(record.config, true) && order_ok(record.config);
}

/** The save-as-preset dialog's and the sidebar's check. */
export function validate_preset_full(record: unknown): record is PresetRecord {
  if (!is_object(record) || !is_object(record.config) || !name_ok(record.name)) return false;
  const c = record.config;
  const optional = (key: string, test: (value: unknown) => boolean) => !(key in c) || test(c[key]);
  return (
    order_ok(c) &&
    optional('targetBytes', (v) => whole_in(v, 0, MAX_TARGET)) &&
    optional('outputFormats', (v) => distinct_among(v, FORMATS)) &&
    ['watermarkX', 'watermarkY', 'aiX', 'aiY', 'aiOpacity', 'cropX', 'cropY'].every((key) => optional(key, (v) => in_range(v, 0, 1))) &&
    ['watermarkScale', 'aiScale'].every((key) => optional(key, (v) => in_range(v, 0.01, 1))) &&
    optional('rotation', (v) => v === 0 || v === 90 || v === 180 || v === 270) &&
    ['brightness', 'contrast'].every((key) => optional(key, (v) => in_range(v, -100, 100))) &&
    optional('sharpen', (v) => in_range(v, 0, 5)) &&
    optional('watermarkOpacity', (v) => in_range(v, 0, 1)) &&
    main_keys_ok(c, false)
  );
}

/** The stored list as a view shows it: not a list counts as empty, failing entries are skipped. */
export function stored_presets(value: unknown, check: (record: unknown) => record is PresetRecord): PresetRecord[] {
  return Array.isArray(value) ? value.filter(check) : [];
}

function clone<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T;
}

/**
 * A config's image settings laid over the "Web optimized" config, so that missing keys take its
 * values; whatever else it carries (a shared file's output folder or delete switch) is dropped.
 */
export function complete_config(config: Partial<StudioConfig>): StudioConfig {
  return { ...clone(BuiltinPresets[0].config), ...clone(image_settings_only(config)) };
}

/** The built-in names as the sidebar may show them: in the source text and in every language. */
export function builtin_names(): string[] {
  return [...new Set(BuiltinPresets.flatMap((p) => LANGUAGES.map((language) => translate_exact_in(language, p.name))))];
}

/** Taken when a reader could not tell the name from one of the names: any letter case, look-alikes. */
export function name_taken(name: string, names: readonly string[]): boolean {
  return names.some((other) => names_look_alike(other, name));
}

/** "Name (1)", "Name (2)" … : the first that no built-in or saved preset uses in any letter case. */
export function preset_copy_name(name: string, saved: readonly PresetRecord[]): string {
  const names = [...builtin_names(), ...saved.map((p) => p.name)];
  for (let n = 1; ; n++) {
    const candidate = `${name} (${n})`;
    if (!name_taken(candidate, names)) return candidate;
  }
}

/** The file's text: saved presets in stored order with completed configs, two-space indents. */
export function preset_file_text(saved: readonly PresetRecord[]): string {
  return JSON.stringify(
    {
      schema: PRESET_FILE_SCHEMA,
      version: 1,
      presets: saved.map((preset) => ({ name: preset.name, config: complete_config(preset.config) })),
    },
    null,
    2,
  );
}

/**
 * Reads an imported file, all or nothing: the list of new presets (configs completed), or the
 * source text of the refusal (for text that is not JSON, the parser's error as it comes).
 */
export function read_preset_file(
  text: string,
  byteLength: number,
  saved: readonly PresetRecord[],
): { presets: PresetRecord[] } | { error: string; values?: PlaceholderValue[]; raw?: boolean } {
  if (byteLength > PRESET_FILE_MAX_BYTES) return { error: 'Plik presetów jest za duży.' };
  let document: unknown;
  try {
    document = JSON.parse(text);
  } catch (failure) {
    return { error: String(failure), raw: true };
  }
  if (
    !is_object(document) ||
    document.schema !== PRESET_FILE_SCHEMA ||
    document.version !== 1 ||
    !Array.isArray(document.presets) ||
    document.presets.length > PRESET_FILE_MAX_ENTRIES
  ) {
    return { error: 'Nieprawidłowy plik presetów.' };
  }
  for (const entry of document.presets as unknown[]) {
    if (!is_object(entry)) return { error: 'Nieprawidłowy plik presetów.' };
    if (typeof entry.name === 'string' && !name_characters_ok(entry.name)) return { error: HIDDEN_CHARACTERS };
    const key = is_object(entry.config) ? bad_preset_setting(entry.config) : null;
    if (key !== null) return { error: 'Nieprawidłowy plik presetów: błędna wartość {0}.', values: [key] };
    if (!validate_preset_basic(entry)) return { error: 'Nieprawidłowy plik presetów.' };
  }
  const names = [...builtin_names(), ...saved.map((p) => p.name)];
  const presets: PresetRecord[] = [];
  for (const entry of document.presets as PresetRecord[]) {
    if (name_taken(entry.name, names)) return { error: 'Preset o tej nazwie już istnieje.' };
    names.push(entry.name);
    presets.push({ name: entry.name, config: complete_config(entry.config) });
  }
  return { presets };
}
