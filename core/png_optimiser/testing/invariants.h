#pragma once
// The promises of optimize_png_bytes checked on one input and its output: never longer, equal
// length only as identical bytes, same pixels (16-bit RGBA, colour of clear pixels included unless
// alpha_cleanup allows changing it), one
// IDAT, valid CRCs, the Safe chunk list, and unchanged APNG frames.

#include <string>

#include "core/png_optimiser/options.h"
#include "core/png_optimiser/testing/png_fixtures.h"

namespace velmora::png::testing {

// Empty when every promise holds, else what was broken.
std::string check_optimised(const Bytes& input, const Bytes& output, const PngOptions& options);

}  // namespace velmora::png::testing
