// Pipeline: the processing document of one job as the back end reads it, member for member (the
// names are the JSON keys). The first eight members are required; an absent other member takes the
// back end's default, noted where it is not zero, false or empty.

/** The per-job execution settings that a pipeline may carry. */
export interface RuntimeOptions {
  processingMode?: string; // "auto"
  counterOffset?: number;
  inputRoot?: string;
  priority?: string; // "normal"
  watchId?: string;
  notificationPolicy?: string; // "all"
  cpuThreads?: number;
  cpuLimit?: number; // 100
  memoryMb?: number;
  stopOnError?: boolean;
  retries?: number;
  preserveOrientation?: boolean; // true
  preserveColorProfile?: boolean;
  copyTimestamps?: boolean;
  collision?: string; // "suffix"
  createDirectories?: boolean; // true
  preserveFolders?: boolean;
  metadata?: string; // "none"
}

export interface Pipeline {
  format: string;
  quality: number;
  maxWidth: number;
  maxHeight: number;
  resize: boolean;
  crop: boolean;
  output: string;
  workers: number;
  overwrite?: boolean;
  deleteOriginal?: boolean;
  convert?: boolean; // true
  losslessOptimize?: boolean;
  stripMetadata?: boolean;
  operationOrder?: string[]; // the default operation order
  rotation?: number;
  brightness?: number;
  contrast?: number;
  sharpen?: number;
  watermarkPath?: string;
  watermarkOpacity?: number; // 0.5
  filename?: string;
  presetName?: string;
  targetBytes?: number;
  outputFormats?: string[];
  watermarkX?: number; // 1
  watermarkY?: number; // 1
  watermarkScale?: number; // 0.15
  aiMarker?: boolean;
  aiMarkerPath?: string;
  aiX?: number; // 1
  aiY?: number; // 1
  aiScale?: number; // 0.1
  aiOpacity?: number; // 0.5
  cropRatio?: number; // 1
  cropX?: number; // 0.5
  cropY?: number; // 0.5
  flipHorizontal?: boolean;
  flipVertical?: boolean;
  allowUpscale?: boolean;
  resizeFit?: string;
  interpolation?: string;
  gamma?: number; // 1
  saturation?: number;
  exposure?: number;
  sharpenThreshold?: number; // 1
  /** Absent or null: no runtime options. */
  runtime?: RuntimeOptions | null;
}

/**
 * A pipeline document as the page sends and keeps it: any of the back end's members, typed, and
 * page-only keys, which the back end skips. Documents read back from the back end count too, so the
 * required members are not enforced here.
 */
export type PipelineDocument = Partial<Pipeline> & Record<string, unknown>;
