// The note that names the files an import left out. Its text is made of pieces the translation
// table holds, the names go in as values, so a name is never translated.

import type { LeftOutFile } from '../bridge/commands';
import type { PlaceholderValue } from '../i18n/translate';

const REASONS: Record<LeftOutFile['why'], string> = {
  empty: '(pusty plik)',
  notAnImage: '(nie da się odczytać jako zdjęcia)',
  animated: '(animacja)',
  nameNotUtf8: '(nazwa nie jest poprawnym UTF-8)',
  nameHoldsNul: '(nazwa zawiera znak NUL)',
};

// Names shown before the rest is counted: a folder of broken files must not fill the page. The
// count's placeholder, {5}, is part of its table entry.
const NAMED = 5;
const MORE = 'i {5} innych';

export interface Note {
  text: string;
  values: PlaceholderValue[];
}

/** The note after `lead` (a text of the table, or none), or just `lead` when nothing was left out. */
export function left_out_note(files: readonly LeftOutFile[], lead = ''): Note | null {
  if (files.length === 0) return lead ? { text: lead, values: [] } : null;
  const named = files.slice(0, NAMED);
  const parts = named.map((file, i) => `{${i}} ${REASONS[file.why]}`);
  const values: PlaceholderValue[] = named.map((file) => file.name);
  if (files.length > NAMED) {
    parts.push(MORE);
    values.push(files.length - NAMED);
  }
  const text = `Pominięto: ${parts.join(', ')}`;
  return { text: lead ? `${lead} ${text}` : text, values };
}
