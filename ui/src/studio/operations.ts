// The operations of the pipeline editor: the catalog, when each operation counts as on, the patches
// that switch, remove, reorder and edit them, lossless mode, and the number rules of the fields.

import { operation_defaults, type StudioConfig } from './config';

export const OperationCatalog = [
  { id: 'resize', name: 'Zmień rozmiar', description: 'Zmień wymiary obrazu.', category: 'Transformacje' },
  { id: 'crop', name: 'Kadrowanie', description: 'Kadruj do wybranych proporcji.', category: 'Transformacje' },
  { id: 'rotate', name: 'Obrót', description: 'Obrót o 90°, 180° lub 270°.', category: 'Transformacje' },
  { id: 'convert', name: 'Konwertuj i kompresuj', description: 'JPEG, PNG, WebP, TIFF', category: 'Konwersja' },
  { id: 'color', name: 'Jasność i kontrast', description: 'Dostosuj jasność i kontrast obrazu.', category: 'Korekcja' },
  { id: 'sharpen', name: 'Wyostrzenie', description: 'Wzmocnij szczegóły obrazu.', category: 'Korekcja' },
  { id: 'ai', name: 'Znacznik AI', description: 'Dodaj widoczny znacznik AI.', category: 'Znak wodny' },
  { id: 'watermark', name: 'Znak wodny', description: 'Dodaj logo w wybranej pozycji.', category: 'Znak wodny' },
] as const;

export type CatalogId = (typeof OperationCatalog)[number]['id'];
export type CatalogEntry = (typeof OperationCatalog)[number];

export const CATEGORIES = ['Wszystkie operacje', 'Transformacje', 'Konwersja', 'Korekcja', 'Znak wodny'] as const;
export type Category = (typeof CATEGORIES)[number];

export function catalog_entry(id: string): CatalogEntry | undefined {
  return OperationCatalog.find((entry) => entry.id === id);
}

export function category_entries(category: Category): CatalogEntry[] {
  return OperationCatalog.filter((entry) => category === 'Wszystkie operacje' || entry.category === category);
}

/** The tiles of a category whose translated name and description contain the search text. */
export function matching_entries(category: Category, search: string, translate: (text: string) => string): CatalogEntry[] {
  const needle = search.toLocaleLowerCase();
  return category_entries(category).filter((entry) =>
    `${translate(entry.name)} ${translate(entry.description)}`.toLocaleLowerCase().includes(needle),
  );
}

type Patch = Partial<StudioConfig>;

const NEUTRAL_COLOR = { brightness: 0, contrast: 0, gamma: 1, saturation: 0, exposure: 0 };

export function color_on(config: StudioConfig): boolean {
  return config.brightness !== 0 || config.contrast !== 0 || config.saturation !== 0 || config.exposure !== 0 || config.gamma !== 1;
}

/** Whether the card's switch shows on; an id outside the catalog has no state and counts as off. */
export function operation_on(id: string, config: StudioConfig): boolean {
  switch (id) {
    case 'resize':
      return config.resize;
    case 'crop':
      return config.crop;
    case 'convert':
      return config.convert;
    case 'ai':
      return config.aiMarker;
    case 'rotate':
      return config.rotation !== 0 || config.flipHorizontal || config.flipVertical;
    case 'color':
      return color_on(config);
    case 'sharpen':
      return config.sharpen > 0;
    case 'watermark':
      return config.watermarkPath !== '';
    default:
      return false;
  }
}

/**
 * The change of the card's switch. Switching the watermark on changes nothing here: the file
 * dialog opens instead. An id outside the catalog changes nothing.
 */
export function switch_patch(id: string, on: boolean): Patch {
  switch (id) {
    case 'resize':
      return { resize: on };
    case 'crop':
      return { crop: on };
    case 'convert':
      return { convert: on };
    case 'ai':
      return { aiMarker: on };
    case 'rotate':
      return { rotation: on ? 90 : 0, flipHorizontal: false, flipVertical: false };
    case 'color':
      return on ? { ...NEUTRAL_COLOR, brightness: 5 } : { ...NEUTRAL_COLOR };
    case 'sharpen':
      return { sharpen: on ? 1 : 0 };
    case 'watermark':
      return on ? {} : { watermarkPath: '' };
    default:
      return {};
  }
}

/** Removing switches the operation off, then drops its id. */
export function remove_patch(id: string, config: StudioConfig): Patch {
  return { ...switch_patch(id, false), operationOrder: config.operationOrder.filter((entry) => entry !== id) };
}

/** Moves one id to the target index (clamped to the list); the others keep their order. */
export function move_operation(order: readonly string[], from: number, to: number): string[] {
  if (from < 0 || from >= order.length) return [...order];
  const next = [...order];
  const [id] = next.splice(from, 1);
  next.splice(Math.min(Math.max(0, to), next.length), 0, id);
  return next;
}

/** Lossless mode on neutralises every pixel operation; off only clears the flag. */
export function lossless_patch(on: boolean): Patch {
  if (!on) return { losslessOptimize: false };
  return {
    losslessOptimize: true,
    resize: false,
    crop: false,
    convert: false,
    rotation: 0,
    brightness: 0,
    contrast: 0,
    sharpen: 0,
    aiMarker: false,
    flipHorizontal: false,
    flipVertical: false,
    gamma: 1,
    saturation: 0,
    exposure: 0,
    watermarkPath: '',
  };
}

/** A field's text as a number; a text that does not read as one counts as 0. */
export function read_number(text: string): number {
  const value = Number(text.trim());
  return Number.isFinite(value) ? value : 0;
}

export function clamp(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, value));
}

export const MAX_TARGET_KB = 1_048_576;

/** The card's target field: kilobytes in, whole bytes stored. */
export function target_bytes_from_kb(text: string): number {
  return Math.round(clamp(read_number(text), 0, MAX_TARGET_KB) * 1024);
}

/** The source texts of the quality slider and the target field, or null for a format the engine writes lossless only. */
export function quality_labels(format: string): { quality: string; target: string } | null {
  if (format === 'jpeg') return { quality: 'Jakość JPEG', target: 'Docelowy rozmiar JPEG (KB, 0 = bez limitu)' };
  if (format === 'webp') return { quality: 'Jakość WebP', target: 'Docelowy rozmiar WebP (KB, 0 = bez limitu)' };
  return null;
}

/** JPEG at every quality, WebP below 100 (lossless at it). */
function lossy(config: StudioConfig): boolean {
  return config.format === 'jpeg' || (config.format === 'webp' && config.quality < 100);
}

/** The one-line summary of a card, or null for an id outside the catalog. */
export function card_summary(
  id: string,
  config: StudioConfig,
  translate: (text: string, ...values: (string | number)[]) => string,
): string | null {
  const percent = (value: number) => `${Math.round(value * 100)}%`;
  switch (id) {
    case 'resize':
      return `${config.width} × ${config.height} px`;
    case 'crop':
      return translate('Centralne kadrowanie');
    case 'convert':
      return `${config.format.toUpperCase()} · ${lossy(config) ? translate('Jakość {0}%', config.quality) : translate('Bezstratnie')}`;
    case 'rotate':
      return `${config.rotation}°`;
    case 'sharpen':
      return translate('Siła {0}', config.sharpen);
    case 'color':
      return translate('Jasność {0} · Kontrast {1}', config.brightness, config.contrast);
    case 'ai':
      return translate('Znacznik AI');
    case 'watermark':
      return `${percent(config.watermarkX)}, ${percent(config.watermarkY)} · ${percent(config.watermarkScale)}`;
    default:
      return null;
  }
}

/** The dialog's first operation: the edited one, else the first not in the pipeline, else resize. */
export function picker_start(order: readonly string[], edit: string | null): CatalogId {
  const edited = edit === null ? undefined : catalog_entry(edit);
  if (edited) return edited.id;
  return OperationCatalog.find((entry) => !order.includes(entry.id))?.id ?? 'resize';
}

/** The dialog's working copy: rotation kept only when editing rotate, sharpen at least 1. */
export function picker_copy(config: StudioConfig, edit: string | null): StudioConfig {
  return {
    ...config,
    rotation: edit === 'rotate' ? config.rotation : 0,
    sharpen: config.sharpen === 0 ? 1 : config.sharpen,
    operationOrder: [...config.operationOrder],
    outputFormats: [...config.outputFormats],
  };
}

/** "Resetuj" of the dialog. */
export function picker_reset(config: StudioConfig): StudioConfig {
  return {
    ...config,
    ...operation_defaults(),
    width: 1920,
    height: 1080,
    format: 'webp',
    quality: 85,
    rotation: 0,
    brightness: 5,
    sharpen: 1,
  };
}

/** Choosing the color tile with neutral values starts it at brightness 5. */
export function picker_choose(copy: StudioConfig, id: CatalogId): StudioConfig {
  if (id === 'color' && !copy.operationOrder.includes('color') && copy.brightness === 0 && copy.contrast === 0) {
    return { ...copy, brightness: 5 };
  }
  return copy;
}

/** What the dialog's primary button sends for an operation. */
export function picker_patch(id: CatalogId, copy: StudioConfig): Patch {
  switch (id) {
    case 'resize':
      return {
        resize: true,
        width: copy.width,
        height: copy.height,
        allowUpscale: copy.allowUpscale,
        resizeFit: copy.resizeFit,
        interpolation: copy.interpolation,
      };
    case 'crop':
      return { crop: true, cropRatio: copy.cropRatio, cropX: copy.cropX, cropY: copy.cropY };
    case 'convert':
      return { convert: true, format: copy.format, quality: copy.quality, targetBytes: quality_labels(copy.format) ? copy.targetBytes : 0 };
    case 'rotate':
      return { rotation: copy.rotation, flipHorizontal: copy.flipHorizontal, flipVertical: copy.flipVertical };
    case 'color':
      return {
        brightness: copy.brightness,
        contrast: copy.contrast,
        gamma: copy.gamma,
        saturation: copy.saturation,
        exposure: copy.exposure,
      };
    case 'sharpen':
      return { sharpen: copy.sharpen, sharpenThreshold: copy.sharpenThreshold };
    case 'ai':
      return {
        aiMarker: true,
        aiMarkerPath: copy.aiMarkerPath,
        aiX: copy.aiX,
        aiY: copy.aiY,
        aiScale: copy.aiScale,
        aiOpacity: copy.aiOpacity,
      };
    case 'watermark':
      return {
        watermarkPath: copy.watermarkPath,
        watermarkOpacity: copy.watermarkOpacity,
        watermarkX: copy.watermarkX,
        watermarkY: copy.watermarkY,
        watermarkScale: copy.watermarkScale,
      };
  }
}

const whole_in = (value: number, min: number, max: number) => Number.isInteger(value) && value >= min && value <= max;

export function picker_valid(id: CatalogId, copy: StudioConfig): boolean {
  switch (id) {
    case 'resize':
      return whole_in(copy.width, 1, 30000) && whole_in(copy.height, 1, 30000);
    case 'watermark':
      return copy.watermarkPath !== '';
    case 'color':
      return color_on(copy);
    case 'sharpen':
      return copy.sharpen > 0;
    default:
      return true;
  }
}

/** The primary button's change: the patch plus the order, with the id appended when it is new. */
export function picker_commit(id: CatalogId, copy: StudioConfig, config: StudioConfig): Patch {
  const order = config.operationOrder.includes(id) ? [...config.operationOrder] : [...config.operationOrder, id];
  return { ...picker_patch(id, copy), operationOrder: order };
}

/**
 * A number field of the dialog: how its text is read into the working copy. Whole-number keys are
 * rounded; every value is held within its range.
 */
export const PICKER_FIELDS = {
  width: { min: 1, max: 30000, whole: true },
  height: { min: 1, max: 30000, whole: true },
  cropRatio: { min: 0.01, max: 100, whole: false },
  brightness: { min: -100, max: 100, whole: true },
  contrast: { min: -100, max: 100, whole: false },
  gamma: { min: 0.1, max: 3, whole: false },
  saturation: { min: -100, max: 100, whole: false },
  exposure: { min: -5, max: 5, whole: false },
  sharpen: { min: 0, max: 5, whole: false },
  sharpenThreshold: { min: 0, max: 255, whole: true },
  watermarkOpacity: { min: 0, max: 1, whole: false },
  watermarkScale: { min: 0.01, max: 1, whole: false },
  watermarkX: { min: 0, max: 1, whole: false },
  watermarkY: { min: 0, max: 1, whole: false },
  aiOpacity: { min: 0, max: 1, whole: false },
  aiScale: { min: 0.01, max: 1, whole: false },
  aiX: { min: 0, max: 1, whole: false },
  aiY: { min: 0, max: 1, whole: false },
} as const;

export type PickerField = keyof typeof PICKER_FIELDS;

export function picker_field_value(field: PickerField, text: string): number {
  const rule = PICKER_FIELDS[field];
  const value = read_number(text);
  return clamp(rule.whole ? Math.round(value) : value, rule.min, rule.max);
}

/** The card's fields (rounded and held the same way, resize aside). */
export const CARD_FIELDS = {
  brightness: { min: -100, max: 100, whole: true },
  contrast: { min: -100, max: 100, whole: false },
  sharpen: { min: 0, max: 5, whole: false },
} as const;

export function card_field_value(field: keyof typeof CARD_FIELDS, text: string): number {
  const rule = CARD_FIELDS[field];
  const value = read_number(text);
  return clamp(rule.whole ? Math.round(value) : value, rule.min, rule.max);
}

/** The card's opacity field shows whole percent and stores a share of 1. */
export function opacity_from_percent(text: string): number {
  return clamp(read_number(text) / 100, 0, 1);
}

export const CROP_RATIOS: readonly [string, number][] = [
  ['1:1', 1],
  ['4:3', 4 / 3],
  ['3:2', 1.5],
  ['16:9', 16 / 9],
  ['9:16', 9 / 16],
];

/** The nine places of the position grid, row by row from the top. */
export const POSITION_GRID: readonly [number, number][] = [0, 0.5, 1].flatMap((y) => [0, 0.5, 1].map((x) => [x, y] as [number, number]));

/** The export panel's multi-format buttons: toggles one format, keeps the others' order. */
export function toggle_output_format(config: StudioConfig, format: string): Patch {
  const list = config.outputFormats.includes(format)
    ? config.outputFormats.filter((entry) => entry !== format)
    : [...config.outputFormats, format];
  return { outputFormats: list, convert: list.length > 0 ? true : config.convert, losslessOptimize: false };
}
