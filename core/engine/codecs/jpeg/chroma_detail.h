#pragma once
// Internal: whether an image's colour holds detail that halving the chroma would visibly take
// away: the sharp colour edges of coloured text and drawn graphics, which full chroma keeps, not
// the soft or grainy colour of photos, which halving costs nothing that the eye sees.

#include "core/engine/image.h"

namespace velmora::engine::detail {

// On 8-bit RGB or RGBA: of the 2 × 2 cells that halving averages, those whose chroma (Cb and Cr
// together) it moves by more than 16 levels (root mean square) are at least 1% of all and at
// least half of those it moves by more than 4. Photos spread their chroma error over many cells
// of a few levels; text and graphics concentrate it on their edges, on flat ground.
bool jpeg_chroma_has_sharp_edges(const DecodedImage& image);

}  // namespace velmora::engine::detail
