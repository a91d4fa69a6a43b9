/*
 * Names the pixel layouts, maps one to another sample type, and makes and compares images. The
 * layout ties these together: its channel count and sample size fix how many bytes a buffer holds.
 */
#include "core/engine/image.h"

namespace velmora::engine {

std::string_view layout_name(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::L8: return "L8";
    case PixelLayout::La8: return "La8";
    case PixelLayout::Rgb8: return "Rgb8";
    case PixelLayout::Rgba8: return "Rgba8";
    case PixelLayout::L16: return "L16";
    case PixelLayout::La16: return "La16";
    case PixelLayout::Rgb16: return "Rgb16";
    case PixelLayout::Rgba16: return "Rgba16";
    case PixelLayout::Rgb32F: return "Rgb32F";
    case PixelLayout::Rgba32F: return "Rgba32F";
    case PixelLayout::L32F: return "L32F";
    case PixelLayout::La32F: return "La32F";
  }
  return "";
}

// Changes the layout value only and converts no samples: Rgb8 with F32 has three channels and
// becomes Rgb32F.
PixelLayout with_sample_type(PixelLayout layout, SampleType type) {
  const int channels = channel_count(layout);
  switch (type) {
    case SampleType::U8:
      return channels == 1   ? PixelLayout::L8
             : channels == 2 ? PixelLayout::La8
             : channels == 3 ? PixelLayout::Rgb8
                             : PixelLayout::Rgba8;
    case SampleType::U16:
      return channels == 1   ? PixelLayout::L16
             : channels == 2 ? PixelLayout::La16
             : channels == 3 ? PixelLayout::Rgb16
                             : PixelLayout::Rgba16;
    case SampleType::F32:
      return channels == 1   ? PixelLayout::L32F
             : channels == 2 ? PixelLayout::La32F
             : channels == 3 ? PixelLayout::Rgb32F
                             : PixelLayout::Rgba32F;
  }
  return layout;
}

DecodedImage make_image(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
  DecodedImage image;
  image.width = width;
  image.height = height;
  image.layout = layout;
  // Widening the first factor keeps the product out of 32 bits: 40,000 × 40,000 in Rgba8 takes
  // 6,400,000,000 bytes.
  image.pixels = PixelBuffer(static_cast<std::size_t>(width) * height * pixel_bytes(layout));
  return image;
}

bool same_pixels(const DecodedImage& a, const DecodedImage& b) {
  // Layouts must match too, so the same grey held as L8 and as Rgb8 differs. Samples are compared
  // as bytes, so float 0.0 and -0.0 differ; empty buffers skip memcmp, having no block to read.
  return a.width == b.width && a.height == b.height && a.layout == b.layout &&
         a.pixels.size() == b.pixels.size() &&
         (a.pixels.size() == 0 || std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size()) == 0);
}

}  // namespace velmora::engine
