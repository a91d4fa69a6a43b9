// ComparePanel: the focused image before and after the whole pipeline, with a divider, a zoom to
// the pictures' own pixels and the saving in size. Requests wait 400 ms after the last change and
// pass one at a time through the page's comparison chain.

import { Info } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { call } from '../bridge/commands';
import type { ComparisonResult } from '../bridge/records';
import { error_text, is_desktop_shell } from '../bridge/shell';
import { process_in_browser } from '../engine/process_in_browser';
import { translate } from '../i18n/language_store';
import { comparison_chain } from './chain';
import type { StudioConfig } from './config';
import { comparison_document } from './documents';
import type { QueueItem } from './queue';

export const COMPARE_DELAY_MS = 400;

/** The figures under the pictures: sizes in megabytes and the saving in per cent. */
export function comparison_stats(sourceSize: number, result: ComparisonResult | null) {
  const mb = (bytes: number) => `${(bytes / 1_048_576).toFixed(2)} MB`;
  if (!result) return { original: mb(sourceSize), output: '—', saving: '—', increase: false };
  const saving = sourceSize > 0 ? Math.round(((sourceSize - result.outputSize) / sourceSize) * 100) : 0;
  return {
    original: mb(sourceSize),
    output: mb(result.outputSize),
    saving: `${saving === 0 ? 0 : saving}%`,
    increase: result.outputSize > sourceSize,
  };
}

/** Divider keys: arrows move by 2, Home and End go to the edges. */
export function divider_key(key: string, position: number): number | null {
  if (key === 'ArrowLeft') return Math.max(0, position - 2);
  if (key === 'ArrowRight') return Math.min(100, position + 2);
  if (key === 'Home') return 0;
  if (key === 'End') return 100;
  return null;
}

async function compare(item: QueueItem, file: File | undefined, config: StudioConfig, urls: string[]): Promise<ComparisonResult> {
  if (is_desktop_shell()) return call('compare_image', { path: item.path, pipeline: comparison_document(config) });
  if (!file) throw new Error(translate('Brak pliku'));
  const render = await process_in_browser(file, config);
  const before = URL.createObjectURL(file);
  urls.push(before);
  const after = URL.createObjectURL(render.blob);
  urls.push(after);
  return { before, after, outputSize: render.blob.size, format: render.format, width: render.width, height: render.height };
}

export interface ComparePanelProps {
  item: QueueItem | null;
  file: File | undefined;
  config: StudioConfig;
  busy: boolean;
  onDetails: () => void;
}

export function ComparePanel({ item, file, config, busy, onDetails }: ComparePanelProps) {
  const [result, setResult] = useState<ComparisonResult | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [position, setPosition] = useState(50);
  const [zoom, setZoom] = useState(false);
  const [natural, setNatural] = useState({ width: 0, height: 0 });
  const area = useRef<HTMLDivElement>(null);
  const configKey = JSON.stringify(config);
  const itemRef = useRef(item);
  itemRef.current = item;
  const desktop = is_desktop_shell();

  useEffect(() => {
    setResult(null);
    setNatural({ width: 0, height: 0 });
    setError(null);
    const entry = itemRef.current;
    if (!entry || busy) {
      setLoading(false);
      return;
    }
    setLoading(true);
    let current = true;
    const urls: string[] = [];
    const release = () => {
      for (const url of urls.splice(0)) URL.revokeObjectURL(url);
    };
    const timer = window.setTimeout(() => {
      const requestConfig = JSON.parse(configKey) as StudioConfig;
      void comparison_chain.append(async () => {
        if (!current) return;
        try {
          const answer = await compare(entry, file, requestConfig, urls);
          if (current) setResult(answer);
          else release();
        } catch (failure) {
          if (current) setError(failure instanceof Error ? failure.message : error_text(failure));
        } finally {
          if (current) setLoading(false);
        }
      });
    }, COMPARE_DELAY_MS);
    return () => {
      current = false;
      window.clearTimeout(timer);
      release();
    };
  }, [item?.path, file, configKey, busy]);

  const move_to = (clientX: number) => {
    const box = area.current?.getBoundingClientRect();
    if (!box || box.width <= 0) return;
    setPosition(Math.min(100, Math.max(0, ((clientX - box.left) / box.width) * 100)));
  };

  const loaded = (image: HTMLImageElement) =>
    setNatural((size) => ({ width: Math.max(size.width, image.naturalWidth), height: Math.max(size.height, image.naturalHeight) }));

  const stats = comparison_stats(item?.size ?? 0, result);
  const status = loading
    ? 'Generowanie porównania…'
    : error !== null
      ? 'Nie udało się wygenerować podglądu'
      : busy
        ? 'Podgląd wstrzymany podczas eksportu'
        : 'Dodaj zdjęcia, aby porównać oryginał z wynikiem.';

  return (
    <section className="panel compare-panel">
      <div className="panel-heading">
        <h2>{translate('Podgląd')}</h2>
        <div className="compare-tools">
          <button
            type="button"
            className={zoom ? 'secondary chosen' : 'secondary'}
            title={translate('Zoom podglądu do 1400 px')}
            aria-pressed={zoom}
            disabled={!result}
            onClick={() => setZoom(!zoom)}
          >
            {zoom ? '100%' : translate('Dopasuj')}
          </button>
          <button type="button" className="secondary" disabled={!item} onClick={onDetails}>
            <Info size={15} aria-hidden />
            {translate('Informacje o zdjęciu')}
          </button>
        </div>
      </div>
      <p className="compare-file">
        {item ? (
          <>
            <strong title={item.path}>{item.name}</strong>{' '}
            <small>
              {item.width} × {item.height} px
            </small>
          </>
        ) : (
          translate('Wybierz zdjęcie w kolejce')
        )}
      </p>
      <div className={zoom ? 'compare-stage zoomed' : 'compare-stage'}>
        {result ? (
          <div
            ref={area}
            className="comparison"
            role="slider"
            tabIndex={0}
            aria-label={translate('Porównanie przed i po')}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={Math.round(position)}
            style={zoom && natural.width > 0 ? { width: natural.width, height: natural.height } : undefined}
            onPointerDown={(event) => {
              event.currentTarget.setPointerCapture?.(event.pointerId);
              move_to(event.clientX);
            }}
            onPointerMove={(event) => event.currentTarget.hasPointerCapture?.(event.pointerId) && move_to(event.clientX)}
            onPointerUp={(event) => event.currentTarget.releasePointerCapture?.(event.pointerId)}
            onKeyDown={(event) => {
              const next = divider_key(event.key, position);
              if (next === null) return;
              event.preventDefault();
              setPosition(next);
            }}
          >
            <img
              className="compare-after"
              src={result.after}
              alt={translate('Po przetworzeniu')}
              draggable={false}
              onLoad={(e) => loaded(e.currentTarget)}
            />
            <img
              className="compare-before"
              src={result.before}
              alt={translate('Oryginał')}
              draggable={false}
              style={{ clipPath: `inset(0 ${100 - position}% 0 0)` }}
              onLoad={(e) => loaded(e.currentTarget)}
            />
            <span className="compare-divider" style={{ left: `${position}%` }}>
              ↔
            </span>
            <span className="before-label">{translate('Przed')}</span>
            <span className="after-label">{translate('Po')}</span>
          </div>
        ) : (
          <div className="compare-empty">
            <p>{translate(status)}</p>
            {!loading && error !== null && <small>{translate(error)}</small>}
          </div>
        )}
      </div>
      <dl className="compare-stats">
        <div>
          <dt>{translate('Oryginał')}</dt>
          <dd>{item ? stats.original : '—'}</dd>
        </div>
        <div>
          <dt>{result ? result.format.toUpperCase() : translate('Wynik')}</dt>
          <dd>{stats.output}</dd>
        </div>
        <div className={stats.increase ? 'increase' : undefined}>
          <dt>{translate('Oszczędność')}</dt>
          <dd>{stats.saving}</dd>
        </div>
      </dl>
      {result && (
        <p className="compare-footnote">
          {translate('Wynik:')} {result.width} × {result.height} px ·{' '}
          {translate(desktop ? 'podgląd do 1400 px' : 'podgląd przeglądarkowy; silnik desktopowy może dać inny rozmiar')}
        </p>
      )}
    </section>
  );
}
