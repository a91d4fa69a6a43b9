// A thumbnail whose call fails or whose picture doesn't load (the window's image cache dropped
// it) is asked for again after a pause, a few times, and then shown as failed.

import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { inspect_for_preview } from './inspect';
import { THUMBNAIL_RETRIES, ThumbnailButton, thumbnail_retry_delay } from './ThumbnailButton';

vi.mock('./inspect', () => ({ inspect_for_preview: vi.fn() }));
const inspect = vi.mocked(inspect_for_preview);

const item = (path: string) => ({ path, name: path.slice(1), format: 'Jpeg', size: 1000, width: 4000, height: 3000 });
const details = (preview: string) => ({ preview, format: 'Jpeg', width: 4000, height: 3000, color: 'Rgb8', metadata: [] });

beforeEach(() => {
  vi.useFakeTimers();
  inspect.mockReset();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('ThumbnailButton', () => {
  it('asks again for a picture that did not load, and shows the new one', async () => {
    inspect
      .mockResolvedValueOnce(details('velmora://localhost/.image/dropped'))
      .mockResolvedValueOnce(details('velmora://localhost/.image/fresh'));
    const { container } = render(<ThumbnailButton item={item('/dropped.jpg')} file={undefined} onOpen={() => {}} />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    const first = container.querySelector('img')!;
    expect(first.getAttribute('src')).toBe('velmora://localhost/.image/dropped');

    fireEvent.error(first);
    await act(() => vi.advanceTimersByTimeAsync(thumbnail_retry_delay(0) - 1));
    expect(inspect).toHaveBeenCalledTimes(1);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(inspect).toHaveBeenCalledTimes(2);
    expect(inspect.mock.calls[1][3]).toBe(true);
    expect(container.querySelector('img')!.getAttribute('src')).toBe('velmora://localhost/.image/fresh');
  });

  it('retries a failing call with growing pauses, then gives up and says so', async () => {
    inspect.mockRejectedValue(new Error('Preview task failed'));
    const { container } = render(<ThumbnailButton item={item('/broken.jpg')} file={undefined} onOpen={() => {}} />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    for (let n = 0; n < THUMBNAIL_RETRIES; n++) {
      expect(inspect).toHaveBeenCalledTimes(n + 1);
      await act(() => vi.advanceTimersByTimeAsync(thumbnail_retry_delay(n)));
    }
    expect(inspect).toHaveBeenCalledTimes(THUMBNAIL_RETRIES + 1);
    await act(() => vi.advanceTimersByTimeAsync(10 * thumbnail_retry_delay(THUMBNAIL_RETRIES)));
    expect(inspect).toHaveBeenCalledTimes(THUMBNAIL_RETRIES + 1);
    expect(container.querySelector('button')!.title).toBe('Nie udało się utworzyć miniatury — otwórz szczegóły');
    expect(container.querySelector('img')).toBeNull();
  });

  it('a row unmounted while it waits to retry asks nothing more', async () => {
    inspect.mockRejectedValue(new Error('Preview task failed'));
    const { unmount } = render(<ThumbnailButton item={item('/gone.jpg')} file={undefined} onOpen={() => {}} />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    unmount();
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(inspect).toHaveBeenCalledTimes(1);
  });
});
