// JsonFileInput: the hidden file input behind an "Import" button; hands over the one JSON file
// chosen and clears itself, so choosing the same file again fires once more.

import type { Ref } from 'react';

export function JsonFileInput({ ref, onFile }: { ref: Ref<HTMLInputElement>; onFile: (file: File) => void }) {
  return (
    <input
      ref={ref}
      type="file"
      accept=".json,application/json"
      hidden
      onChange={(event) => {
        const file = event.target.files?.[0];
        event.target.value = '';
        if (file) onFile(file);
      }}
    />
  );
}
