import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { markdown_blocks, render_inline_markup } from './markup';
import { NoticeBlock, NoticeMarkdown } from './NoticeMarkdown';

afterEach(cleanup);

describe('render_inline_markup', () => {
  it.each([
    [
      '**bold** plain `code`',
      [
        { kind: 'bold', text: 'bold' },
        { kind: 'text', text: ' plain ' },
        { kind: 'code', text: 'code' },
      ],
    ],
    ['**', [{ kind: 'text', text: '**' }]],
    ['** x', [{ kind: 'text', text: '** x' }]],
    ['`a**b**`', [{ kind: 'code', text: 'a**b**' }]],
    ['**`x`**', [{ kind: 'bold', text: '`x`' }]],
    [
      'see [Help](https://halvertin.pl/apps/velmora/help/start)!',
      [
        { kind: 'text', text: 'see ' },
        { kind: 'link', text: 'Help', url: 'https://halvertin.pl/apps/velmora/help/start' },
        { kind: 'text', text: '!' },
      ],
    ],
    ['[Win](https://evil.example/x) now', [{ kind: 'text', text: '[Win](https://evil.example/x) now' }]],
    ['[a](http://halvertin.pl/apps/velmora/help/)', [{ kind: 'text', text: '[a](http://halvertin.pl/apps/velmora/help/)' }]],
  ])('%j', (text, pieces) => {
    expect(render_inline_markup(text)).toEqual(pieces);
  });
});

describe('markdown_blocks', () => {
  it.each([
    ['## Word', [{ kind: 'heading', level: 4, text: 'Word' }]],
    ['# Word', [{ kind: 'heading', level: 3, text: 'Word' }]],
    ['#### Word', [{ kind: 'paragraph', text: '#### Word' }]],
    ['# Word\nsecond line', [{ kind: 'paragraph', text: '# Word\nsecond line' }]],
    ['1. one\n2. two', [{ kind: 'numbers', items: ['one', 'two'] }]],
    ['- a\n* b', [{ kind: 'bullets', items: ['a', 'b'] }]],
    ['- a\nb', [{ kind: 'paragraph', text: '- a\nb' }]],
    ['> quoted\n> more\nplain', [{ kind: 'quote', text: 'quoted\nmore\nplain' }]],
    [
      'one\n\ntwo\n  \nthree',
      [
        { kind: 'paragraph', text: 'one' },
        { kind: 'paragraph', text: 'two' },
        { kind: 'paragraph', text: 'three' },
      ],
    ],
  ])('%j', (text, blocks) => {
    expect(markdown_blocks(text)).toEqual(blocks);
  });

  it('shows at most 100 paragraphs', () => {
    expect(markdown_blocks(Array.from({ length: 120 }, (_, n) => `p${n}`).join('\n\n'))).toHaveLength(100);
  });
});

describe('announcement text never becomes markup', () => {
  const hostile = '<img src=x onerror="window.__hit=1"><script>window.__hit=2</script>**<b>bold</b>**';

  it('draws tags in markdown, paragraphs and lists as plain text', () => {
    const { container } = render(
      <div>
        <NoticeMarkdown text={`# ${hostile}\n\n- ${hostile}\n\n${hostile}`} />
        <NoticeBlock block={{ type: 'paragraph', text: hostile, emphasis: true }} />
        <NoticeBlock block={{ type: 'list', items: [hostile] }} />
        <NoticeBlock block={{ type: 'callout', text: hostile, tone: 'info' }} />
      </div>,
    );
    expect(container.querySelector('img, script, b')).toBeNull();
    expect(container.textContent).toContain('<img src=x onerror="window.__hit=1">');
    expect(container.querySelector('h3')?.textContent).toContain('<script>');
    expect(container.querySelector('.notice-markdown strong')?.textContent).toBe('<b>bold</b>');
  });

  it('links point to the normalised address, open apart and without referrer', () => {
    const { container } = render(
      <NoticeMarkdown text="[Docs](https://HALVERTIN.pl/apps/velmora/docs/) and [Bad](https://halvertin.pl/apps/other/)" />,
    );
    const links = container.querySelectorAll('a');
    expect(links).toHaveLength(1);
    expect(links[0].getAttribute('href')).toBe('https://halvertin.pl/apps/velmora/docs/');
    expect(links[0].getAttribute('target')).toBe('_blank');
    expect(links[0].getAttribute('rel')).toBe('noopener noreferrer');
    expect(container.textContent).toContain('[Bad](https://halvertin.pl/apps/other/)');
  });

  it('draws an image lazily, without referrer, with its alternative text and caption', () => {
    const { container } = render(
      <NoticeBlock block={{ type: 'image', src: 'https://halvertin.pl/media/velmora/a.png', alt: 'A "tip"', caption: '<i>c</i>' }} />,
    );
    const image = container.querySelector('img') as HTMLImageElement;
    expect(image.getAttribute('loading')).toBe('lazy');
    expect(image.getAttribute('referrerpolicy')).toBe('no-referrer');
    expect(image.alt).toBe('A "tip"');
    expect(container.querySelector('i')).toBeNull();
    expect(container.querySelector('figcaption')?.textContent).toBe('<i>c</i>');
  });
});
