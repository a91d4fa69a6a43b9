/*
 * Builds the images and byte buffers that tests feed to encoders and decoders. The two image
 * makers share one fill loop and branch on the layout's sample type, while a companion reader
 * indexes pixels in the same packed row order. The byte makers return plain vectors: a buffer
 * stamped with a colour space, a PNG chunk, and a TIFF that libtiff writes to a temporary folder
 * and that is then read back. Rejected arguments and failed TIFF writes throw, so a test never
 * goes on with a half-made file.
 */
#include "core/engine/test_images.h"

#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "testing/temp_folder.h"

namespace velmora::engine::testing {

namespace {

// T must match the image's sample type, since the pointer walks the buffer as T, row by row with
// channels interleaved and no gap between rows. The cast truncates, so callers that need rounding
// do it in `value`.
template <typename T>
void fill(DecodedImage& image, auto value) {
  T* p = image.samples<T>();
  const int channels = channel_count(image.layout);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      for (int c = 0; c < channels; ++c) *p++ = static_cast<T>(value(x, y, c));
    }
  }
}

}  // namespace

DecodedImage pattern_image(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
  DecodedImage image = make_image(width, height, layout);
  const int channels = channel_count(layout);
  auto unit = [&](std::uint32_t x, std::uint32_t y, int c) {
    // 0..1, different per channel, smooth enough to survive lossy codecs recognisably.
    const double base = (x * 7 + y * 3 + c * 41) % 256;
    // Alpha stays within 128..255 of 255, so no pixel is fully transparent and colour survives a
    // trip through premultiplied form.
    if (has_alpha(layout) && c == channels - 1) return (128 + (x + y) % 128) / 255.0;
    return base / 255.0;
  };
  switch (sample_type(layout)) {
    case SampleType::U8:
      fill<std::uint8_t>(image, [&](auto x, auto y, int c) { return std::lround(unit(x, y, c) * 255); });
      break;
    case SampleType::U16:
      // Base values scale to multiples of 257, which 8 bits could hold without loss. Flipping the
      // lowest bit in odd columns breaks that: at x = 1, y = 0, c = 0, 7 * 257 = 1799 becomes
      // 1798, so a path that drops to 8 bits shows up.
      fill<std::uint16_t>(
          image, [&](auto x, auto y, int c) { return std::lround(unit(x, y, c) * 65535) ^ (x & 1); });
      break;
    case SampleType::F32:
      fill<float>(image, [&](auto x, auto y, int c) { return static_cast<float>(unit(x, y, c)); });
      break;
  }
  return image;
}

DecodedImage solid_image(std::uint32_t width, std::uint32_t height, PixelLayout layout,
                         std::vector<double> samples) {
  DecodedImage image = make_image(width, height, layout);
  switch (sample_type(layout)) {
    case SampleType::U8: fill<std::uint8_t>(image, [&](auto, auto, int c) { return samples[c]; }); break;
    case SampleType::U16: fill<std::uint16_t>(image, [&](auto, auto, int c) { return samples[c]; }); break;
    case SampleType::F32: fill<float>(image, [&](auto, auto, int c) { return samples[c]; }); break;
  }
  return image;
}

double sample_at(const DecodedImage& image, std::uint32_t x, std::uint32_t y, int c) {
  // Widened before multiplying, so large images do not wrap at 32 bits. With width 4 and 3
  // channels, pixel (2, 1) channel 1 is (1 * 4 + 2) * 3 + 1 = 19.
  const std::size_t i = (static_cast<std::size_t>(y) * image.width + x) * channel_count(image.layout) + c;
  switch (sample_type(image.layout)) {
    case SampleType::U8: return image.samples<std::uint8_t>()[i];
    case SampleType::U16: return image.samples<std::uint16_t>()[i];
    default: return image.samples<float>()[i];
  }
}

std::vector<std::uint8_t> with_icc_colour_space(std::vector<std::uint8_t> bytes,
                                                std::string_view colour_space) {
  // The field ends at byte 20, and a shorter or longer name would leave stale bytes or overwrite
  // the next field.
  if (bytes.size() < 20 || colour_space.size() != 4)
    throw std::invalid_argument("no room for a colour space");
  std::copy(colour_space.begin(), colour_space.end(), bytes.begin() + 16);
  return bytes;
}

// Most significant byte first, as PNG stores its integers: 0x01020304 gives 1, 2, 3, 4.
std::vector<std::uint8_t> be32_bytes(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

std::vector<std::uint8_t> png_chunk(const std::string& type, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out = be32_bytes(static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  // The CRC runs over type and data but not the length. `type` must have four characters, as
  // exactly four are read here.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  const auto c = be32_bytes(static_cast<std::uint32_t>(crc));
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

std::vector<std::uint8_t> lying_tiff(const LyingTiff& header) {
  velmora::testing::TempFolder dir;
  const std::string path = dir.path() + "/lying.tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) throw std::runtime_error("cannot write " + path);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, header.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, header.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, header.samples);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, header.bits);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, header.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG,
               header.separate_planes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  if (header.photometric == PHOTOMETRIC_PALETTE) {
    // libtiff takes the map's length from the bits per sample, so that tag has to be set earlier.
    // Equal red, green and blue maps make a grey ramp; at 8 bits, index 255 gives 65535.
    std::vector<std::uint16_t> map(std::size_t{1} << header.bits);
    for (std::size_t i = 0; i < map.size(); ++i) map[i] = static_cast<std::uint16_t>(i * 257);
    TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
  }
  if (!header.icc_profile.empty()) {
    TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(header.icc_profile.size()),
                 header.icc_profile.data());
  }
  if (header.tile_width) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, header.tile_width);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, header.tile_length);
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, header.rows_per_strip);
  }
  // The image's own rows of one plane, deflated.
  const std::size_t plane_samples = header.separate_planes ? 1 : header.samples;
  // Rounded up to whole bytes: 10 one-bit samples take (10 + 7) / 8 = 2.
  const std::size_t row = (std::size_t{header.width} * plane_samples * header.bits + 7) / 8;
  std::vector<std::uint8_t> rows(row * header.height);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint8_t>(i * 37);
  uLongf size = compressBound(static_cast<uLong>(rows.size()));
  std::vector<std::uint8_t> data(size);
  // `size` goes in as the buffer's capacity and comes back as the deflated length, which is what
  // gets written below.
  compress2(data.data(), &size, rows.data(), static_cast<uLong>(rows.size()), 9);
  // Both counts derive from the tags above, so those must be complete by now. Raw writes skip
  // libtiff's own compression and store the same stream in every tile or strip. A 16 × 16 grey
  // image with a 4096 × 4096 tile thus holds 256 deflated bytes where the header implies 16 MiB.
  const tstrile_t count = header.tile_width ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  for (tstrile_t i = 0; i < count; ++i) {
    const tmsize_t written = header.tile_width
                                 ? TIFFWriteRawTile(tif, i, data.data(), static_cast<tmsize_t>(size))
                                 : TIFFWriteRawStrip(tif, i, data.data(), static_cast<tmsize_t>(size));
    if (written < 0) throw std::runtime_error("cannot write the data of " + path);
  }
  if (!TIFFWriteDirectory(tif)) throw std::runtime_error("cannot write the directory of " + path);
  // Closing flushes the file, so it must come before the read.
  TIFFClose(tif);
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace velmora::engine::testing
