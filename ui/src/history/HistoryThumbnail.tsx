// HistoryThumbnail: the thumbnail of a job's chosen image; pressing it opens the job's report.

import { FileImage } from 'lucide-react';
import { translate } from '../i18n/language_store';
import type { HistoryImage } from './records';

export function HistoryThumbnail({ image, onOpen }: { image: HistoryImage; size: number; onOpen: () => void }) {
  const name = image.name ?? '';
  return (
    <button type="button" className="thumbnail-button" aria-label={translate('Podgląd: {0}', name)} title={name} onClick={onOpen}>
      <FileImage size={18} aria-hidden />
    </button>
  );
}
