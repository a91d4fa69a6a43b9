// inspect_for_preview: one image's preview and details, from the back end in the shell and from
// the picked file on a canvas outside it.

import { call } from '../bridge/commands';
import type { ImageDetails } from '../bridge/records';
import { is_desktop_shell } from '../bridge/shell';
import { translate } from '../i18n/language_store';

/** `background`: a thumbnail, which the back end serves after the previews the user opened. */
export async function inspect_for_preview(
  item: { path: string },
  file: Blob | undefined,
  maxEdge: number,
  background = false,
): Promise<ImageDetails> {
  if (is_desktop_shell())
    return call('inspect_image', background ? { path: item.path, maxEdge, background } : { path: item.path, maxEdge });
  if (!file) throw new Error(translate('Plik źródłowy nie jest dostępny.'));
  const bitmap = await createImageBitmap(file);
  try {
    const scale = Math.min(1, maxEdge / Math.max(bitmap.width, bitmap.height));
    const canvas = document.createElement('canvas');
    canvas.width = Math.max(1, Math.round(bitmap.width * scale));
    canvas.height = Math.max(1, Math.round(bitmap.height * scale));
    try {
      const context = canvas.getContext('2d');
      if (!context) throw new Error(translate('Kodowanie nie powiodło się'));
      context.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
      return {
        preview: canvas.toDataURL('image/png'),
        format: file.type || 'Nieznany',
        width: bitmap.width,
        height: bitmap.height,
        color: 'Dane niedostępne w podglądzie web',
        metadata: [],
      };
    } finally {
      canvas.width = 0;
      canvas.height = 0;
    }
  } finally {
    bitmap.close();
  }
}
