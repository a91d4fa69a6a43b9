import unhomoglyph from 'unhomoglyph';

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

const JOINERS = /\u200C|\u200D|\p{Variation_Selector}/gu;

// What is drawn as a blank without being white space: the Braille blank, which the confusables
// data leaves alone.
const BLANKS = /[\s\u2800]+/gu;

// Through upper case, "ß" and "ẞ" fold to "ss" and the final sigma to the plain one.
function fold_case(text: string): string {
  return text.toLowerCase().toUpperCase().toLowerCase();
}

// The Unicode skeleton (UTS #39): decomposed, each character replaced by the prototype the
// confusables data gives it, decomposed again.
function skeleton(text: string): string {
  return unhomoglyph(text.normalize('NFD')).normalize('NFD');
}

// The skeleton, folded, taken again and folded: its prototypes are of either case ("0" becomes "O").
function skeleton_folded(text: string): string {
  return fold_case(skeleton(fold_case(skeleton(text))));
}

/**
 * The forms compared, joiners and variation selectors dropped: the skeleton of the case-folded name
 * after compatibility folding, which takes capitals for the small letters they stand for ("WEB" for
 * "web"); and the skeleton of the name as typed, since the data is case-sensitive ("I" becomes "l",
 * "i" stays; a Greek capital epsilon becomes "E", its small letter does not become "e") and holds
 * compatibility characters of its own ("˛" becomes "i", where folding would make it a space and a
 * combining ogonek). Each with blanks made one space and ends trimmed.
 */
function name_forms(name: string): [string, string] {
  const typed = name.replace(JOINERS, '');
  const tidy = (text: string) => text.replace(BLANKS, ' ').trim();
  return [tidy(skeleton_folded(fold_case(typed.normalize('NFKC')))), tidy(skeleton_folded(typed))];
}

/** Two names a reader cannot tell apart: alike in either form. */
export function names_look_alike(a: string, b: string): boolean {
  const [a_case, a_typed] = name_forms(a);
  const [b_case, b_typed] = name_forms(b);
  return a_case === b_case || a_typed === b_typed;
}
