#pragma once
// Test fixtures: a small image file of each container carrying a given ICC profile, however large,
// as the source files of the profile tests.

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::engine::testing {

using Bytes = std::vector<std::uint8_t>;

// The containers by a file name of theirs: "in.jpg" (APP2 segments, numbered on past 255 as a
// writer that does not stop there numbers them), "in.png", "in.webp" (encoded as an RGBA pattern)
// and "in.tif" (RGB, written by libtiff); 48 × 32 pixels.
struct TaggedContainer {
  const char* name;
  Bytes (*make)(const Bytes& profile);
};
const std::vector<TaggedContainer>& tagged_containers();

}  // namespace velmora::engine::testing
