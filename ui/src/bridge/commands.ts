// Every command and event that the page exchanges with the desktop shell, in one place, so that
// the window side can serve exactly these. Each call goes through `window.velmoraBridge.invoke`
// with the name and the argument object shown; arguments are camelCase.

import { invoke, listen, type Unlisten } from './shell';

/** Application commands (answered by the back end's dispatcher). */
export const APP_COMMANDS = {
  load_value: '{key: string} → stored JSON value or null',
  save_value: '{key: string, value: JSON} → null',
  open_app_link: '{kind: "website"|"product"|"terms"|"privacy"} → null',
  check_app_updates: '{} → UpdateStatus',
  app_update_status: '{} → UpdateStatus with downloaded',
  download_app_update: '{} → null',
  install_app_update: '{onRestart: boolean} → null',
  processing_resources: '{} → ProcessingResources',
  cache_info: '{} → {bytes, items}',
  clear_cache: '{} → null',
  export_diagnostics: '{} → string (written path)',
  read_application_logs: '{} → string',
  open_local_folder: '{path: string|null, kind: "logs"|null} → null',
  engine_self_test: '{} → {ok, codecs}',
  request_notification_permission: '{} → string',
  set_watch_folders: '{folders: WatchFolder[]} → null',
  set_automation_running: '{enabled: boolean} → null',
  load_watch_history: '{id: string} → WatchRunRecord[]',
  gateway_notifications: '{after: null} → Notifications',
  inspect_image: '{path: string, maxEdge: number} → ImageDetails',
  estimate_image: '{path: string, pipeline: Pipeline} → number',
  load_history_dashboard: '{search: string, days: number, preset: string, status: string, offset: number, limit: number} → DashboardPage',
  load_report: '{id: number} → JobReport',
  create_history: '{paths: string[], pipeline: Pipeline, title: string, notes: string} → number',
  update_history: '{id: number, title: string, notes: string, pipeline: Pipeline} → null',
  delete_history: '{id: number} → null',
  clear_processing_history: '{} → null',
  clear_application_data: '{} → null',
  compare_image: '{path: string, pipeline: Pipeline} → ComparisonResult',
  import_images: '{paths: string[], output: string} → ImportedImage[] (folder walks leave out where a run would write)',
  process_images: '{paths: string[], pipeline: Pipeline} → null when the job has ended',
  rerun_history: '{id: number} → null when the job has ended',
  control_job: '{action: "pause"|"resume"|"cancel"} → null',
} as const;

/** Framework commands, checked by the window's permission table. */
export const FRAMEWORK_COMMANDS = {
  'plugin:dialog|open':
    '{options: {directory?: boolean, multiple?: boolean, defaultPath?: string, title?: string, filters?: {name, extensions}[]}} → string | string[] | null',
  'plugin:opener|open_url': '{url: string} → null',
} as const;

/** Events that the page subscribes to with `velmoraBridge.listen`. */
export const EVENTS = {
  'job-started': '{pipeline: Pipeline, paths: string[]}',
  'image-result': 'ResultEntry {path, output?, size, error?, outputs}',
  'history-changed': 'job id (number)',
  'watch-status': '{id, status, count? , error?}',
  'update-progress': '{downloaded, total}',
  'drag-drop': '{type: "over"|"enter"|"leave"|"drop", paths?: string[]} (files dragged onto the window)',
} as const;

export type AppCommand = keyof typeof APP_COMMANDS;
export type FrameworkCommand = keyof typeof FRAMEWORK_COMMANDS;
export type EventName = keyof typeof EVENTS;

export function call<T = unknown>(cmd: AppCommand | FrameworkCommand, args: object = {}): Promise<T> {
  return invoke<T>(cmd, args);
}

export function subscribe<T = unknown>(event: EventName, handler: (payload: T) => void): Promise<Unlisten> {
  return listen<T>(event, handler);
}

export interface DialogOptions {
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  /** Already translated: the shell's own fallback title is Polish. */
  title: string;
  filters?: { name: string; extensions: string[] }[];
}

/** The native open dialog: a path, a list of paths, or null when cancelled. */
export function open_dialog(options: DialogOptions): Promise<string | string[] | null> {
  return call<string | string[] | null>('plugin:dialog|open', { options });
}

export function open_url(url: string): Promise<null> {
  return call<null>('plugin:opener|open_url', { url });
}

export interface UpdateStatus {
  available?: boolean;
  version?: string | null;
  [key: string]: unknown;
}

export type DragDropEvent = { type: 'over' | 'enter' | 'leave' | 'drop'; paths?: string[] };
