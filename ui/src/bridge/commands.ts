// Every command and event that the page exchanges with the desktop shell, in one place, so that
// the window side can serve exactly these. Each call goes through `window.velmoraBridge.invoke`
// with the name and the argument object shown; arguments are camelCase.

import type { PipelineDocument } from './pipeline';
import type {
  CacheInfo,
  ComparisonResult,
  DashboardPage,
  ImageDetails,
  JobReport,
  ProcessingResources,
  SiteLink,
  WatchFolder,
  WatchRunRecord,
} from './records';
import { invoke, listen, type Unlisten } from './shell';

/** The argument object of a command that takes none. */
type NoArgs = Record<string, never>;

export interface UpdateStatus {
  available: boolean;
  version?: string;
  notes?: string | null;
  date?: string | null;
  /** Only in the answer of app_update_status. */
  downloaded?: boolean;
}

/** One image that an import admitted. */
export interface ImportedImage {
  path: string;
  name: string;
  format: string;
  size: number;
  width: number;
  height: number;
}

/** A file that an import left out, and why. */
export interface LeftOutFile {
  path: string;
  name: string;
  why: 'empty' | 'notAnImage' | 'animated' | 'nameNotUtf8' | 'nameHoldsNul';
}

/** What an import found: the images it admitted and the files named as images that it left out. */
export interface ImportAnswer {
  images: ImportedImage[];
  leftOut: LeftOutFile[];
}

export interface DialogOptions {
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  /** Already translated: the shell's own fallback title is Polish. */
  title: string;
  filters?: { name: string; extensions: string[] }[];
}

/**
 * The application commands (answered by the back end's dispatcher) and, last, the framework
 * commands (checked by the window's permission table): the argument object and the result.
 */
export interface Commands {
  load_value: { args: { key: string }; result: unknown };
  save_value: { args: { key: string; value: unknown }; result: null };
  open_app_link: { args: { kind: SiteLink }; result: null };
  check_app_updates: { args: NoArgs; result: UpdateStatus };
  /** The status with the downloaded flag. */
  app_update_status: { args: NoArgs; result: UpdateStatus };
  download_app_update: { args: NoArgs; result: null };
  install_app_update: { args: { onRestart: boolean }; result: null };
  processing_resources: { args: NoArgs; result: ProcessingResources };
  cache_info: { args: NoArgs; result: CacheInfo };
  clear_cache: { args: NoArgs; result: null };
  /** The path written. */
  export_diagnostics: { args: NoArgs; result: string };
  read_application_logs: { args: NoArgs; result: string };
  open_local_folder: { args: { path: string | null; kind: 'logs' | null }; result: null };
  engine_self_test: { args: NoArgs; result: { ok: boolean; codecs: string[] } };
  request_notification_permission: { args: NoArgs; result: string };
  set_watch_folders: { args: { folders: WatchFolder[] }; result: null };
  set_automation_running: { args: { enabled: boolean }; result: null };
  load_watch_history: { args: { id: string }; result: WatchRunRecord[] };
  gateway_notifications: { args: { after: null }; result: { items?: unknown } | null };
  inspect_image: { args: { path: string; maxEdge: number; background?: boolean }; result: ImageDetails };
  /** The estimated size in bytes; the page checks the answer. */
  estimate_image: { args: { path: string; pipeline: PipelineDocument }; result: unknown };
  load_history_dashboard: {
    args: { search: string; days: number; preset: string; status: string; offset: number; limit: number };
    result: DashboardPage;
  };
  load_report: { args: { id: number }; result: JobReport };
  /** The new job's id. */
  create_history: { args: { paths: string[]; pipeline: PipelineDocument; title: string; notes: string }; result: number };
  update_history: { args: { id: number; title: string; notes: string; pipeline: PipelineDocument }; result: null };
  delete_history: { args: { id: number }; result: null };
  clear_processing_history: { args: NoArgs; result: null };
  clear_application_data: { args: NoArgs; result: null };
  compare_image: { args: { path: string; pipeline: PipelineDocument }; result: ComparisonResult };
  /** Folder walks leave out where a run would write (`output`). */
  import_images: { args: { paths: string[]; output: string }; result: ImportAnswer };
  /** Answers when the job has ended. */
  process_images: { args: { paths: string[]; pipeline: PipelineDocument }; result: null };
  /** Answers when the job has ended. */
  rerun_history: { args: { id: number }; result: null };
  control_job: { args: { action: 'pause' | 'resume' | 'cancel' }; result: null };
  /** The native open dialog: a path, a list of paths, or null when cancelled. */
  'plugin:dialog|open': { args: { options: DialogOptions }; result: string | string[] | null };
  'plugin:opener|open_url': { args: { url: string }; result: null };
  /** GTK's parts (title bar, file choosers, dialogs) in the page's appearance; null follows the desktop. */
  'plugin:window|set_theme': { args: { value: 'light' | 'dark' | null }; result: null };
}

export type DragDropEvent = { type: 'over' | 'enter' | 'leave' | 'drop'; paths?: string[] };

/** The result of one source file: failed when `error` is set, else done when `output` is. */
export interface ImageResult {
  path: string;
  output?: string | null;
  size?: number;
  error?: string | null;
  outputs?: string[];
}

/** Events that the page subscribes to with `velmoraBridge.listen`, and their payloads. */
export interface Events {
  'job-started': { pipeline?: PipelineDocument; paths?: string[] } | null;
  'image-result': ImageResult | null;
  /** The job id. */
  'history-changed': number;
  'watch-status': { id: string; status: string; count?: number; error?: string | null };
  'update-progress': { downloaded: number; total: number | null };
  /** Files dragged onto the window. */
  'drag-drop': DragDropEvent | null;
}

export function call<K extends keyof Commands>(cmd: K, args: Commands[K]['args']): Promise<Commands[K]['result']> {
  return invoke<Commands[K]['result']>(cmd, args);
}

export function subscribe<E extends keyof Events>(event: E, handler: (payload: Events[E]) => void): Promise<Unlisten> {
  return listen<Events[E]>(event, handler);
}

/** The native open dialog: a path, a list of paths, or null when cancelled. */
export function open_dialog(options: DialogOptions): Promise<string | string[] | null> {
  return call('plugin:dialog|open', { options });
}

export function open_url(url: string): Promise<null> {
  return call('plugin:opener|open_url', { url });
}

/** Tells the window the appearance preference ("light", "dark" or "system"). */
export function set_window_theme(appearance: string): Promise<null> {
  const value = appearance === 'dark' ? 'dark' : appearance === 'system' ? null : 'light';
  return call('plugin:window|set_theme', { value });
}
