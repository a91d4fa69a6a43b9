// The JSON documents the page builds from the Studio for the back end and for exchange files.

import type { Preferences } from '../preferences/preferences';
import type { PipelineDocument } from '../bridge/pipeline';
import { to_pipeline_document, type StudioConfig, type StudioState } from './config';

/** The UTC date as year-month-day, ten characters. */
export function utc_date(now: Date): string {
  return now.toISOString().slice(0, 10);
}

function with_run_values(state: StudioState, filename: string): PipelineDocument {
  return {
    ...to_pipeline_document(state.config),
    presetName: state.presetName,
    filename,
    output: state.output,
    workers: state.workers,
    overwrite: state.overwrite,
    deleteOriginal: state.deleteOriginal,
  };
}

/** Sent with process_images: "{date}" already replaced, no runtime key. */
export function run_document(state: StudioState, now: Date): PipelineDocument {
  return with_run_values(state, state.config.filename.split('{date}').join(utc_date(now)));
}

/** For new and edited history drafts: like the run document, template kept as it is. */
export function draft_document(state: StudioState): PipelineDocument {
  return with_run_values(state, state.config.filename);
}

export function comparison_document(config: StudioConfig): PipelineDocument {
  return to_pipeline_document(config);
}

export function estimate_document(config: StudioConfig): PipelineDocument {
  return { ...to_pipeline_document(config), output: '', workers: 1 };
}

/** A watch folder's pipeline; a newly added folder also gets workers 2. */
export function watch_folder_document(config: StudioConfig, output: string, isNew: boolean): PipelineDocument {
  const document: PipelineDocument = { ...to_pipeline_document(config), output, overwrite: false, deleteOriginal: false };
  if (isNew) document.workers = 2;
  return document;
}

/** The file "velmora-pipeline.json" that the command-line mode reads. */
export function cli_export_document(config: StudioConfig, output: string): PipelineDocument {
  return { ...to_pipeline_document(config), output, overwrite: false, deleteOriginal: false };
}

export function cli_export_text(config: StudioConfig, output: string): string {
  return JSON.stringify(cli_export_document(config, output), null, 2);
}

export type ConflictAnswer = 'skip' | 'overwrite' | 'suffix';

/**
 * The retry request noted when a name conflict arrives: the announced job document with its runtime
 * (or, without one, the preferences document) given the file's counter offset, so that the retried
 * file gets the same "{counter}" as in its job.
 */
export function conflict_request(
  announced: PipelineDocument,
  paths: readonly string[],
  path: string,
  preferences: Preferences,
): PipelineDocument {
  const runtime =
    announced.runtime && typeof announced.runtime === 'object'
      ? (announced.runtime as Record<string, unknown>)
      : (preferences as unknown as Record<string, unknown>);
  const base = Number(runtime.counterOffset ?? 0);
  const index = Math.max(0, paths.indexOf(path));
  return { ...announced, runtime: { ...runtime, counterOffset: (Number.isFinite(base) ? base : 0) + index } };
}

/** The request sent for the user's answer: overwrite only for "overwrite", the collision rule set. */
export function answer_conflict(request: PipelineDocument, answer: Exclude<ConflictAnswer, 'skip'>): PipelineDocument {
  const runtime = (request.runtime ?? {}) as Record<string, unknown>;
  return { ...request, overwrite: answer === 'overwrite', runtime: { ...runtime, collision: answer } };
}

/** The single-file retry after a name conflict, noted and answered in one go. */
export function retry_document(
  announced: PipelineDocument,
  paths: readonly string[],
  path: string,
  answer: Exclude<ConflictAnswer, 'skip'>,
  preferences: Preferences,
): PipelineDocument {
  return answer_conflict(conflict_request(announced, paths, path, preferences), answer);
}
