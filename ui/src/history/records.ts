// The labels the Results view gives the values of the history records (bridge/records.ts).

import type { DashboardPage } from '../bridge/records';
import { OPERATION_IDS, default_studio_config, type StudioConfig } from '../studio/config';
import { operation_on } from '../studio/operations';

export function empty_page(): DashboardPage {
  return { items: [], total: 0, presets: [], stats: { processed: 0, errors: 0, saved: 0, duration: 0, successRate: null } };
}

export const STATUS_LABELS: Record<string, string> = {
  draft: 'Szkic',
  running: 'W toku',
  completed: 'Zakończono',
  error: 'Błąd',
  cancelled: 'Anulowano',
  interrupted: 'Przerwano',
  done: 'Gotowe',
  queued: 'Oczekuje',
  processing: 'Przetwarzanie',
  // A dead job's file that a later run finished with this job's outputs: that run's row counts it.
  carried: 'Dokończono w kolejnym zadaniu',
};

export const OPERATION_LABELS: Record<string, string> = {
  resize: 'Zmień rozmiar',
  crop: 'Kadrowanie',
  convert: 'Konwertuj i kompresuj',
  rotate: 'Obrót',
  color: 'Jasność i kontrast',
  sharpen: 'Wyostrzenie',
  watermark: 'Znak wodny',
  ai: 'Znacznik AI',
};

/** The source text of a status label; a value outside the table comes back as it is. */
export function status_label(status: string): string {
  return STATUS_LABELS[status] ?? status;
}

/** The pipeline's text value under key, or empty when the pipeline or the key is missing. */
export function pipeline_text(pipeline: Record<string, unknown> | null, key: string): string {
  const value = pipeline?.[key];
  return typeof value === 'string' ? value : '';
}

/**
 * The ids of `operationOrder` that the job applied: an operation of the editor only when it was on
 * in the job's pipeline (missing settings read as the editor's defaults); an id the editor doesn't
 * know (from a command-line pipeline) as it stands.
 */
export function applied_operations(pipeline: Record<string, unknown> | null): string[] {
  const order = Array.isArray(pipeline?.operationOrder) ? (pipeline.operationOrder as unknown[]).map(String) : [];
  const config = { ...default_studio_config(), ...pipeline } as StudioConfig;
  return order.filter((id) => !(OPERATION_IDS as readonly string[]).includes(id) || operation_on(id, config));
}

/** The preset label of a job: its presetName, else its format, else empty. */
export function preset_label(pipeline: Record<string, unknown> | null): string {
  return pipeline_text(pipeline, 'presetName') || pipeline_text(pipeline, 'format');
}
