// The note an import shows for the files it left out: named, with their reasons, in the page's
// language, the names never translated.

import { act, cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { LeftOutFile } from '../bridge/commands';
import { translate_in } from '../i18n/translate';
import type { PlaceholderValue } from '../i18n/translate';
import { install_fake_bridge, remove_fake_bridge } from '../testing/fake_bridge';
import { useStudio, type Studio } from './use_studio';

const image = { path: '/photos/a.png', name: 'a.png', format: 'Png', size: 2048, width: 640, height: 480 };
const file = (name: string, why: LeftOutFile['why']): LeftOutFile => ({ path: `/photos/${name}`, name, why });

let studio: Studio;
const fail = vi.fn<(text: string, ...values: PlaceholderValue[]) => void>();

function Harness() {
  studio = useStudio({ fail, fail_with: () => {}, clear_banner: () => {}, show: () => {} });
  return null;
}

// What the banner shows in `language` after importing a folder whose answer is given.
async function banner_after(images: (typeof image)[], leftOut: LeftOutFile[], language: 'en' | 'de' = 'en') {
  install_fake_bridge((cmd) => (cmd === 'import_images' ? { images, leftOut } : null));
  fail.mockClear();
  render(<Harness />);
  await act(() => studio.import_paths(['/photos']));
  expect(studio.queue.map((item) => item.path)).toEqual(images.map((i) => i.path));
  return fail.mock.calls.map(([text, ...values]) => translate_in(language, text, values));
}

afterEach(() => {
  cleanup();
  remove_fake_bridge();
});

describe('an import that leaves files out', () => {
  it.each([
    ['nothing left out', [image], [], []],
    ['no image and nothing left out', [], [], ['No supported images found.']],
    [
      'each reason',
      [image],
      [file('empty.jpg', 'empty'), file('cut.tif', 'notAnImage'), file('clip.webp', 'animated'), file('caf\ufffd.png', 'nameNotUtf8')],
      [
        'Left out: empty.jpg (empty file), cut.tif (not readable as an image), clip.webp (animated), caf\ufffd.png (name is not valid UTF-8)',
      ],
    ],
    ['no image found', [], [file('empty.jpg', 'empty')], ['No supported images found. Left out: empty.jpg (empty file)']],
    ['a name that is an interface text', [image], [file('Dodaj folder.jpg', 'empty')], ['Left out: Dodaj folder.jpg (empty file)']],
    [
      'more than five',
      [image],
      ['1', '2', '3', '4', '5', '6', '7'].map((n) => file(`${n}.jpg`, 'empty')),
      ['Left out: 1.jpg (empty file), 2.jpg (empty file), 3.jpg (empty file), 4.jpg (empty file), 5.jpg (empty file), and 2 more'],
    ],
  ])('with %s', async (_, images, leftOut, shown) => {
    expect(await banner_after(images, leftOut)).toEqual(shown);
  });

  it('is told in the chosen language', async () => {
    expect(await banner_after([image], [file('clip.webp', 'animated'), file('x.jpg', 'nameHoldsNul')], 'de')).toEqual([
      'Ausgelassen: clip.webp (animiert), x.jpg (Name enthält ein NUL-Zeichen)',
    ]);
  });
});
