// The stored value "presets" as one view reads it when it is shown: the whole list (a value that
// is not a list counts as empty), or the read's failure text.

import { useEffect, useState } from 'react';
import { error_text } from '../bridge/shell';
import { load_stored_value } from '../bridge/stored';

export function useStoredPresets(): [list: unknown[] | null, set: (list: unknown[]) => void, failure: string | null] {
  const [list, setList] = useState<unknown[] | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    load_stored_value('presets').then(
      (value) => live && setList(Array.isArray(value) ? value : []),
      (error: unknown) => live && setFailure(error_text(error)),
    );
    return () => {
      live = false;
    };
  }, []);
  return [list, setList, failure];
}
