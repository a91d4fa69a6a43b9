// The EstimateTracker of the Studio: the size estimate of every queue entry for the configuration
// last shown, recomputed in rounds whenever the queue, the configuration, the picked files or the
// busy flag change.

import { useEffect, useRef, useState } from 'react';
import { call } from '../bridge/commands';
import { is_desktop_shell } from '../bridge/shell';
import { process_in_browser } from '../engine/process_in_browser';
import type { StudioConfig } from './config';
import { estimate_document } from './documents';
import { EstimateRounds, type EstimateMap } from './estimates';
import type { QueueItem } from './queue';

function estimate_one(path: string, file: Blob | undefined, config: StudioConfig): Promise<unknown> {
  if (is_desktop_shell()) return call('estimate_image', { path, pipeline: estimate_document(config) });
  if (!file) return Promise.reject(new Error('Brak pliku'));
  return process_in_browser(file, config).then((render) => render.blob.size);
}

export function useEstimates(
  queue: readonly QueueItem[],
  files: ReadonlyMap<string, File>,
  filesVersion: number,
  config: StudioConfig,
  busy: boolean,
): EstimateMap {
  const [map, setMap] = useState<EstimateMap>(() => new Map());
  const rounds = useRef<EstimateRounds | null>(null);
  rounds.current ??= new EstimateRounds(setMap);
  const pathsKey = JSON.stringify(queue.map((item) => item.path));
  const configKey = JSON.stringify({ ...config, maxWidth: config.width, maxHeight: config.height });
  const filesRef = useRef(files);
  filesRef.current = files;

  useEffect(() => {
    const estimateConfig = JSON.parse(configKey) as StudioConfig & { maxWidth: number; maxHeight: number };
    rounds.current?.start({
      paths: JSON.parse(pathsKey) as string[],
      maxWidth: estimateConfig.maxWidth,
      maxHeight: estimateConfig.maxHeight,
      busy,
      estimate: (path) => estimate_one(path, filesRef.current.get(path), estimateConfig),
    });
  }, [pathsKey, configKey, filesVersion, busy]);

  useEffect(() => () => rounds.current?.stop(), []);
  return map;
}
