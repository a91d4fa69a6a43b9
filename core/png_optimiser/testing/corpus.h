#pragma once
// A generated corpus of small PNG files: every colour type and depth, plain and interlaced, with
// transparency, several contents, chunk-rich files, split image data and animated PNGs.

#include <string>
#include <vector>

#include "core/png_optimiser/testing/png_fixtures.h"

namespace velmora::png::testing {

struct CorpusFile {
  std::string name;
  Bytes bytes;
};

std::vector<CorpusFile> make_corpus();

// An animated PNG with `frames` frames after the default image (8-bit RGBA), each frame's data
// compressed at zlib `level`.
Bytes make_apng(int frames, int level, bool default_image_is_frame);

}  // namespace velmora::png::testing
