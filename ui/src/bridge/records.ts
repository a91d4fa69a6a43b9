// The records that the back end answers with and takes, as the page reads them. The bridge owns
// them, so that views, hooks and stores import the bridge and never the other way round.

import type { PipelineDocument } from './pipeline';

/** The maker's pages that open_app_link opens. */
export type SiteLink = 'website' | 'product' | 'terms' | 'privacy';

// Settings: what the machine offers and the thumbnail cache.

export interface ProcessingResources {
  arch?: string;
  cpuThreads?: number;
  gpu?: boolean;
  memoryMb?: number | null;
  os?: string;
  [key: string]: unknown;
}

export interface CacheInfo {
  bytes: number;
  items: number;
}

// Studio: one image's details and one before/after comparison.

export interface ImageDetails {
  preview: string;
  format: string;
  width: number;
  height: number;
  color: string;
  metadata: [string, string][];
}

export interface ComparisonResult {
  before: string;
  after: string;
  outputSize: number;
  format: string;
  width: number;
  height: number;
}

// History: the dashboard's page and one job's report.

export interface HistoryImage {
  path?: string;
  name?: string;
  width?: number;
  height?: number;
}

export interface JobSummary {
  id: number;
  createdAt: string;
  status: string;
  pipeline: Record<string, unknown> | null;
  title: string;
  notes: string;
  finishedAt: string;
  total: number;
  done: number;
  errors: number;
  inputSize: number;
  outputSize: number;
  saved: number;
  thumbnail: HistoryImage | null;
  duration: number;
}

export interface DashboardStats {
  processed: number;
  errors: number;
  saved: number;
  duration: number;
  successRate: number | null;
}

export interface DashboardPage {
  items: JobSummary[];
  total: number;
  presets: string[];
  stats: DashboardStats;
}

export interface ReportFile {
  original: { path: string; name: string; size: number; width: number; height: number };
  result: { path: string; output?: string | null; size?: number; error?: string | null; outputs?: string[] } | null;
  status: string;
}

export interface JobReport {
  jobId: number;
  title: string;
  notes: string;
  status: string;
  error: string;
  workerPid: number;
  finishedAt: string;
  pipeline: Record<string, unknown>;
  files: ReportFile[];
}

// Watch folders: one entry of the list and one of its runs.

export interface WatchFolder {
  id: string;
  folder: string;
  enabled: boolean;
  pipeline: PipelineDocument;
  includeSubfolders: boolean;
  detection: string;
  pollingInterval: number;
  stabilityDelay: number;
  processExisting: boolean;
  processModified: boolean;
  continueOnError: boolean;
  notifications: string;
  preset: string;
}

export interface WatchRunRecord {
  id: number;
  createdAt: string;
  status: string;
  error: string;
}
