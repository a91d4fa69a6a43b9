// The icon of each catalog operation.

import { Crop, FileImage, ImagePlus, Maximize2, RotateCw, SlidersHorizontal, Triangle } from 'lucide-react';
import type { ReactNode } from 'react';

export function operation_icon(id: string, size = 16): ReactNode {
  switch (id) {
    case 'resize':
      return <Maximize2 size={size} aria-hidden />;
    case 'crop':
      return <Crop size={size} aria-hidden />;
    case 'rotate':
      return <RotateCw size={size} aria-hidden />;
    case 'convert':
      return <FileImage size={size} aria-hidden />;
    case 'color':
      return <SlidersHorizontal size={size} aria-hidden />;
    case 'sharpen':
      return <Triangle size={size} aria-hidden />;
    case 'ai':
    case 'watermark':
      return <ImagePlus size={size} aria-hidden />;
    default:
      return null;
  }
}
