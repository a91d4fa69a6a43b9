// Watch-folder records as the editor shows and builds them, and the one ordered chain of list saves.

import type { Events } from '../bridge/commands';
import { error_text } from '../bridge/shell';
import { BuiltinPresets, type PresetRecord } from '../presets/builtin';
import type { PipelineDocument } from '../bridge/pipeline';
import type { WatchFolder } from '../bridge/records';
import { raw_message, source_message, type Message } from '../settings/message';
import type { StudioConfig } from '../studio/config';
import { watch_folder_document } from '../studio/documents';

const STATUS_TEXT: Record<string, string> = {
  processing: 'Przetwarzanie',
  completed: 'Gotowe',
  watching: 'Obserwowanie zmian',
};

/** The line that a "watch-status" event shows beside its folder. */
export function watch_status_message(event: Events['watch-status']): Message {
  const error = event.error === null || event.error === undefined ? null : String(event.error);
  // No change watcher could be had; the back end's reason comes as it is.
  if (event.status === 'scanning') return source_message('Folder sprawdzany co odstęp sprawdzania; zmian nie można obserwować: {0}', error);
  if (error !== null) return raw_message(error);
  return source_message(STATUS_TEXT[event.status] ?? 'Błąd');
}

const text = (value: unknown, fallback: string) => (typeof value === 'string' ? value : fallback);
const flag = (value: unknown, fallback: boolean) => (typeof value === 'boolean' ? value : fallback);
const whole = (value: unknown, fallback: number) => (typeof value === 'number' && Number.isInteger(value) ? value : fallback);

/** A stored entry with the back end's defaults for absent keys; its other keys travel along. */
export function shown_entry(value: unknown): WatchFolder {
  const entry = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
  const pipeline = entry.pipeline;
  return {
    ...entry,
    id: text(entry.id, ''),
    folder: text(entry.folder, ''),
    enabled: flag(entry.enabled, false),
    pipeline: typeof pipeline === 'object' && pipeline !== null ? (pipeline as PipelineDocument) : {},
    includeSubfolders: flag(entry.includeSubfolders, false),
    detection: text(entry.detection, 'events'),
    pollingInterval: whole(entry.pollingInterval, 30),
    stabilityDelay: whole(entry.stabilityDelay, 3),
    processExisting: flag(entry.processExisting, false),
    processModified: flag(entry.processModified, false),
    continueOnError: flag(entry.continueOnError, true),
    notifications: text(entry.notifications, 'errors'),
    preset: text(entry.preset, ''),
  };
}

export function shown_list(value: unknown): WatchFolder[] {
  return Array.isArray(value) ? value.map(shown_entry) : [];
}

/** A folder added by the page: enabled, default detection, the Studio's pipeline with workers 2. */
export function new_watch_folder(id: string, folder: string, output: string, config: StudioConfig): WatchFolder {
  return {
    id,
    folder,
    enabled: true,
    includeSubfolders: false,
    detection: 'events',
    pollingInterval: 30,
    stabilityDelay: 3,
    processExisting: false,
    processModified: false,
    continueOnError: true,
    notifications: 'errors',
    pipeline: watch_folder_document(config, output, true),
    preset: '',
  };
}

/** The saved presets the editor can assign: named records with a configuration object. */
export function assignable_presets(value: unknown): PresetRecord[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (record): record is PresetRecord =>
      typeof record === 'object' &&
      record !== null &&
      typeof record.name === 'string' &&
      typeof record.config === 'object' &&
      record.config !== null,
  );
}

/** The entry with a preset assigned: the first preset of that name (built-in first), else the Studio's pipeline. */
export function assign_preset(entry: WatchFolder, choice: string, saved: readonly PresetRecord[], studio: StudioConfig): WatchFolder {
  const preset = [...BuiltinPresets, ...saved].find((record) => record.name === choice);
  const output = text(entry.pipeline.output, '');
  return { ...entry, preset: choice, pipeline: watch_folder_document(preset ? preset.config : studio, output, false) };
}

/** The whole number a field's entire text stands for, when within [min, max]. */
export function whole_entry(entry: string, min: number, max: number): number | null {
  if (!/^\d+$/.test(entry)) return null;
  const value = Number(entry);
  return value >= min && value <= max ? value : null;
}

export type ListEdit = (list: WatchFolder[]) => WatchFolder[];

export interface WatchListEvents {
  send: (list: WatchFolder[]) => Promise<unknown>;
  /** A save begins: the error line empties. */
  started: () => void;
  accepted: (list: WatchFolder[]) => void;
  failed: (text: string) => void;
  saving: (saving: boolean) => void;
}

/**
 * Saves run one after another, and each edit applies to the list the back end accepted last, so an
 * edit made while an earlier save is under way cannot undo it.
 */
export class WatchListSaver {
  private current: WatchFolder[] = [];
  private chain: Promise<void> = Promise.resolve();
  private pending = 0;

  constructor(private readonly events: WatchListEvents) {}

  /** The list as loaded; later edits build on it. */
  reset(list: WatchFolder[]): void {
    this.current = list;
  }

  save(edit: ListEdit): Promise<void> {
    this.pending++;
    this.events.saving(true);
    this.chain = this.chain.then(async () => {
      this.events.started();
      const next = edit(this.current);
      try {
        await this.events.send(next);
        this.current = next;
        this.events.accepted(next);
      } catch (failure) {
        this.events.failed(error_text(failure));
      } finally {
        if (--this.pending === 0) this.events.saving(false);
      }
    });
    return this.chain;
  }
}
