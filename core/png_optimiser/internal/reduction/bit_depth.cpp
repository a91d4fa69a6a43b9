/*
 * Converts an image's samples between bit depths and builds a new image around a copy of the
 * header, leaving the input untouched. Each conversion returns null for a depth it does not
 * handle. The transparent shade or colour has to go through the same mapping as the samples, or a
 * different set of pixels would turn transparent. 16-bit samples are read as one run of big-endian
 * pairs, while depths below 8 are walked line by line, because each line starts on a new byte.
 */
#include "core/png_optimiser/internal/reduction/bit_depth.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/png_optimiser/internal/png/scan_lines.h"

namespace velmora::png {
namespace {

// A value with two equal bytes is b * 257 and maps back to b exactly, without floating point.
// Other values are multiplied by about 1/257 and rounded: 0x1234 is 4660, 4660 / 257 is 18.13, and
// the result is 0x12.
uint8_t scale_sample(uint16_t v) {
  if ((v >> 8) == (v & 0xFF)) return static_cast<uint8_t>(v >> 8);
  const float scaled = std::round(static_cast<float>(v) * 0.0038910506f);
  return static_cast<uint8_t>(std::clamp(scaled, 0.0f, 255.0f));
}

// The high byte comes first, so bytes 0x12 0x34 give 0x1234. The position i counts samples, not
// bytes.
uint16_t sample16(const std::vector<uint8_t>& samples, std::size_t i) {
  return static_cast<uint16_t>(samples[2 * i] << 8 | samples[2 * i + 1]);
}

bool equal_bytes(uint16_t v) {
  return (v >> 8) == (v & 0xFF);
}

// Spreads a grey level evenly so that the top level reaches 255: 3 at 2 bits is 3 * 85, and 15 at
// 4 bits is 15 * 17. At those depths value must be below 1 << depth, or the product no longer fits
// a byte.
uint8_t widen(unsigned value, unsigned depth) {
  switch (depth) {
    case 1: return value ? 255 : 0;
    case 2: return static_cast<uint8_t>(value * 85);
    case 4: return static_cast<uint8_t>(value * 17);
    default: return static_cast<uint8_t>(value);
  }
}

}  // namespace

SharedImage scale_samples_to_8(const UnfilteredImage& image) {
  const ImageHeader& h = image.header;
  if (h.depth != SampleDepth::Sixteen) return nullptr;
  const std::size_t count = image.samples.size() / 2;
  std::vector<uint8_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = scale_sample(sample16(image.samples, i));
  ImageHeader header = h;
  header.depth = SampleDepth::Eight;
  ColorMode& mode = header.color_mode;
  // The transparent value is scaled like the samples; an opaque colour that scales onto it would
  // turn transparent, so then the image stays at 16 bits.
  std::vector<uint16_t> transparent;
  if (mode.kind == ColorKind::Grayscale && mode.transparent_shade) transparent = {*mode.transparent_shade};
  if (mode.kind == ColorKind::RGB && mode.transparent_color)
    transparent.assign(mode.transparent_color->begin(), mode.transparent_color->end());
  if (!transparent.empty()) {
    std::vector<uint8_t> scaled;
    for (uint16_t v : transparent) scaled.push_back(scale_sample(v));
    const std::size_t n = transparent.size();
    // Moves one pixel at a time, n being 1 for grey and 3 for RGB. A clash needs all channels to
    // match after scaling and at least one to differ before it: with a transparent 0x1234, an
    // opaque 0x1230 also becomes 0x12 and ends the conversion.
    for (std::size_t k = 0; k + n <= count; k += n) {
      bool same_scaled = true, same = true;
      for (std::size_t c = 0; c < n; ++c) {
        same_scaled = same_scaled && out[k + c] == scaled[c];
        same = same && sample16(image.samples, k + c) == transparent[c];
      }
      if (same_scaled && !same) return nullptr;
    }
  }
  if (mode.transparent_shade) mode.transparent_shade = scale_sample(*mode.transparent_shade);
  if (mode.transparent_color) {
    for (uint16_t& v : *mode.transparent_color) v = scale_sample(v);
  }
  return make_image(std::move(header), std::move(out));
}

SharedImage reduce_16_to_8(const UnfilteredImage& image, bool scale_16_to_8) {
  if (scale_16_to_8) return scale_samples_to_8(image);
  const ImageHeader& h = image.header;
  if (h.depth != SampleDepth::Sixteen) return nullptr;
  const std::size_t count = image.samples.size() / 2;
  const uint8_t* in = image.samples.data();
  // One unequal pair is enough to give up, before any output is allocated. Past this loop the high
  // byte alone stands for the whole sample.
  for (std::size_t i = 0; i < count; ++i) {
    if (in[2 * i] != in[2 * i + 1]) return nullptr;
  }
  std::vector<uint8_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = in[2 * i];
  ImageHeader header = h;
  header.depth = SampleDepth::Eight;
  ColorMode& mode = header.color_mode;
  // A shade that no 8-bit sample can match is left out; no pixel of the image matched it.
  if (mode.transparent_shade) {
    const uint16_t v = *mode.transparent_shade;
    mode.transparent_shade = equal_bytes(v) ? std::optional<uint16_t>(v >> 8) : std::nullopt;
  }
  if (mode.transparent_color) {
    auto& c = *mode.transparent_color;
    // A pixel matches the transparent colour only as a whole, so a single channel with unequal
    // bytes makes the entire colour unmatchable.
    if (equal_bytes(c[0]) && equal_bytes(c[1]) && equal_bytes(c[2])) {
      c = {static_cast<uint16_t>(c[0] >> 8), static_cast<uint16_t>(c[1] >> 8),
           static_cast<uint16_t>(c[2] >> 8)};
    } else {
      mode.transparent_color.reset();
    }
  }
  return make_image(std::move(header), std::move(out));
}

SharedImage expand_depth_to_8(const UnfilteredImage& image) {
  const ImageHeader& h = image.header;
  const unsigned depth = depth_bits(h.depth);
  if (depth >= 8) return nullptr;
  const bool gray = h.color_mode.kind == ColorKind::Grayscale;
  const unsigned per_byte = 8 / depth;
  const unsigned mask = (1u << depth) - 1;
  std::vector<uint8_t> out;
  out.reserve(static_cast<std::size_t>(h.width) * h.height);
  LineWalk walk = LineWalk::over(h, image.samples.size(), false);
  std::size_t offset = 0;
  while (auto line = walk.next()) {
    const uint8_t* p = image.samples.data() + offset;
    for (uint32_t x = 0; x < line->width; ++x) {
      // The leftmost pixel sits in the highest bits. At 2 bits, x = 1 gives a shift of 8 - 2 * 2 =
      // 4, so 0b00011011 yields 0b01.
      const unsigned shift = 8 - depth * (x % per_byte + 1);
      const unsigned v = (p[x / per_byte] >> shift) & mask;
      // Only grey levels are stretched; a palette index has to keep its value to name the same
      // entry.
      out.push_back(gray ? widen(v, depth) : static_cast<uint8_t>(v));
    }
    // Advancing by the line's byte length skips the unused bits at its end.
    offset += line->length;
  }
  ImageHeader header = h;
  header.depth = SampleDepth::Eight;
  // The shade's significant bits are the low `depth` bits, as decoders read them.
  if (header.color_mode.transparent_shade) {
    header.color_mode.transparent_shade = widen(*header.color_mode.transparent_shade & mask, depth);
  }
  return make_image(std::move(header), std::move(out));
}

SharedImage pack_bit_depth(const UnfilteredImage& image) {
  const ImageHeader& h = image.header;
  const ColorKind kind = h.color_mode.kind;
  if ((kind != ColorKind::Grayscale && kind != ColorKind::Indexed) || h.depth != SampleDepth::Eight)
    return nullptr;
  unsigned depth = 0;
  if (kind == ColorKind::Grayscale) {
    std::array<bool, 256> seen{};
    for (uint8_t v : image.samples) seen[v] = true;
    for (unsigned d : {1u, 2u, 4u}) {
      // A level fits when it is a multiple of the step, which is 255, 85 or 17 for 1, 2 or 4 bits.
      // The smallest depth is tried first: levels 0 and 170 fail at 255 and settle on 2 bits.
      const unsigned step = 255 / ((1u << d) - 1);
      bool fits = true;
      for (unsigned v = 0; v < 256 && fits; ++v) fits = !seen[v] || v % step == 0;
      if (fits) {
        depth = d;
        break;
      }
    }
  } else {
    const std::size_t n = h.color_mode.palette.size();
    // The palette length sets the depth, not the highest index in use. More than 16 entries leave
    // it at 0, which gives null below.
    depth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 0;
    // An index beyond the palette that does not fit the new depth would name another entry.
    if (depth != 0) {
      for (uint8_t v : image.samples) {
        if (v >> depth) return nullptr;
      }
    }
  }
  if (depth == 0) return nullptr;

  const unsigned per_byte = 8 / depth;
  const unsigned mask = (1u << depth) - 1;
  const bool gray = kind == ColorKind::Grayscale;
  const unsigned step = 255 / mask;
  ImageHeader header = h;
  header.depth = static_cast<SampleDepth>(depth);
  std::vector<uint8_t> out;
  out.reserve(image.samples.size() / per_byte + h.height * 8 + 8);
  LineWalk walk = LineWalk::over(h, image.samples.size(), false);
  std::size_t offset = 0;
  while (auto line = walk.next()) {
    const uint8_t* p = image.samples.data() + offset;
    uint8_t byte = 0;
    unsigned filled = 0;
    for (uint32_t x = 0; x < line->width; ++x) {
      const unsigned v = gray ? p[x] / step : p[x];
      // Fills the byte from the top down: at 2 bits the third pixel has filled = 2 and shifts by 8
      // - 2 * 3 = 2.
      byte = static_cast<uint8_t>(byte | ((v & mask) << (8 - depth * (filled + 1))));
      if (++filled == per_byte) {
        out.push_back(byte);
        byte = 0;
        filled = 0;
      }
    }
    // Two lines must not share a byte, so a partly filled one is written out with zeros in its
    // unused low bits.
    if (filled > 0) out.push_back(byte);
    offset += line->length;
  }
  if (auto& shade = header.color_mode.transparent_shade) {
    const unsigned t = *shade;
    // The top bits of the shade give its packed level, and multiplying back shows whether that is
    // exact. At 2 bits, 85 gives 1 and 1 * 85 matches; 86 also gives 1 and is dropped. A dropped
    // shade matched no pixel, since every level in the image is a multiple of step.
    const unsigned s = (t & 0xFF) >> (8 - depth);
    shade = t == s * step ? std::optional<uint16_t>(static_cast<uint16_t>(s)) : std::nullopt;
  }
  return make_image(std::move(header), std::move(out));
}

}  // namespace velmora::png
