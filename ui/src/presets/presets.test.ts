import { describe, expect, it } from 'vitest';
import { OPERATION_KEYS, MAIN_KEYS, default_studio_config } from '../studio/config';
import { BuiltinPresets, type PresetRecord } from './builtin';
import {
  preset_copy_name,
  preset_file_text,
  read_preset_file,
  stored_presets,
  validate_preset_basic,
  validate_preset_full,
} from './presets';
import { bad_preset_setting } from './preset_settings';

const config = { format: 'jpeg', width: 800, height: 600, quality: 70, resize: true, crop: false, convert: true };
const record = (name: string, extra: Record<string, unknown> = {}) => ({ name, config: { ...config, ...extra } });
const saved = (...names: string[]): PresetRecord[] => names.map((name) => ({ name, config: default_studio_config() }));

describe('preset checks', () => {
  it('both accept a plain record and every built-in preset', () => {
    expect(validate_preset_basic(record('Blog'))).toBe(true);
    expect(validate_preset_full(record('Blog'))).toBe(true);
    for (const preset of BuiltinPresets) expect([validate_preset_basic(preset), validate_preset_full(preset)]).toEqual([true, true]);
  });

  // [case, record, basic, full]
  it.each([
    ['a blank name', record('   '), false, false],
    ['an 80-character name', record('x'.repeat(80)), true, true],
    ['an 81-character name', record('x'.repeat(81)), false, false],
    ['80 characters outside the basic plane', record('😀'.repeat(80)), true, true],
    ['no config', { name: 'A' }, false, false],
    ['a config that is a list', { name: 'A', config: [] }, false, false],
    ['an unknown format', record('A', { format: 'gif' }), false, false],
    ['width 0', record('A', { width: 0 }), false, false],
    ['width 30001', record('A', { width: 30001 }), false, false],
    ['a fractional height', record('A', { height: 10.5 }), false, false],
    ['a fractional quality', record('A', { quality: 70.5 }), false, true],
    ['quality 0', record('A', { quality: 0 }), false, false],
    ['resize as text', record('A', { resize: 'yes' }), false, false],
    ['a repeated operation', record('A', { operationOrder: ['resize', 'resize'] }), false, false],
    ['an unknown operation', record('A', { operationOrder: ['flip'] }), false, false],
    ['rotation 45', record('A', { rotation: 45 }), true, false],
    ['brightness 101', record('A', { brightness: 101 }), true, false],
    ['sharpen 6', record('A', { sharpen: 6 }), true, false],
    ['cropX 1.5', record('A', { cropX: 1.5 }), true, false],
    ['aiScale 0', record('A', { aiScale: 0 }), true, false],
    ['watermarkOpacity NaN', record('A', { watermarkOpacity: Number.NaN }), true, false],
    ['a fractional targetBytes', record('A', { targetBytes: 1.5 }), true, false],
    ['targetBytes above 1 GiB', record('A', { targetBytes: 1_073_741_825 }), true, false],
    ['repeated outputFormats', record('A', { outputFormats: ['png', 'png'] }), true, false],
    ['outputFormats with gif', record('A', { outputFormats: ['gif'] }), true, false],
  ])('%s: basic %s, full %s', (_, value, basic, full) => {
    expect(validate_preset_basic(value)).toBe(basic);
    expect(validate_preset_full(value)).toBe(full);
  });

  it('a stored value that is not a list counts as empty; failing entries are skipped', () => {
    expect(stored_presets({ name: 'A' }, validate_preset_basic)).toEqual([]);
    expect(stored_presets([record('A'), record('B', { rotation: 45 }), 7], validate_preset_full).map((p) => p.name)).toEqual(['A']);
  });
});

describe('preset_copy_name', () => {
  it('counts up past built-in and saved names in any letter case', () => {
    expect(preset_copy_name('Print', [])).toBe('Print (1)');
    expect(preset_copy_name('Print', saved('Print (1)'))).toBe('Print (2)');
    expect(preset_copy_name('Print (1)', saved('Print (1)', 'Print (2)'))).toBe('Print (1) (1)');
    expect(preset_copy_name('Mine', saved('MINE (1)', 'mine (2)'))).toBe('Mine (3)');
  });
});

describe('the preset file', () => {
  const file = (presets: unknown, extra: Record<string, unknown> = {}) =>
    JSON.stringify({ schema: 'velmora-presets', version: 1, presets, ...extra });
  const read = (text: string, existing: PresetRecord[] = [], bytes = text.length) => read_preset_file(text, bytes, existing);

  it('an exported file read into an empty library gives the same presets in the same order', () => {
    const mine: PresetRecord[] = [
      { name: 'Zeta', config: { ...default_studio_config(), quality: 10 } },
      { name: 'Alpha', config: { ...default_studio_config(), format: 'png' } },
    ];
    const text = preset_file_text(mine);
    expect(text.split('\n')[1]).toBe('  "schema": "velmora-presets",');
    expect(read(text)).toEqual({ presets: mine });
  });

  it('completes imported configs over the "Web optimized" config', () => {
    const result = read(file([record('Blog')]));
    expect(result).toEqual({ presets: [{ name: 'Blog', config: { ...BuiltinPresets[0].config, ...config } }] });
  });

  it.each([
    ['1,048,577 bytes', file([]), 1_048_577, 'Plik presetów jest za duży.'],
    ['a wrong schema', file([], { schema: 'other' }), undefined, 'Nieprawidłowy plik presetów.'],
    ['version 2', file([], { version: 2 }), undefined, 'Nieprawidłowy plik presetów.'],
    ['presets that are no list', file({}), undefined, 'Nieprawidłowy plik presetów.'],
    ['101 presets', file(Array.from({ length: 101 }, (_, i) => record(`P${i}`))), undefined, 'Nieprawidłowy plik presetów.'],
    ['one entry that is no record', file([record('A'), 7]), undefined, 'Nieprawidłowy plik presetów.'],
    ['one entry without a name', file([record('A'), { config }]), undefined, 'Nieprawidłowy plik presetów.'],
    ['a built-in name in other letter case', file([record('web OPTIMIZED')]), undefined, 'Preset o tej nazwie już istnieje.'],
    ['a saved name', file([record('mine')]), undefined, 'Preset o tej nazwie już istnieje.'],
    ['a name twice in the file', file([record('New'), record('NEW')]), undefined, 'Preset o tej nazwie już istnieje.'],
  ])('refuses %s whole', (_, text, bytes, error) => {
    expect(read(text, saved('Mine'), bytes ?? text.length)).toEqual({ error });
  });

  it('accepts exactly 100 presets and exactly 1,048,576 bytes', () => {
    const hundred = file(Array.from({ length: 100 }, (_, i) => record(`P${i}`)));
    expect('presets' in read(hundred, [], 1_048_576)).toBe(true);
  });

  it('gives the parser its own say on text that is not JSON', () => {
    const result = read('{"schema": ');
    expect(result).toMatchObject({ raw: true });
    expect('error' in result && result.error).toMatch(/^SyntaxError: .*JSON/);
  });
});

describe('names a user can trust', () => {
  const file = (...presets: unknown[]) => JSON.stringify({ schema: 'velmora-presets', version: 1, presets });
  const hidden = { error: 'Nazwa presetu zawiera niewidoczne lub sterujące znaki.' };
  const taken = { error: 'Preset o tej nazwie już istnieje.' };

  // Each of these showed in the sidebar as one more "Web optimized" beside the built-in one.
  it.each([
    ['a NUL', 'Web optimized\u0000', hidden],
    ['a newline', 'Web\noptimized', hidden],
    ['an ESC sequence', '\u001b[0mWeb optimized', hidden],
    ['a right-to-left override', 'Web optimized\u202e', hidden],
    ['a zero-width space', 'Web opti\u200bmized', hidden],
    ['a word joiner', 'Web\u2060 optimized', hidden],
    ['a soft hyphen', 'Web opti\u00admized', hidden],
    ['a Hangul filler', 'Web optimized\u3164', hidden],
    ['a no-break space', 'Web\u00a0optimized', taken],
    ['two spaces', 'Web  optimized', taken],
    ['a Cyrillic о', 'Web \u043eptimized', taken],
    ['Cyrillic capitals', 'W\u0415B O\u0420TIMIZED', taken],
    ['a Greek omicron and iota', 'Web \u03bfpt\u03b9mized', taken],
    ['fullwidth letters', '\uff37\uff45\uff42 optimized', taken],
    ['mathematical bold letters', '\u{1d416}eb optimized', taken],
    ['a digit for a letter', 'Web 0ptimized', taken],
    ['an en dash in a hyphenated name', 'E\u2013commerce', taken],
    ['a joiner inside the name', 'Pri\u200dnt', taken],
    ['the German name of a built-in', 'Für Web optimiert', taken],
  ])('an imported name with %s is refused', (_, name, error) => {
    expect(read_preset_file(file(record(name)), 100, [])).toEqual(error);
  });

  it('a look-alike of a saved name or of an earlier entry is taken too', () => {
    expect(read_preset_file(file(record('Bl\u043eg')), 100, saved('Blog'))).toEqual(taken);
    expect(read_preset_file(file(record('Strasse'), record('STRAẞE')), 100, [])).toEqual(taken);
  });

  it.each([
    ['letters of other scripts', 'Фото для блога'],
    ['Polish letters', 'Zdjęcia na stronę'],
    ['a French no-break space', 'Photos\u00a0: web'],
    ['an emoji with a joiner and a selector', '👩\u200d💻 Praca ❤\ufe0f'],
    ['a name close to a built-in', 'Web optimized 2'],
  ])('a name with %s is accepted', (_, name) => {
    expect(read_preset_file(file(record(name)), 100, [])).toEqual({ presets: [expect.objectContaining({ name })] });
    expect(validate_preset_full(record(name))).toBe(true);
  });

  it('a stored preset with hidden characters is not listed', () => {
    expect(stored_presets([record('A\u202e'), record('B')], validate_preset_full).map((p) => p.name)).toEqual(['B']);
    expect(stored_presets([record('A\u0000')], validate_preset_basic)).toEqual([]);
  });
});

describe('imported settings are read as a run reads them', () => {
  const file = (extra: Record<string, unknown>) =>
    JSON.stringify({ schema: 'velmora-presets', version: 1, presets: [record('Shared', extra)] });

  it.each([
    ['stripMetadata', 'yes'],
    ['losslessOptimize', 1],
    ['brightness', 1e9],
    ['brightness', 10.5],
    ['contrast', '5'],
    ['sharpen', null],
    ['rotation', 45],
    ['gamma', 0],
    ['cropRatio', 1000],
    ['exposure', -6],
    ['sharpenThreshold', 256],
    ['targetBytes', -1],
    ['watermarkPath', 7],
    ['aiMarker', 'true'],
    ['resizeFit', 'fill'],
    ['interpolation', 'LANCZOS3'],
    ['outputFormats', 'png'],
    ['outputFormats', ['png', 'gif']],
    ['filename', '../../x'],
    ['filename', 'out/{name}'],
    ['filename', 'a\\b'],
    ['filename', '..'],
    ['filename', 'x\u0000'],
    ['quality', 80.5],
    ['width', '800'],
    ['width', 0],
  ])('%s: %j is refused, the key named', (key, value) => {
    expect(read_preset_file(file({ [key]: value }), 100, [])).toEqual({
      error: 'Nieprawidłowy plik presetów: błędna wartość {0}.',
      values: [key],
    });
  });

  it('every image setting a preset keeps is checked, and the defaults and built-ins pass', () => {
    for (const key of [...MAIN_KEYS, ...OPERATION_KEYS]) expect(bad_preset_setting({ [key]: { odd: true } })).toBe(key);
    expect(bad_preset_setting({ ...default_studio_config() })).toBeNull();
    for (const preset of BuiltinPresets) expect(bad_preset_setting({ ...preset.config })).toBeNull();
  });

  it('run values and unknown keys of a shared file are not looked at (they are dropped)', () => {
    const result = read_preset_file(file({ output: 7, workers: 'x', unknown: null, filename: '{name}-{width}' }), 100, []);
    expect(result).toMatchObject({ presets: [{ name: 'Shared', config: { filename: '{name}-{width}' } }] });
  });
});
