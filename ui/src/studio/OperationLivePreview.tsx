// OperationLivePreview: one operation shown at once on the focused image (or the sample picture)
// with the browser's own scaling and filters; the watermark and the marker badge can be dragged.

import { useEffect, useId, useRef, useState, type CSSProperties, type PointerEvent as ReactPointerEvent } from 'react';
import { preview_sample_path as sample_picture } from '../app/info';
import { call } from '../bridge/commands';
import { error_text, is_desktop_shell } from '../bridge/shell';
import { translate } from '../i18n/language_store';
import type { StudioConfig } from './config';
import {
  SAMPLE_SIZE,
  builtin_badge_picture,
  drag_position,
  live_caption,
  live_output_size,
  mark_key,
  mark_width,
  output_frame,
  picture_style,
  sharpen_kernel,
} from './live_preview';
import type { QueueItem } from './queue';

export interface LivePreviewProps {
  source: { item: QueueItem; file: File | undefined } | null;
  operation: string;
  config: StudioConfig;
  onPosition: (x: number, y: number) => void;
}

export function OperationLivePreview({ source, operation, config, onPosition }: LivePreviewProps) {
  const filterId = `live-sharpen-${useId().replace(/:/g, '')}`;
  const [picture, setPicture] = useState<string | null>(null);
  const [mark, setMark] = useState<string | null>(null);
  const [aspect, setAspect] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const frame = useRef<HTMLDivElement>(null);
  const dragOffset = useRef<{ x: number; y: number } | null>(null);
  const item = source?.item ?? null;
  const itemPath = item?.path ?? null;
  const file = source?.file;
  const isAi = operation === 'ai';
  const isMark = operation === 'watermark' || isAi;
  const markPath = isAi ? config.aiMarkerPath : operation === 'watermark' ? config.watermarkPath : '';

  // The source picture.
  useEffect(() => {
    setPicture(null);
    setError(null);
    if (itemPath === null) return;
    let live = true;
    let url: string | null = null;
    if (is_desktop_shell()) {
      call('inspect_image', { path: itemPath, maxEdge: 1200 }).then(
        (details) => live && setPicture(details.preview),
        (failure: unknown) => live && setError(error_text(failure)),
      );
    } else if (file) {
      url = URL.createObjectURL(file);
      setPicture(url);
    }
    return () => {
      live = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [itemPath, file]);

  // The mark picture: only in the shell and only for a chosen image.
  useEffect(() => {
    setMark(null);
    setAspect(null);
    if (!isMark || markPath === '' || !is_desktop_shell()) return;
    let live = true;
    call('inspect_image', { path: markPath, maxEdge: 1000 }).then(
      (details) => {
        if (!live) return;
        setMark(details.preview);
        setAspect(details.height > 0 ? details.width / details.height : null);
      },
      (failure: unknown) => live && setError(error_text(failure)),
    );
    return () => {
      live = false;
    };
  }, [isMark, markPath, isAi]);

  const failedSource = item !== null && error !== null && picture === null;
  const base = item && !failedSource ? { width: Math.max(1, item.width), height: Math.max(1, item.height) } : SAMPLE_SIZE;
  const sourceBox = item && !failedSource ? base : null;
  const output = live_output_size(operation, base, config);
  const box = output_frame(base, output);
  const style = picture_style(operation, config, base);
  const ratio = base.width / base.height;
  const shownPicture = failedSource || !item ? sample_picture : picture;

  const markPicture = operation === 'ai' ? (config.aiMarkerPath !== '' && mark ? mark : builtin_badge_picture) : mark;
  const markAspect = aspect ?? (operation === 'ai' ? 2 : 1);
  const markScale = operation === 'ai' ? config.aiScale : config.watermarkScale;
  const markOpacity = operation === 'ai' ? config.aiOpacity : config.watermarkOpacity;
  const x = operation === 'ai' ? config.aiX : config.watermarkX;
  const y = operation === 'ai' ? config.aiY : config.watermarkY;
  const markShare = mark_width(markScale, sourceBox, markAspect);
  const showMark = isMark && markPicture !== null && (operation === 'ai' || mark !== null);

  const pictureCss: CSSProperties = {
    objectFit: style.objectFit,
    objectPosition: style.objectPosition,
    imageRendering: style.imageRendering,
    transform: style.transform,
    filter: style.sharpen !== undefined ? `url(#${filterId})` : style.filter,
  };

  const move_mark = (event: ReactPointerEvent<HTMLImageElement>) => {
    const offset = dragOffset.current;
    const area = frame.current?.getBoundingClientRect();
    if (!offset || !area) return;
    const own = event.currentTarget.getBoundingClientRect();
    onPosition(
      drag_position(event.clientX, area.left, offset.x, area.width, own.width),
      drag_position(event.clientY, area.top, offset.y, area.height, own.height),
    );
  };

  const caption = live_caption(operation, config, output);
  const percent = (value: number) => `${Math.round(value * 100)}%`;

  return (
    <div className="operation-live-preview">
      <div className="live-preview-heading">
        {item ? (
          <>
            <strong title={item.path}>{item.name}</strong>
            <small>
              {item.width} × {item.height} px
            </small>
          </>
        ) : (
          <>
            <strong>{translate('Podgląd demonstracyjny')}</strong>
            <small>{translate('Dodaj zdjęcie, aby zobaczyć wynik na swoim pliku.')}</small>
          </>
        )}
      </div>
      <div className="live-image-frame" style={{ aspectRatio: `${ratio}`, maxWidth: `calc((90vh - 320px) * ${ratio})` }}>
        <div className="live-demo-output" ref={frame} style={{ width: `${box.width}%`, height: `${box.height}%` }}>
          {shownPicture && <img className="live-base-image" src={shownPicture} alt="" style={pictureCss} draggable={false} />}
          {showMark && (
            <img
              className="draggable-mark"
              src={markPicture ?? undefined}
              alt=""
              draggable={false}
              role="slider"
              tabIndex={0}
              aria-label={translate('Pozycja znaku')}
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={Math.round(x * 100)}
              aria-valuetext={`${percent(x)}, ${percent(y)}`}
              style={{
                width: `${markShare * 100}%`,
                left: `${x * 100}%`,
                top: `${y * 100}%`,
                transform: `translate(${-x * 100}%, ${-y * 100}%)`,
                opacity: markOpacity,
              }}
              onPointerDown={(event) => {
                event.preventDefault();
                const own = event.currentTarget.getBoundingClientRect();
                dragOffset.current = { x: event.clientX - own.left, y: event.clientY - own.top };
                event.currentTarget.setPointerCapture?.(event.pointerId);
              }}
              onPointerMove={(event) => dragOffset.current && move_mark(event)}
              onPointerUp={() => {
                dragOffset.current = null;
              }}
              onPointerCancel={() => {
                dragOffset.current = null;
              }}
              onKeyDown={(event) => {
                const next = mark_key(event.key, x, y);
                if (!next) return;
                event.preventDefault();
                onPosition(next[0], next[1]);
              }}
            />
          )}
        </div>
      </div>
      <svg className="live-demo-filters" width="0" height="0" aria-hidden>
        <filter id={filterId}>
          <feConvolveMatrix order="3" kernelMatrix={sharpen_kernel(style.sharpen ?? 0).join(' ')} preserveAlpha="true" />
        </filter>
      </svg>
      <p className="live-demo-caption">{caption.translate ? translate(caption.text) : caption.text}</p>
      {isMark && <p className="live-demo-caption">{translate('Przeciągnij znacznik na podglądzie. Strzałki przesuwają go o 1%.')}</p>}
      {error !== null && <p className="picker-error">{translate(error)}</p>}
    </div>
  );
}
