#pragma once
// The optimiser's in-memory image: a header with its colour mode, and the unfiltered scan lines.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::png {

enum class SampleDepth : uint8_t { One = 1, Two = 2, Four = 4, Eight = 8, Sixteen = 16 };

inline unsigned depth_bits(SampleDepth depth) {
  return static_cast<unsigned>(depth);
}

// One palette entry.
struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

// The PNG colour type numbers.
enum class ColorKind : uint8_t { Grayscale = 0, RGB = 2, Indexed = 3, GrayscaleAlpha = 4, RGBA = 6 };

// A colour type with its transparency or palette; only the payload of `kind` is ever set.
struct ColorMode {
  ColorKind kind = ColorKind::Grayscale;
  std::optional<uint16_t> transparent_shade;                 // Grayscale
  std::optional<std::array<uint16_t, 3>> transparent_color;  // RGB
  std::vector<Rgba> palette;                                 // Indexed

  static ColorMode grayscale(std::optional<uint16_t> shade = std::nullopt) {
    return {ColorKind::Grayscale, shade, std::nullopt, {}};
  }
  static ColorMode rgb(std::optional<std::array<uint16_t, 3>> color = std::nullopt) {
    return {ColorKind::RGB, std::nullopt, color, {}};
  }
  static ColorMode indexed(std::vector<Rgba> palette) {
    return {ColorKind::Indexed, std::nullopt, std::nullopt, std::move(palette)};
  }
  static ColorMode gray_alpha() { return {ColorKind::GrayscaleAlpha, std::nullopt, std::nullopt, {}}; }
  static ColorMode rgba() { return {ColorKind::RGBA, std::nullopt, std::nullopt, {}}; }

  bool operator==(const ColorMode&) const = default;
};

unsigned channels(ColorKind kind);
bool has_alpha_channel(ColorKind kind);

// "Grayscale", "RGB", "Indexed (N colors)", "Grayscale + Alpha" or "RGB + Alpha".
std::string color_mode_text(const ColorMode& mode);

struct ImageHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  ColorMode color_mode;
  SampleDepth depth = SampleDepth::Eight;
  bool interlaced = false;

  unsigned bits_per_pixel() const { return channels(color_mode.kind) * depth_bits(depth); }
  // Bytes per pixel for the row filters (at least 1).
  unsigned filter_unit() const {
    return depth == SampleDepth::Sixteen ? channels(color_mode.kind) * 2 : channels(color_mode.kind);
  }
  bool operator==(const ImageHeader&) const = default;
};

// False when a grey or RGB image's transparent value has bits above its sample depth. Decoders
// disagree on such a value (most never match it, some compare the low bits), so no reduction may
// change how it is read.
bool transparency_fits_depth(const ImageHeader& header);

// Scan lines without filter bytes: plain row order, or the seven Adam7 passes one after another.
struct UnfilteredImage {
  ImageHeader header;
  std::vector<uint8_t> samples;
};

// Images never change once built; reductions make new ones.
using SharedImage = std::shared_ptr<const UnfilteredImage>;

inline SharedImage make_image(ImageHeader header, std::vector<uint8_t> samples) {
  return std::make_shared<const UnfilteredImage>(UnfilteredImage{std::move(header), std::move(samples)});
}

}  // namespace velmora::png

namespace velmora::png {

// Bytes that the PLTE and tRNS chunks of `mode` add to a file, 12 bytes of framing per chunk
// included.
uint64_t chunk_overhead(const ColorMode& mode);

}  // namespace velmora::png
