import { describe, expect, it } from 'vitest';
import { with_read } from './read_ids';
import { allowed_site_url, sanitize_block, sanitize_notifications } from './sanitize';

const NOW = Date.parse('2026-03-09T12:00:00Z');

const item = (patch: Record<string, unknown> = {}) => ({
  id: 'a',
  title: 'Title',
  body: 'Body',
  published_at: '2026-03-09T08:00:00Z',
  expires_at: '2026-04-01T00:00:00Z',
  category: 'news',
  blocks: [],
  ...patch,
});

describe('allowed_site_url', () => {
  it.each([
    ['https://halvertin.pl/media/velmora/tips/a_1-b.png', true, 'https://halvertin.pl/media/velmora/tips/a_1-b.png'],
    ['https://HALVERTIN.pl:443/media/velmora/x.webp', true, 'https://halvertin.pl/media/velmora/x.webp'],
    ['https://halvertin.pl/media/velmora/x.jpeg', true, 'https://halvertin.pl/media/velmora/x.jpeg'],
    ['http://halvertin.pl/media/velmora/x.png', true, null],
    ['https://example.com/media/velmora/x.png', true, null],
    ['https://cdn.halvertin.pl/media/velmora/x.png', true, null],
    ['https://halvertin.pl:8443/media/velmora/x.png', true, null],
    ['https://halvertin.pl/media/velmora/x.png?v=2', true, null],
    ['https://halvertin.pl/media/velmora/x.png?', true, null],
    ['https://halvertin.pl/media/velmora/x.png#top', true, null],
    ['https://halvertin.pl/media/velmora/x.PNG', true, null],
    ['https://halvertin.pl/media/velmora/.png', true, null],
    ['https://halvertin.pl/media/other/x.png', true, null],
    ['https://halvertin.pl/media/velmora/../other/x.png', true, null],
    ['https://halvertin.pl/media/velmora/a b.png', true, null],
    ['https://user:pw@halvertin.pl/media/velmora/x.png', true, null],
    ['https://halvertin.pl./media/velmora/x.png', true, null],
    ['/media/velmora/x.png', true, null],
    ['javascript:alert(1)', false, null],
    ['https://halvertin.pl/apps/velmora/docs/', false, 'https://halvertin.pl/apps/velmora/docs/'],
    ['https://halvertin.pl/apps/velmora/help/getting-started', false, 'https://halvertin.pl/apps/velmora/help/getting-started'],
    ['https://halvertin.pl/apps/velmora/help', false, null],
    ['https://halvertin.pl/apps/velmora/help/page.html', false, null],
    ['https://halvertin.pl/apps/velmora/help/x', true, null],
    ['https://halvertin.pl/media/velmora/x.png', false, null],
  ])('%s as %s → %j', (address, image, expected) => {
    expect(allowed_site_url(address, image)).toBe(expected);
  });
});

describe('sanitize_block', () => {
  it.each([
    [{ type: 'list', items: Array.from({ length: 30 }, (_, n) => `i${n}`) }, true],
    [{ type: 'list', items: Array.from({ length: 31 }, (_, n) => `i${n}`) }, false],
    [{ type: 'list', items: ['ok', 3] }, false],
    [{ type: 'callout', text: 'x', tone: 'warning' }, true],
    [{ type: 'callout', text: 'x', tone: 'error' }, false],
    [{ type: 'image', src: 'https://halvertin.pl/media/velmora/a.png', alt: 'A' }, true],
    [{ type: 'image', src: 'https://halvertin.pl/media/velmora/a.png', alt: 'A', caption: null }, false],
    [{ type: 'image', src: 'https://halvertin.pl/media/velmora/a.png' }, false],
    [{ type: 'cta', label: 'Read', url: 'https://halvertin.pl/apps/velmora/help/' }, true],
    [{ type: 'link', label: 'Read', url: 'https://evil.example/apps/velmora/help/' }, false],
    [{ type: 'heading', text: 'x'.repeat(8001) }, false],
    [{ type: 'script', text: 'x' }, false],
    ['markdown', false],
    [null, false],
  ])('%j valid: %s', (block, valid) => {
    expect(sanitize_block(block) !== null).toBe(valid);
  });

  it('keeps the normalised address and only the emphasis "strong"', () => {
    expect(sanitize_block({ type: 'link', label: 'L', url: 'https://Halvertin.PL/apps/velmora/docs/a' })).toEqual({
      type: 'link',
      label: 'L',
      url: 'https://halvertin.pl/apps/velmora/docs/a',
    });
    expect(sanitize_block({ type: 'paragraph', text: 't', emphasis: 'bold' })).toEqual({ type: 'paragraph', text: 't', emphasis: false });
  });
});

describe('sanitize_notifications', () => {
  it('returns nothing for a value that is not a list', () => {
    expect(sanitize_notifications({ items: [item()] }, NOW)).toEqual([]);
    expect(sanitize_notifications(null, NOW)).toEqual([]);
  });

  it('looks only at the first 100 entries', () => {
    const many = Array.from({ length: 150 }, (_, n) => item({ id: `n${n}`, published_at: '2026-03-01T00:00:00Z' }));
    const result = sanitize_notifications(many, NOW);
    expect(result).toHaveLength(100);
    expect(result.some((notice) => notice.id === 'n120')).toBe(false);
  });

  it.each([
    ['published one minute in the future', { published_at: '2026-03-09T12:01:00Z' }],
    ['expiring at the fetch time', { expires_at: '2026-03-09T12:00:00Z' }],
    ['version 2', { version: 2 }],
    ['an empty id', { id: '' }],
    ['an id of 129 characters', { id: 'x'.repeat(129) }],
    ['a title of 201 characters', { title: 't'.repeat(201) }],
    ['a body that is not text', { body: null }],
    ['a date without a zone', { published_at: '2026-03-09T08:00:00' }],
    ['a date that is no date', { expires_at: 'tomorrow' }],
  ])('drops an item %s', (_, patch) => {
    expect(sanitize_notifications([item(patch)], NOW)).toEqual([]);
  });

  it.each([
    ['version null', { version: null }],
    ['version 1', { version: 1 }],
    ['an offset zone', { published_at: '2026-03-09T09:00:00+02:00' }],
    ['a title of 200 characters', { title: 't'.repeat(200) }],
  ])('keeps an item with %s', (_, patch) => {
    expect(sanitize_notifications([item(patch)], NOW)).toHaveLength(1);
  });

  it('keeps the first valid entry of an id; an invalid first one hides nothing', () => {
    const result = sanitize_notifications(
      [item({ id: 'x', title: 'bad', version: 7 }), item({ id: 'x', title: 'first' }), item({ id: 'x', title: 'second' })],
      NOW,
    );
    expect(result.map((notice) => notice.title)).toEqual(['first']);
  });

  it('turns an unknown or absent category into news and keeps only valid blocks of the first 40', () => {
    const blocks = [
      { type: 'heading', text: 'ok' },
      { type: 'callout', text: 'x', tone: 'error' },
      ...Array.from({ length: 45 }, () => ({ type: 'quote', text: 'q' })),
    ];
    const [notice] = sanitize_notifications([item({ category: 'promo', blocks })], NOW);
    expect(notice.category).toBe('news');
    expect(notice.blocks).toHaveLength(39);
    const { category: _, ...noCategory } = item();
    expect(sanitize_notifications([{ ...noCategory, blocks: 'x' }], NOW)[0]).toMatchObject({ category: 'news', blocks: [] });
  });

  it('lists security first, then newest first, equal times in feed order', () => {
    const result = sanitize_notifications(
      [
        item({ id: 'old-news', published_at: '2026-01-01T00:00:00Z' }),
        item({ id: 'tie-1', published_at: '2026-03-05T00:00:00Z' }),
        item({ id: 'security', category: 'security', published_at: '2025-03-09T00:00:00Z' }),
        item({ id: 'tie-2', published_at: '2026-03-05T00:00:00Z' }),
        item({ id: 'today', published_at: '2026-03-09T11:00:00Z' }),
      ],
      NOW,
    );
    expect(result.map((notice) => notice.id)).toEqual(['security', 'today', 'tie-1', 'tie-2', 'old-news']);
  });
});

describe('read marks', () => {
  it('appends new ids once and keeps the 500 most recently added', () => {
    expect(with_read(['a', 'b'], ['b', 'c', 'c'])).toEqual(['a', 'b', 'c']);
    let read: string[] = [];
    for (let n = 0; n < 600; n++) read = with_read(read, [`id${n}`]);
    expect(read).toHaveLength(500);
    expect(read[0]).toBe('id100');
    expect(read[499]).toBe('id599');
  });
});
