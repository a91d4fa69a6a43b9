import { describe, expect, it } from 'vitest';
import { default_studio_config } from '../studio/config';
import { check_library_name } from './PresetLibrarySection';
import { check_new_preset } from './SavedPresetsPanel';
import { BuiltinPresets } from './builtin';
import confusables from 'unhomoglyph/data.json';
import { builtin_names, name_taken, read_preset_file } from './presets';

// The three ways a preset gets its name: the Studio's "Save preset", the library's form, and an
// imported file. Each must refuse what the sidebar would show as a built-in preset.
const ways: [string, (name: string) => boolean][] = [
  ['the Studio save', (name) => 'record' in check_new_preset(name, default_studio_config(), [])],
  ['the library form', (name) => check_library_name(name, null, []) !== null],
  [
    'an import',
    (name) => {
      const file = JSON.stringify({
        schema: 'velmora-presets',
        version: 1,
        presets: [{ name, config: BuiltinPresets[0].config }],
      });
      return 'presets' in read_preset_file(file, 100, []);
    },
  ],
];

describe.each(ways)('naming a preset through %s', (_, accepts) => {
  // Each of these was taken for one more "Web optimized" beside the built-in one.
  it.each([
    ['an Armenian oh', 'Web \u0585ptimized'],
    ['a small capital o', 'Web \u1d0fptimized'],
    ['a Myanmar wa', 'Web \u101dptimized'],
    ['a Coptic ro', 'Web o\u2ca3timized'],
    ['a Canadian syllable', 'We\u1472 optimized'],
    ['a Cyrillic omega', '\u0461eb optimized'],
    ['a Cherokee letter', '\u13b3eb optimized'],
    ['"rn" for "m"', 'Web optirnized'],
    ['a Braille blank', 'Web\u2800optimized'],
    ['capitals', 'WEB OPTIMIZED'],
    // Look-alikes across letter case: the confusables data knows the capital, not its small letter.
    ['a capital I for an l', 'SociaI media'],
    ['an l for a capital I', 'lmpression'],
    ['a Greek capital epsilon', '\u0395-commerce'],
    ['an Armenian capital tiwn', '\u054focial media'],
    ['a Cherokee capital', '\u13d4eb optimized'],
    // Compatibility characters that the data takes for letters.
    ['an ogonek for an i', 'Social med\u02dba'],
    ['a halfwidth bar for an l', 'Socia\uffe8 media'],
  ])('refuses a look-alike with %s', (_, name) => {
    expect(accepts(name)).toBe(false);
  });

  it('refuses every built-in name in every language', () => {
    const names = builtin_names();
    expect(names.length).toBeGreaterThan(BuiltinPresets.length);
    expect(names.filter(accepts)).toEqual([]);
    expect(names.map((name) => name.toUpperCase()).filter(accepts)).toEqual([]);
  });

  it.each([
    ['accents', 'Zdjęcia ślubne à la française'],
    ['an accent on a built-in name', 'Wéb optimized'],
    ['CJK', '写真 ブログ用 사진'],
    ['emoji with joiners', '👩\u200d💻 Praca 👨\u200d👩\u200d👧 ❤\ufe0f'],
    ['a name close to a built-in', 'Web optimized 2'],
    ['a small i for an l, which a reader tells apart', 'Sociai media'],
  ])('accepts a name with %s', (_, name) => {
    expect(accepts(name)).toBe(true);
  });
});

// The sweep that found the look-alikes above: each letter of each built-in name replaced by each
// single character that the confusables data gives that letter as its prototype.
describe('a built-in name with one letter swapped for a look-alike', () => {
  it('is taken, for every look-alike the confusables data lists', () => {
    const names = builtin_names();
    const passed: string[] = [];
    let tried = 0;
    for (const name of names) {
      const letters = [...name];
      letters.forEach((letter, at) => {
        for (const [from, to] of Object.entries(confusables as Record<string, string>)) {
          if (to !== letter || [...from].length !== 1) continue;
          const swapped = [...letters.slice(0, at), from, ...letters.slice(at + 1)].join('');
          tried++;
          if (!name_taken(swapped, names)) passed.push(swapped);
        }
      });
    }
    expect(tried).toBeGreaterThan(3000);
    expect(passed).toEqual([]);
  });
});
