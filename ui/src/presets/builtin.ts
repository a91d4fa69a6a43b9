// The four built-in presets and the four one-click entries of the sidebar.

import { default_studio_config, type StudioConfig } from '../studio/config';

export interface PresetRecord {
  name: string;
  config: StudioConfig;
}

function preset(name: string, values: Partial<StudioConfig>): PresetRecord {
  return { name, config: { ...default_studio_config(), ...values } };
}

export const BuiltinPresets: readonly PresetRecord[] = [
  preset('Web optimized', { format: 'webp', quality: 82, width: 1920, height: 1920, resize: true, crop: false }),
  preset('Social media', { format: 'jpeg', quality: 90, width: 1080, height: 1080, resize: true, crop: true, cropRatio: 1 }),
  preset('E-commerce', { format: 'webp', quality: 85, width: 1600, height: 1600, resize: true, crop: false }),
  preset('Print', { format: 'tiff', quality: 82, width: 3508, height: 3508, resize: false, crop: false }),
];

export function is_builtin_name(name: string): boolean {
  return BuiltinPresets.some((p) => p.name === name);
}

export interface QuickPreset {
  name: string;
  icon: 'globe' | 'social' | 'bag' | 'pictures';
  format: string;
  side: number;
  quality: number;
}

export const QuickPresets: readonly QuickPreset[] = [
  { name: 'Web optimized', icon: 'globe', format: 'webp', side: 1920, quality: 82 },
  { name: 'Social media', icon: 'social', format: 'jpeg', side: 1080, quality: 90 },
  { name: 'E-commerce', icon: 'bag', format: 'webp', side: 1600, quality: 85 },
  { name: 'Print', icon: 'pictures', format: 'tiff', side: 3508, quality: 100 },
];
