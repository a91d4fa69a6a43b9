// ThumbnailButton: a queue entry's small preview, asked for when it first comes near the visible
// area, at the size of its box, through the thumbnail pool and the page's thumbnail store (so a
// preview already at hand isn't asked for again).

import { FileImage } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { translate } from '../i18n/language_store';
import { inspect_for_preview } from './inspect';
import { SKIPPED, thumbnails } from './preview_store';
import { thumbnail_max_edge, type QueueItem } from './queue';
import { thumbnail_pool } from './work_pool';

/** The store's key of a thumbnail's file: its path and size. */
export function thumbnail_key(item: { path: string; size: number }): string {
  return `${item.path}\n${item.size}`;
}

/** Attempts after the first, for a thumbnail whose call failed or whose picture didn't load. */
export const THUMBNAIL_RETRIES = 3;
/** The pause before retry `n` (from 0): 0.5 s, 2 s, 8 s. */
export const thumbnail_retry_delay = (n: number) => 500 * 4 ** n;

export function ThumbnailButton({ item, file, onOpen }: { item: QueueItem; file: File | undefined; onOpen: () => void }) {
  const ref = useRef<HTMLButtonElement>(null);
  const [preview, setPreview] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  // The retries of one file: another file starts from none.
  const [retry, setRetry] = useState({ path: '', count: 0 });
  const attempt = retry.path === item.path ? retry.count : 0;
  const broken = useRef<() => void>(() => {});
  const itemRef = useRef(item);
  itemRef.current = item;

  useEffect(() => {
    setPreview(null);
    setFailed(false);
    const element = ref.current;
    if (!element) return;
    let shown = true;
    let release: (() => void) | null = null;
    let timer: ReturnType<typeof setTimeout> | null = null;
    // A failed call, or a picture that didn't load (the window's image cache may have dropped it),
    // asks again after a pause, a few times.
    const fail = () => {
      if (!shown) return;
      if (attempt >= THUMBNAIL_RETRIES) {
        setFailed(true);
        return;
      }
      const path = itemRef.current.path;
      timer = setTimeout(() => setRetry({ path, count: attempt + 1 }), thumbnail_retry_delay(attempt));
    };
    let current: string | null = null;
    broken.current = () => {
      if (!shown || current === null) return;
      thumbnails.forget(thumbnail_key(itemRef.current), current);
      current = null;
      setPreview(null);
      fail();
    };
    const load = () => {
      const box = element.getBoundingClientRect();
      const entry = itemRef.current;
      const maxEdge = thumbnail_max_edge(box.width, box.height, entry.width, entry.height, window.devicePixelRatio);
      const held = thumbnails.hold(thumbnail_key(entry), maxEdge, (turn) =>
        thumbnail_pool.run(async () => {
          const edge = turn();
          if (edge === null) throw SKIPPED;
          return (await inspect_for_preview(entry, file, edge, true)).preview;
        }),
      );
      release = held.release;
      held.preview.then((answer) => {
        if (!shown) return;
        current = answer;
        setPreview(answer);
      }, fail);
    };
    const observer =
      typeof IntersectionObserver === 'undefined'
        ? null
        : new IntersectionObserver(
            (entries) => {
              if (entries.some((entry) => entry.isIntersecting)) {
                observer?.disconnect();
                load();
              }
            },
            { rootMargin: '80px' },
          );
    if (observer) observer.observe(element);
    else load();
    return () => {
      shown = false;
      if (timer !== null) clearTimeout(timer);
      observer?.disconnect();
      release?.();
    };
  }, [item.path, file, attempt]);

  return (
    <button
      ref={ref}
      type="button"
      className="thumbnail-button"
      aria-label={translate('Podgląd: {0}', item.name)}
      title={failed ? translate('Nie udało się utworzyć miniatury — otwórz szczegóły') : item.name}
      onClick={onOpen}
    >
      {preview ? <img src={preview} width={40} height={40} alt="" onError={() => broken.current()} /> : <FileImage size={20} aria-hidden />}
    </button>
  );
}
