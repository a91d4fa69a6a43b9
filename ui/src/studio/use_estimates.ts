// The EstimateTracker of the Studio: the size estimate of every queue entry for the configuration
// last shown, recomputed in rounds whenever the queue's paths, the configuration, the picked files
// or the busy flag change; only the rows whose estimate is drawn are estimated.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { call } from '../bridge/commands';
import { is_desktop_shell } from '../bridge/shell';
import { process_in_browser } from '../engine/process_in_browser';
import type { StudioConfig } from './config';
import { estimate_document } from './documents';
import { EstimateRounds, framed_publishing, type EstimateMap } from './estimates';
import type { QueueIndex } from './queue_index';

export interface EstimateTracker {
  map: EstimateMap;
  /** Names the rows whose estimates are drawn; theirs are the ones asked for. */
  show: (paths: readonly string[]) => void;
}

function estimate_one(path: string, file: Blob | undefined, config: StudioConfig): Promise<unknown> {
  if (is_desktop_shell()) return call('estimate_image', { path, pipeline: estimate_document(config) });
  if (!file) return Promise.reject(new Error('Brak pliku'));
  return process_in_browser(file, config).then((render) => render.blob.size);
}

export function useEstimates(
  index: QueueIndex,
  files: ReadonlyMap<string, File>,
  filesVersion: number,
  config: StudioConfig,
  busy: boolean,
): EstimateTracker {
  const [map, setMap] = useState<EstimateMap>(() => new Map());
  const rounds = useRef<EstimateRounds | null>(null);
  if (rounds.current === null) {
    rounds.current = new EstimateRounds(setMap, undefined, framed_publishing());
    rounds.current.show([]);
  }
  const configKey = JSON.stringify({ ...config, maxWidth: config.width, maxHeight: config.height });
  const filesRef = useRef(files);
  filesRef.current = files;

  useEffect(() => {
    const estimateConfig = JSON.parse(configKey) as StudioConfig & { maxWidth: number; maxHeight: number };
    const size = (path: string) => {
      const at = index.position(path);
      return at === undefined ? '' : index.sizes[at];
    };
    rounds.current?.start({
      paths: index.paths,
      maxWidth: estimateConfig.maxWidth,
      maxHeight: estimateConfig.maxHeight,
      busy,
      estimate: (path) => estimate_one(path, filesRef.current.get(path), estimateConfig),
      // The same file (path and size) under the same configuration has the same estimate.
      memo: { config: configKey, file: (path) => `${path}\n${size(path)}` },
    });
  }, [index, configKey, filesVersion, busy]);

  useEffect(() => () => rounds.current?.stop(), []);
  const show = useCallback((shown: readonly string[]) => rounds.current?.show(shown), []);
  return useMemo(() => ({ map, show }), [map, show]);
}
