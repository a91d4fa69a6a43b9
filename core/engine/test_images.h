#pragma once
// Test fixtures: small generated images and files, shared by the engine's tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/image.h"

namespace velmora::engine::testing {

// A deterministic pattern in any layout: every sample differs with x, y and the channel; alpha
// varies too where there is one.
DecodedImage pattern_image(std::uint32_t width, std::uint32_t height, PixelLayout layout);

// Every pixel the same; `samples` are given in the layout's own scale, one per channel.
DecodedImage solid_image(std::uint32_t width, std::uint32_t height, PixelLayout layout,
                         std::vector<double> samples);

// Sample c of pixel (x, y), widened to double.
double sample_at(const DecodedImage& image, std::uint32_t x, std::uint32_t y, int c);

// `bytes` (at least 20) with `colour_space` in bytes 16 to 19, where an ICC profile's header names
// it: enough of a profile for an encoder that keeps only profiles of the pixels' colour space.
std::vector<std::uint8_t> with_icc_colour_space(std::vector<std::uint8_t> bytes,
                                                std::string_view colour_space = "RGB ");

std::vector<std::uint8_t> be32_bytes(std::uint32_t v);
// A PNG chunk: length, type, data, CRC.
std::vector<std::uint8_t> png_chunk(const std::string& type, const std::vector<std::uint8_t>& data);

// A TIFF written by libtiff whose header may lie about the buffers a reader needs: tiles of
// tile_width × tile_length (0: strips of rows_per_strip rows instead), each holding only the deflated
// rows of the image itself, so the file stays a few hundred bytes whatever the tile says.
struct LyingTiff {
  std::uint32_t width = 16;
  std::uint32_t height = 16;
  std::uint32_t tile_width = 0;
  std::uint32_t tile_length = 0;
  std::uint32_t rows_per_strip = 16;
  std::uint16_t samples = 1;
  std::uint16_t bits = 8;
  std::uint16_t photometric = 1;  // min-is-black
  bool separate_planes = false;
  std::vector<std::uint8_t> icc_profile;  // written when not empty
};
std::vector<std::uint8_t> lying_tiff(const LyingTiff& header);

}  // namespace velmora::engine::testing
