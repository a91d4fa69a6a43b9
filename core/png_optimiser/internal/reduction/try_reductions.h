#pragma once
// The reduction driver: which smaller representations of an image are tried, in a fixed order.
// Reductions that cannot make the file worse replace the working image; the others go to the
// evaluator's trials.

#include "core/png_optimiser/internal/deadline.h"
#include "core/png_optimiser/internal/evaluate.h"
#include "core/png_optimiser/internal/png/image.h"
#include "core/png_optimiser/options.h"

namespace velmora::png {

// Returns the baseline: the image that the always-applied reductions (and a few cheap wins)
// made of `image`.
SharedImage try_reductions(const SharedImage& image, const PngOptions& options,
                           const SharedDeadline& deadline, CandidateEvaluator& evaluator);

}  // namespace velmora::png
