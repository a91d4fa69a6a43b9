#pragma once
// The reduction driver: which smaller representations of an image are tried, in a fixed order.
// Reductions that cannot make the file worse replace the working image; the others go to the
// evaluator's trials.

#include "png_optimiser/deadline.h"
#include "png_optimiser/evaluate.h"
#include "png_optimiser/options.h"
#include "png_optimiser/png/image.h"

namespace velmora::png {

// Returns the baseline: the image that the always-applied reductions (and a few cheap wins)
// made of `image`.
SharedImage try_reductions(const SharedImage& image, const PngOptions& options,
                           const SharedDeadline& deadline, CandidateEvaluator& evaluator);

}  // namespace velmora::png
