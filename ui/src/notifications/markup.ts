// The small text format of announcements, parsed into plain pieces; nothing here ever becomes HTML.

import { allowed_site_url } from './sanitize';

export type InlinePiece =
  | { kind: 'text'; text: string }
  | { kind: 'bold'; text: string }
  | { kind: 'code'; text: string }
  | { kind: 'link'; text: string; url: string };

// At one position bold is tried first, then code, then link; the leftmost match wins.
const INLINE = /\*\*([^*]+)\*\*|`([^`]+)`|\[([^\]]+)\]\((https:\/\/[^\s)]+)\)/g;

/** Bold, code and allowed links of one line or paragraph; everything else stays plain text. */
export function render_inline_markup(text: string): InlinePiece[] {
  const pieces: InlinePiece[] = [];
  let plain = '';
  let at = 0;
  const flush = () => {
    if (plain !== '') pieces.push({ kind: 'text', text: plain });
    plain = '';
  };
  for (const match of text.matchAll(INLINE)) {
    const start = match.index ?? 0;
    plain += text.slice(at, start);
    at = start + match[0].length;
    if (match[1] !== undefined) {
      flush();
      pieces.push({ kind: 'bold', text: match[1] });
    } else if (match[2] !== undefined) {
      flush();
      pieces.push({ kind: 'code', text: match[2] });
    } else {
      const url = allowed_site_url(match[4], false);
      if (url === null) {
        plain += match[0];
      } else {
        flush();
        pieces.push({ kind: 'link', text: match[3], url });
      }
    }
  }
  plain += text.slice(at);
  flush();
  return pieces;
}

export type MarkdownBlock =
  | { kind: 'heading'; level: 3 | 4; text: string }
  | { kind: 'bullets' | 'numbers'; items: string[] }
  | { kind: 'quote' | 'paragraph'; text: string };

const HEADING = /^(#{1,3}) (.+)$/;
const BULLET = /^[-*] /;
const NUMBER = /^\d+\. /;

function paragraph_block(paragraph: string): MarkdownBlock {
  const lines = paragraph.split('\n');
  const heading = lines.length === 1 ? HEADING.exec(paragraph) : null;
  if (heading) return { kind: 'heading', level: heading[1].length === 1 ? 3 : 4, text: heading[2] };
  if (lines.every((line) => BULLET.test(line))) return { kind: 'bullets', items: lines.map((line) => line.slice(2)) };
  if (lines.every((line) => NUMBER.test(line))) return { kind: 'numbers', items: lines.map((line) => line.replace(NUMBER, '')) };
  if (paragraph.startsWith('> ')) {
    return { kind: 'quote', text: lines.map((line) => (line.startsWith('> ') ? line.slice(2) : line)).join('\n') };
  }
  return { kind: 'paragraph', text: paragraph };
}

/** The paragraphs of a markdown block (split at blank lines, at most 100), each by its first rule. */
export function markdown_blocks(text: string): MarkdownBlock[] {
  return text
    .split(/\n\s*\n/)
    .filter((paragraph) => paragraph.trim() !== '')
    .slice(0, 100)
    .map(paragraph_block);
}
