// What a preset name may hold, and the form in which two names count as the same: a name is shown
// in the sidebar beside the built-in ones, so it must not hide characters or pose as another.

// Control characters, lone surrogates, line and paragraph separators, direction marks and
// overrides, and every character a renderer draws as nothing. Zero-width joiners and variation
// selectors are left to emoji and scripts that need them; the folded form drops them.
const HIDDEN =
  /[\p{Cc}\p{Cs}\p{Zl}\p{Zp}\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]|(?!\u200C|\u200D|\p{Variation_Selector})\p{Default_Ignorable_Code_Point}/u;

/** True when every character of the name is one a reader can see or a plain space. */
export function name_characters_ok(name: string): boolean {
  return !HIDDEN.test(name);
}

// Cyrillic and Greek letters drawn like Latin ones, and a few Latin and digit look-alikes that
// compatibility folding leaves alone. Applied after lower-casing, so only small letters are listed.
const LOOK_ALIKES: Record<string, string> = {
  а: 'a',
  в: 'b',
  е: 'e',
  к: 'k',
  м: 'm',
  н: 'h',
  о: 'o',
  р: 'p',
  с: 'c',
  т: 't',
  у: 'y',
  х: 'x',
  ѕ: 's',
  і: 'i',
  ј: 'j',
  һ: 'h',
  ԁ: 'd',
  ԛ: 'q',
  ԝ: 'w',
  ӏ: 'l',
  ү: 'y',
  α: 'a',
  β: 'b',
  γ: 'y',
  ε: 'e',
  ι: 'i',
  κ: 'k',
  ν: 'v',
  ο: 'o',
  ρ: 'p',
  υ: 'u',
  χ: 'x',
  ı: 'i',
  ȷ: 'j',
  ɑ: 'a',
  ɡ: 'g',
  ɩ: 'i',
  ʏ: 'y',
  '0': 'o',
  '1': 'l',
  '\u2010': '-',
  '\u2011': '-',
  '\u2012': '-',
  '\u2013': '-',
  '\u2212': '-',
};

const JOINERS = /\u200C|\u200D|\p{Variation_Selector}/gu;

/**
 * The form compared: compatibility folding, joiners and variation selectors dropped, case folded,
 * look-alike letters mapped to the Latin ones, runs of white space made one space, ends trimmed.
 */
export function folded_name(name: string): string {
  const plain = name.normalize('NFKC').replace(JOINERS, '');
  // Through upper case, "ß" and "ẞ" fold to "ss" and the final sigma to the plain one.
  const cased = plain.toLowerCase().toUpperCase().toLowerCase();
  return [...cased]
    .map((letter) => LOOK_ALIKES[letter] ?? letter)
    .join('')
    .replace(/\s+/gu, ' ')
    .trim();
}

/** Two names a reader cannot tell apart. */
export function names_look_alike(a: string, b: string): boolean {
  return folded_name(a) === folded_name(b);
}
