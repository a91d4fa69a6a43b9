// The notification centre trusts nothing of the feed: every announcement and block is checked and
// normalised here, and links and images may point only at a few paths of the maker's site.

import { SITE_ORIGIN } from '../app/info';

export const CATEGORIES = ['news', 'tip', 'important', 'system', 'update', 'promotion', 'security'] as const;
export type Category = (typeof CATEGORIES)[number];

export type NoticeBlock =
  | { type: 'markdown' | 'heading' | 'quote'; text: string }
  | { type: 'paragraph'; text: string; emphasis: boolean }
  | { type: 'callout'; text: string; tone: 'info' | 'success' | 'warning' }
  | { type: 'list'; items: string[] }
  | { type: 'image'; src: string; alt: string; caption: string }
  | { type: 'cta' | 'link'; label: string; url: string };

export interface Notice {
  id: string;
  title: string;
  body: string;
  published_at: string;
  expires_at: string;
  version?: number | null;
  category: Category;
  blocks: NoticeBlock[];
  [key: string]: unknown;
}

const SITE_HOST = new URL(SITE_ORIGIN).hostname;
const IMAGE_PATH = /^\/media\/velmora\/[A-Za-z0-9/_-]+\.(png|jpg|jpeg|webp)$/;
const LINK_PATH = /^\/apps\/velmora\/(help|docs)\/[A-Za-z0-9/_-]*$/;

/** The normalised address when it is an https address of the site's media (image) or help pages. */
export function allowed_site_url(address: string, image: boolean): string | null {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  if (url.protocol !== 'https:' || url.hostname !== SITE_HOST || url.port !== '') return null;
  if (url.username !== '' || url.password !== '') return null;
  // An empty query or fragment still counts: "…?" and "…#" keep their mark in the address.
  if (url.search !== '' || url.hash !== '' || url.href.includes('?') || url.href.includes('#')) return null;
  return (image ? IMAGE_PATH : LINK_PATH).test(url.pathname) ? url.href : null;
}

const is_text = (value: unknown, max: number): value is string => typeof value === 'string' && value.length <= max;

const is_object = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

const DATE_TIME = /^\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?([Zz]|[+-]\d{2}:\d{2})$/;

/** Milliseconds of an ISO 8601 date-time with its zone, or NaN. */
export function parse_date_time(value: unknown): number {
  if (typeof value !== 'string' || !DATE_TIME.test(value)) return Number.NaN;
  return Date.parse(value.replace(' ', 'T'));
}

const TONES = ['info', 'success', 'warning'] as const;

/** The block as shown, or null when it is not one of the valid kinds. */
export function sanitize_block(entry: unknown): NoticeBlock | null {
  if (!is_object(entry)) return null;
  switch (entry.type) {
    case 'markdown':
    case 'heading':
    case 'quote':
      return is_text(entry.text, 8000) ? { type: entry.type, text: entry.text } : null;
    case 'paragraph':
      return is_text(entry.text, 8000) ? { type: 'paragraph', text: entry.text, emphasis: entry.emphasis === 'strong' } : null;
    case 'callout': {
      const tone = String(entry.tone) as (typeof TONES)[number];
      return is_text(entry.text, 8000) && TONES.includes(tone) ? { type: 'callout', text: entry.text, tone } : null;
    }
    case 'list': {
      const items = entry.items;
      if (!Array.isArray(items) || items.length > 30 || !items.every((item) => is_text(item, 1000))) return null;
      return { type: 'list', items: items as string[] };
    }
    case 'image': {
      const src = is_text(entry.src, 2048) ? allowed_site_url(entry.src, true) : null;
      const caption = entry.caption === undefined ? '' : entry.caption;
      if (src === null || !is_text(entry.alt, 300) || !is_text(caption, 500)) return null;
      return { type: 'image', src, alt: entry.alt, caption };
    }
    case 'cta':
    case 'link': {
      const url = is_text(entry.url, 2048) ? allowed_site_url(entry.url, false) : null;
      if (url === null || !is_text(entry.label, 200)) return null;
      return { type: entry.type, label: entry.label, url };
    }
    default:
      return null;
  }
}

function valid_entry(entry: unknown, now: number): entry is Record<string, unknown> {
  if (!is_object(entry)) return false;
  const { id, title, body, version } = entry;
  if (typeof id !== 'string' || id.length < 1 || id.length > 128) return false;
  if (!is_text(title, 200) || !is_text(body, 8000)) return false;
  if (!(parse_date_time(entry.published_at) <= now)) return false;
  if (!(parse_date_time(entry.expires_at) > now)) return false;
  return version === undefined || version === null || version === 0 || version === 1;
}

/** The announcements to show from a feed's items at time `now` (milliseconds). */
export function sanitize_notifications(value: unknown, now: number): Notice[] {
  if (!Array.isArray(value)) return [];
  const seen = new Set<string>();
  const kept: Notice[] = [];
  for (const entry of value.slice(0, 100)) {
    if (!valid_entry(entry, now) || seen.has(entry.id as string)) continue;
    seen.add(entry.id as string);
    const category = (CATEGORIES as readonly unknown[]).includes(entry.category) ? (entry.category as Category) : 'news';
    const blocks = Array.isArray(entry.blocks)
      ? entry.blocks
          .slice(0, 40)
          .map(sanitize_block)
          .filter((block): block is NoticeBlock => block !== null)
      : [];
    kept.push({ ...(entry as Notice), category, blocks });
  }
  const rank = (notice: Notice) => (notice.category === 'security' ? 0 : 1);
  // Array sort is stable, so equal times keep the feed's order.
  return kept.sort((a, b) => rank(a) - rank(b) || parse_date_time(b.published_at) - parse_date_time(a.published_at));
}
