// The conflict list and retry table of the Studio: a name conflict reported by the job notes the
// file's retry request; the prompt answers the first listed path.

import type { Preferences } from '../preferences/preferences';
import type { PipelineDocument } from '../bridge/pipeline';
import { conflict_request } from './documents';

export const CONFLICT_PREFIX = 'Filename conflict:';

export interface Conflicts {
  /** Paths waiting for an answer, first come first. */
  list: readonly string[];
  /** path → the retry request noted when its conflict arrived. */
  retries: ReadonlyMap<string, PipelineDocument>;
}

export const NO_CONFLICTS: Conflicts = { list: [], retries: new Map() };

export interface LastJob {
  pipeline: PipelineDocument;
  paths: readonly string[];
}

export function is_conflict(error: unknown): boolean {
  return typeof error === 'string' && error.startsWith(CONFLICT_PREFIX);
}

/** Notes a conflict of the job that produced it; a newer request replaces an older one. */
export function note_conflict(state: Conflicts, path: string, job: LastJob, preferences: Preferences): Conflicts {
  const retries = new Map(state.retries);
  retries.set(path, conflict_request(job.pipeline, job.paths, path, preferences));
  return { list: state.list.includes(path) ? state.list : [...state.list, path], retries };
}

/** The path is answered: its request and its place in the list go. */
export function drop_conflict(state: Conflicts, path: string): Conflicts {
  const retries = new Map(state.retries);
  retries.delete(path);
  return { list: state.list.filter((entry) => entry !== path), retries };
}
