// ThumbnailButton: a queue entry's small preview, loaded once when it first comes near the visible
// area, through the page-wide inspection chain, at the size of its box.

import { FileImage } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { translate } from '../i18n/language_store';
import { inspection_chain } from './chain';
import { inspect_for_preview } from './inspect';
import { thumbnail_max_edge, type QueueItem } from './queue';

export function ThumbnailButton({ item, file, onOpen }: { item: QueueItem; file: File | undefined; onOpen: () => void }) {
  const ref = useRef<HTMLButtonElement>(null);
  const [preview, setPreview] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const itemRef = useRef(item);
  itemRef.current = item;

  useEffect(() => {
    setPreview(null);
    setFailed(false);
    const element = ref.current;
    if (!element) return;
    let shown = true;
    const load = () =>
      inspection_chain.append(async () => {
        if (!shown || !ref.current) return;
        const box = ref.current.getBoundingClientRect();
        const entry = itemRef.current;
        const maxEdge = thumbnail_max_edge(box.width, box.height, entry.width, entry.height, window.devicePixelRatio);
        try {
          const details = await inspect_for_preview(entry, file, maxEdge);
          if (shown) setPreview(details.preview);
        } catch {
          if (shown) setFailed(true);
        }
      });
    if (typeof IntersectionObserver === 'undefined') {
      void load();
      return () => {
        shown = false;
      };
    }
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((entry) => entry.isIntersecting)) {
          observer.disconnect();
          void load();
        }
      },
      { rootMargin: '80px' },
    );
    observer.observe(element);
    return () => {
      shown = false;
      observer.disconnect();
    };
  }, [item.path, file]);

  return (
    <button
      ref={ref}
      type="button"
      className="thumbnail-button"
      aria-label={translate('Podgląd: {0}', item.name)}
      title={failed ? translate('Nie udało się utworzyć miniatury — otwórz szczegóły') : item.name}
      onClick={onOpen}
    >
      {preview ? <img src={preview} width={40} height={40} alt="" /> : <FileImage size={20} aria-hidden />}
    </button>
  );
}
