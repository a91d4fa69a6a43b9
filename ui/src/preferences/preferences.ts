// The Preferences document: 45 keys with defaults, allowed options and ranges, and its sanitiser.

export const PreferenceDefaults = {
  schemaVersion: 1,
  appearance: 'light',
  accent: 'green',
  launch: 'studio',
  restoreWindow: true,
  minimizeToTray: false,
  checkUpdates: true,
  completionNotifications: true,
  errorNotifications: true,
  notificationSound: false,
  units: 'px',
  showWelcome: false,
  processingMode: 'auto',
  parallel: 0,
  cpuThreads: 0,
  cpuLimit: 75,
  memoryMb: 0,
  priority: 'normal',
  tempDirectory: '',
  cacheGb: 5,
  preserveOrientation: true,
  preserveColorProfile: true,
  stopOnError: false,
  retries: 1,
  inputDirectory: '',
  outputMode: 'original',
  outputDirectory: '',
  outputSubfolder: 'Velmora',
  filenamePattern: '{name}_{operation}',
  collision: 'suffix',
  preserveFolders: true,
  preserveOriginals: true,
  copyTimestamps: true,
  metadata: 'basic',
  createDirectories: true,
  openOutput: false,
  removeCompleted: false,
  automationEnabled: false,
  automationOnStartup: false,
  defaultPreset: 'Web optimized',
  updateChannel: 'stable',
  autoDownload: false,
  installBehavior: 'ask',
  logLevel: 'info',
  announcements: false,
};

export type Preferences = {
  -readonly [K in keyof typeof PreferenceDefaults]: (typeof PreferenceDefaults)[K];
} & {
  appearance: 'light' | 'dark' | 'system';
  accent: 'green' | 'mono';
  launch: 'studio' | 'last';
  units: 'px' | 'in' | 'cm';
  processingMode: 'auto' | 'cpu';
  priority: 'low' | 'normal' | 'high';
  outputMode: 'original' | 'custom' | 'last';
  collision: 'suffix' | 'overwrite' | 'skip' | 'ask';
  metadata: 'all' | 'basic' | 'none';
  updateChannel: 'stable' | 'beta';
  installBehavior: 'ask' | 'restart';
  logLevel: 'error' | 'warn' | 'info' | 'debug';
};

export type PreferenceKey = keyof Preferences;

export const PreferenceOptions: Partial<Record<PreferenceKey, readonly string[]>> = {
  appearance: ['light', 'dark', 'system'],
  accent: ['green', 'mono'],
  launch: ['studio', 'last'],
  units: ['px', 'in', 'cm'],
  processingMode: ['auto', 'cpu'],
  priority: ['low', 'normal', 'high'],
  outputMode: ['original', 'custom', 'last'],
  collision: ['suffix', 'overwrite', 'skip', 'ask'],
  metadata: ['all', 'basic', 'none'],
  updateChannel: ['stable', 'beta'],
  installBehavior: ['ask', 'restart'],
  logLevel: ['error', 'warn', 'info', 'debug'],
};

export const PreferenceRanges: Partial<Record<PreferenceKey, readonly [number, number]>> = {
  parallel: [0, 16],
  cpuThreads: [0, 256],
  cpuLimit: [25, 100],
  memoryMb: [0, 32768],
  cacheGb: [1, 50],
  retries: [0, 3],
};

export const PREFERENCE_KEYS = Object.keys(PreferenceDefaults) as PreferenceKey[];

const MAX_TEXT = 4096;

function passes(key: PreferenceKey, value: unknown): boolean {
  const fallback = PreferenceDefaults[key];
  if (typeof value !== typeof fallback) return false;
  if (typeof value === 'string') {
    if (value.length > MAX_TEXT) return false;
    const options = PreferenceOptions[key];
    return !options || options.includes(value);
  }
  if (typeof value === 'number') {
    if (!Number.isSafeInteger(value)) return false;
    const range = PreferenceRanges[key];
    return !range || (value >= range[0] && value <= range[1]);
  }
  return typeof value === 'boolean';
}

/** Any stored or imported value → a complete, valid document in the defaults' key order. */
export function sanitize_preferences(value: unknown): Preferences {
  const result = { ...PreferenceDefaults } as Preferences;
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return result;
  const source = value as Record<string, unknown>;
  const target = result as Record<string, unknown>;
  for (const key of PREFERENCE_KEYS) {
    if (Object.prototype.hasOwnProperty.call(source, key) && passes(key, source[key])) target[key] = source[key];
  }
  result.schemaVersion = 1;
  return result;
}

function round_half_up(value: number): number {
  return Math.floor(value + 0.5);
}

function round_two(value: number): number {
  return round_half_up(value * 100) / 100;
}

/** A length in pixels as shown in the chosen unit (96 pixels per inch). */
export function to_display_units(pixels: number, unit: string): number {
  if (unit === 'in') return round_two(pixels / 96);
  if (unit === 'cm') return round_two((pixels / 96) * 2.54);
  return pixels;
}

/** A shown length back to whole pixels, at least 1. */
export function from_display_units(value: number, unit: string): number {
  let pixels = value;
  if (unit === 'in') pixels = value * 96;
  else if (unit === 'cm') pixels = (value / 2.54) * 96;
  return Math.max(1, round_half_up(pixels));
}
