#pragma once
// Adam7 interlacing and de-interlacing of an UnfilteredImage; both make a new image.

#include "core/png_optimiser/internal/png/image.h"

namespace velmora::png {

UnfilteredImage adam7_interlace(const UnfilteredImage& image);
UnfilteredImage adam7_deinterlace(const UnfilteredImage& image);

}  // namespace velmora::png
