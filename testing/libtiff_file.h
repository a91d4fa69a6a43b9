#pragma once
// A TIFF written by libtiff itself from interleaved samples: strips or tiles, contiguous or planar,
// of any compression libtiff writes (fax, JPEG with YCbCr among them), either byte order.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::testing {

// Values are libtiff's own (tiffio.h). Tags left unset are not written, as libtiff leaves them.
struct LibtiffLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t samples_per_pixel = 3;
  std::uint16_t bits = 8;
  std::optional<std::uint16_t> sample_format;
  std::uint16_t photometric = 2;  // RGB
  std::optional<std::uint16_t> planar;
  std::uint16_t compression = 1;             // none
  std::vector<std::uint16_t> extra_samples;  // ExtraSamples types
  std::uint32_t tile = 0;                    // tile side; 0 writes strips
  std::optional<std::uint32_t> rows_per_strip;
  std::optional<std::uint16_t> resolution_unit;
  std::optional<float> x_resolution;
  std::optional<float> y_resolution;
  std::string xmp;                      // the XMP packet when not empty
  std::vector<std::uint8_t> icc;        // an ICC profile when not empty
  std::vector<std::uint16_t> colormap;  // a palette's 2^bits reds, then its greens, then its blues
  std::optional<std::uint16_t> orientation;
  std::optional<std::uint16_t> fill_order;
  bool big_endian = false;
};

// `samples` holds the pixels row by row, every sample of a pixel together, in native byte order,
// one byte per sample below 8 bits (packed here); planar files take their planes from it, and
// tiles that reach past the image are padded with zeros. A YCbCr JPEG file is given RGB samples,
// which libtiff converts. Throws std::runtime_error when libtiff refuses the layout.
std::vector<std::uint8_t> libtiff_file(const LibtiffLayout& layout, std::span<const std::uint8_t> samples);

}  // namespace velmora::testing
