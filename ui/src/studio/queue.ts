// QueueItem and the pure rules of the queue: admission, sizes, result names, the pipeline line.

import type { StudioConfig } from './config';

export type QueueStatus = 'queued' | 'processing' | 'done' | 'error' | 'cancelled';

export interface QueueItem {
  path: string;
  name: string;
  format?: string;
  size: number;
  width: number;
  height: number;
  status?: QueueStatus;
  output?: string;
  resultSize?: number;
  error?: string;
  /** Browser runs only: the format the canvas engine produced. */
  producedFormat?: string;
}

/** Keeps entries whose path is neither queued nor kept earlier in the same list. */
export function admit_to_queue(queue: readonly QueueItem[], incoming: readonly QueueItem[]): QueueItem[] {
  const seen = new Set(queue.map((item) => item.path));
  const kept: QueueItem[] = [];
  for (const item of incoming) {
    if (seen.has(item.path)) continue;
    seen.add(item.path);
    kept.push(item);
  }
  return kept;
}

export const STATUS_FILTERS = [
  ['all', 'Wszystkie'],
  ['ready', 'Nowe'],
  ['done', 'Gotowe'],
  ['error', 'Błędy'],
] as const;
export type StatusFilter = (typeof STATUS_FILTERS)[number][0];

/** "ready" is an entry without status; queued, processing and cancelled ones show only under "all". */
export function passes_filter(item: QueueItem, filter: StatusFilter): boolean {
  if (filter === 'all') return true;
  if (filter === 'ready') return item.status === undefined;
  return item.status === filter;
}

/** The row's small label: the format in capitals, else the name's extension in capitals. */
export function extension_label(item: { format?: string; name: string }): string {
  if (item.format) return item.format.toUpperCase();
  const dot = item.name.lastIndexOf('.');
  return dot >= 0 ? item.name.slice(dot + 1).toUpperCase() : '';
}

/**
 * The preview size a thumbnail asks for: enough to cover its box at the device pixel ratio,
 * held within 128 and 1600. A missing or zero box side counts as 40.
 */
export function thumbnail_max_edge(boxWidth: number, boxHeight: number, width: number, height: number, ratio: number): number {
  const bw = boxWidth > 0 ? boxWidth : 40;
  const bh = boxHeight > 0 ? boxHeight : 40;
  const scale = Math.max(bw / Math.max(1, width), bh / Math.max(1, height));
  const pixels = ratio > 0 && Number.isFinite(ratio) ? ratio : 1;
  const edge = Math.ceil(Math.max(width, height) * scale * pixels);
  return Math.min(1600, Math.max(128, edge));
}

/** "Rozmiar pliku" of the details dialog: megabytes with two decimals and the grouped byte count. */
export function size_detail(bytes: number, locale: string): string {
  return `${(bytes / 1024 / 1024).toFixed(2)} MB · ${bytes.toLocaleString(locale)} B`;
}

/** The queue identity of a file picked in the browser. */
export function browser_path(file: { name: string; lastModified: number; size: number }): string {
  return `${file.name}:${file.lastModified}:${file.size}`;
}

export function format_size(bytes: number): string {
  const magnitude = Math.abs(bytes);
  if (magnitude >= 1_048_576) return `${(bytes / 1_048_576).toFixed(1)} MB`;
  if (magnitude >= 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${Math.round(bytes)} B`;
}

/** "photo.png" produced as webp downloads as "photo-velmora.webp". */
export function download_name(name: string, format: string): string {
  const dot = name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  return `${stem}-velmora.${format}`;
}

export function status_label(status: QueueStatus | undefined): string {
  switch (status) {
    case 'queued':
      return 'W kolejce';
    case 'processing':
      return 'W toku';
    case 'done':
      return 'Gotowe';
    case 'error':
      return 'Błąd';
    case 'cancelled':
      return 'Anulowano';
    default:
      return 'Gotowy';
  }
}

/** The enabled steps in operation order, each a source text with its values. */
export function pipeline_steps(config: StudioConfig): [string, ...(string | number)[]][] {
  const steps: [string, ...(string | number)[]][] = [];
  for (const id of config.operationOrder) {
    if (id === 'crop' && config.crop) steps.push(['Kadrowanie 1:1']);
    else if (id === 'resize' && config.resize) steps.push(['Resize {0} × {1} px · wysoka jakość', config.width, config.height]);
    else if (id === 'rotate' && config.rotation !== 0) steps.push(['Obrót {0}°', config.rotation]);
    else if (id === 'color' && (config.brightness !== 0 || config.contrast !== 0))
      steps.push(['Jasność {0}, kontrast {1}', config.brightness, config.contrast]);
    else if (id === 'sharpen' && config.sharpen !== 0) steps.push(['Wyostrzenie {0}', config.sharpen]);
    else if (id === 'watermark' && config.watermarkPath !== '') steps.push(['Znak wodny']);
  }
  return steps;
}

/** The line that tells what the next export will do. */
export function pipeline_description(
  config: StudioConfig,
  desktop: boolean,
  translate: (text: string, ...values: (string | number)[]) => string,
): string {
  if (config.losslessOptimize) {
    return translate(
      'Optymalizacja bezstratna: PNG / JPEG · zachowany format i wymiary · {0} · wybór mniejszego wyniku',
      translate(config.stripMetadata ? 'usuwanie metadanych' : 'zachowane metadane'),
    );
  }
  const steps = pipeline_steps(config).map(([text, ...values]) => translate(text, ...values));
  const format = config.convert ? config.format.toUpperCase() : translate('Format źródłowy');
  let encoding: string;
  // The desktop engine writes WebP lossy below 100 and lossless at it.
  const lossy_webp = desktop && config.format === 'webp' && config.quality < 100;
  if (config.format === 'jpeg' || lossy_webp) encoding = translate('jakość {0}%', config.quality);
  else encoding = translate(desktop ? 'kodowanie bezstratne' : 'kodowanie przeglądarki');
  return translate('{0}{1}{2} · {3} · bez kopiowania EXIF', steps.join(' → '), steps.length > 0 ? ' → ' : '', format, encoding);
}
