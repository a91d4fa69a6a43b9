// A status or error line's content: a source text translated when drawn, or a text shown as it came.

import { translate } from '../i18n/language_store';
import type { PlaceholderValue } from '../i18n/translate';

export interface Message {
  text: string;
  values?: PlaceholderValue[];
  /** Shown exactly as given (back-end and platform texts). */
  raw?: boolean;
  /** A failure of the page's own checks: shown as "Error: " and the translated text. */
  error?: boolean;
}

export const source_message = (text: string, ...values: PlaceholderValue[]): Message => ({ text, values });
export const raw_message = (text: string): Message => ({ text, raw: true });

export function show_message(message: Message): string {
  if (message.raw) return message.text;
  const text = translate(message.text, ...(message.values ?? []));
  return message.error ? `Error: ${text}` : text;
}
