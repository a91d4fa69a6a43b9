/*
 * Builds a TIFF in memory with libtiff from interleaved samples. Callbacks hand libtiff a growing
 * byte vector in place of a file, and all of them share one write position. Tags are set first,
 * since libtiff sizes strips and tiles by them; the pixels are then regrouped by plane into zeroed
 * row or tile buffers and written. Refusals of tags and data collect in one flag, which is turned
 * into an exception only after the file is closed.
 */
#include "testing/libtiff_file.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace velmora::testing {
namespace {

// The file libtiff writes, held in memory: it seeks back to fill in offsets, past the end to append.
struct MemoryFile {
  std::vector<std::uint8_t> bytes;
  std::uint64_t at = 0;
};

// Reads are cut at the end of the bytes: with 10 bytes held and the position at 8, asking for 4
// gives 2. A position at or past the end gives 0.
tmsize_t read_memory(thandle_t handle, void* data, tmsize_t size) {
  auto* f = static_cast<MemoryFile*>(handle);
  const std::uint64_t n =
      f->at >= f->bytes.size() ? 0 : std::min<std::uint64_t>(size, f->bytes.size() - f->at);
  std::memcpy(data, f->bytes.data() + f->at, n);
  f->at += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t write_memory(thandle_t handle, void* data, tmsize_t size) {
  auto* f = static_cast<MemoryFile*>(handle);
  // Growing zero-fills a gap left by a seek past the end: 8 bytes held, position 10 and 4 bytes to
  // write make 14, with bytes 8 and 9 zero.
  if (f->bytes.size() < f->at + size) f->bytes.resize(f->at + size);
  std::memcpy(f->bytes.data() + f->at, data, static_cast<std::size_t>(size));
  f->at += size;
  return size;
}

toff_t seek_memory(thandle_t handle, toff_t offset, int whence) {
  auto* f = static_cast<MemoryFile*>(handle);
  // The offset is unsigned, so a negative one arrives wrapped, and the wrapping addition still
  // lands on the right place. The position is not clamped; only a write grows the vector.
  f->at = whence == SEEK_SET ? offset : whence == SEEK_CUR ? f->at + offset : f->bytes.size() + offset;
  return f->at;
}

// The bytes belong to the caller's MemoryFile, so there is nothing to release; 0 reports success.
int close_memory(thandle_t) {
  return 0;
}
toff_t size_of_memory(thandle_t handle) {
  return static_cast<MemoryFile*>(handle)->bytes.size();
}
// Zero says that no mapping exists, so libtiff goes through the read callback instead.
int map_nothing(thandle_t, void**, toff_t*) {
  return 0;
}
void unmap_nothing(thandle_t, void*, toff_t) {}

}  // namespace

std::vector<std::uint8_t> libtiff_file(const LibtiffLayout& layout, std::span<const std::uint8_t> samples) {
  const int bits = layout.bits;
  const std::size_t sample = bits < 8 ? 1 : bits / 8;  // bytes of one given sample
  // A std::size_t, so that the products with width and height below are not computed in 32 bits.
  const std::size_t pixel_bytes = sample * layout.samples_per_pixel;
  if (samples.size() < pixel_bytes * layout.width * layout.height) {
    throw std::runtime_error("fewer bytes than the TIFF's samples");
  }
  // Declared before the handle and so destroyed after it: closing the TIFF may still write through
  // the callbacks into these bytes.
  MemoryFile file;
  // Closed on every way out, a refused layout's throw too.
  std::unique_ptr<TIFF, void (*)(TIFF*)> handle(
      TIFFClientOpen("memory.tif", layout.big_endian ? "wb" : "wl", &file, read_memory, write_memory,
                     seek_memory, close_memory, size_of_memory, map_nothing, unmap_nothing),
      TIFFClose);
  TIFF* const tif = handle.get();
  if (!tif) throw std::runtime_error("libtiff cannot start a file");
  // A tag libtiff refuses would leave a file of another layout than asked.
  bool written = true;
  // TIFFSetField is variadic and converts nothing, so each value must already have the type its
  // tag expects; hence the casts of the counts below. A failure stays in the flag while later
  // calls still run.
  auto set = [&](ttag_t tag, auto... values) { written &= TIFFSetField(tif, tag, values...) == 1; };
  set(TIFFTAG_IMAGEWIDTH, layout.width);
  set(TIFFTAG_IMAGELENGTH, layout.height);
  set(TIFFTAG_SAMPLESPERPIXEL, layout.samples_per_pixel);
  set(TIFFTAG_BITSPERSAMPLE, layout.bits);
  if (layout.sample_format) set(TIFFTAG_SAMPLEFORMAT, *layout.sample_format);
  set(TIFFTAG_PHOTOMETRIC, layout.photometric);
  if (layout.planar) set(TIFFTAG_PLANARCONFIG, *layout.planar);
  set(TIFFTAG_COMPRESSION, layout.compression);
  // This tag belongs to the JPEG codec, so it can be set only after the compression has chosen
  // that codec.
  if (layout.compression == COMPRESSION_JPEG && layout.photometric == PHOTOMETRIC_YCBCR) {
    set(TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
  if (!layout.extra_samples.empty()) {
    set(TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(layout.extra_samples.size()),
        layout.extra_samples.data());
  }
  if (!layout.colormap.empty()) {
    const std::size_t n = std::size_t{1} << bits;
    // Checked before the call because libtiff takes no length: it reads 2^bits entries from each
    // of the three pointers. At 2 bits that is 4 each, 12 in all.
    if (layout.colormap.size() != 3 * n) throw std::runtime_error("a colour map of another size than 2^bits");
    set(TIFFTAG_COLORMAP, layout.colormap.data(), layout.colormap.data() + n, layout.colormap.data() + 2 * n);
  }
  if (layout.orientation) set(TIFFTAG_ORIENTATION, *layout.orientation);
  if (layout.fill_order) set(TIFFTAG_FILLORDER, *layout.fill_order);
  if (layout.resolution_unit) set(TIFFTAG_RESOLUTIONUNIT, *layout.resolution_unit);
  if (layout.x_resolution) set(TIFFTAG_XRESOLUTION, *layout.x_resolution);
  if (layout.y_resolution) set(TIFFTAG_YRESOLUTION, *layout.y_resolution);
  if (!layout.icc.empty())
    set(TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(layout.icc.size()), layout.icc.data());
  if (!layout.xmp.empty()) {
    set(TIFFTAG_XMLPACKET, static_cast<std::uint32_t>(layout.xmp.size()), layout.xmp.data());
  }
  // An unset optional equals no value, so a layout without a planar setting is treated as
  // contiguous.
  const bool planar = layout.planar == PLANARCONFIG_SEPARATE;
  const std::uint16_t planes = planar ? layout.samples_per_pixel : 1;
  const std::uint16_t stored = planar ? 1 : layout.samples_per_pixel;  // samples of a pixel in one plane
  // Bytes of a stored row of `pixels` pixels: its samples packed, the row padded to whole bytes.
  auto row_bytes = [&](std::size_t pixels) { return (pixels * stored * bits + 7) / 8; };
  // Stores sample s (or every sample when contiguous) of pixel (x, y) as pixel `at` of a zeroed row,
  // pixels outside the image zero.
  auto gather = [&](std::uint32_t x, std::uint32_t y, std::uint16_t s, std::uint8_t* row, std::size_t at) {
    // Needed for tiles that cross the right or bottom edge; the buffer keeps its zeros there.
    if (x >= layout.width || y >= layout.height) return;
    const std::uint8_t* pixel = samples.data() + (std::size_t{y} * layout.width + x) * pixel_bytes;
    for (std::uint16_t k = 0; k < stored; ++k) {
      const std::uint8_t* from = pixel + (planar ? s : k) * sample;
      const std::size_t index = at * stored + k;
      if (bits >= 8) {
        std::memcpy(row + index * sample, from, sample);
      } else {
        const std::size_t bit = index * bits;
        // The first sample takes the high bits. At 2 bits, samples 1, 2, 3 shift by 6, 4 and 2 and
        // give 0b01101100. The depth must divide 8, so that no sample crosses a byte.
        row[bit / 8] |= static_cast<std::uint8_t>((*from & ((1 << bits) - 1)) << (8 - bits - bit % 8));
      }
    }
  };
  if (layout.tile) {
    set(TIFFTAG_TILEWIDTH, layout.tile);
    set(TIFFTAG_TILELENGTH, layout.tile);
    const std::size_t tile_row = row_bytes(layout.tile);
    std::vector<std::uint8_t> tile(tile_row * layout.tile);
    for (std::uint16_t s = 0; s < planes; ++s)
      for (std::uint32_t ty = 0; ty < layout.height; ty += layout.tile)
        for (std::uint32_t tx = 0; tx < layout.width; tx += layout.tile) {
          // The buffer is reused, and gather ORs low depths in and skips pixels outside the image,
          // so leftovers of the previous tile would show.
          std::fill(tile.begin(), tile.end(), 0);
          for (std::uint32_t y = 0; y < layout.tile; ++y)
            for (std::uint32_t x = 0; x < layout.tile; ++x)
              gather(tx + x, ty + y, s, tile.data() + y * tile_row, x);
          written &= TIFFWriteTile(tif, tile.data(), tx, ty, 0, s) >= 0;
        }
  } else {
    if (layout.rows_per_strip) set(TIFFTAG_ROWSPERSTRIP, *layout.rows_per_strip);
    std::vector<std::uint8_t> row(row_bytes(layout.width));
    // Each plane is written whole before the next one starts; contiguous files have the single
    // plane 0.
    for (std::uint16_t s = 0; s < planes; ++s)
      for (std::uint32_t y = 0; y < layout.height; ++y) {
        std::fill(row.begin(), row.end(), 0);
        for (std::uint32_t x = 0; x < layout.width; ++x) gather(x, y, s, row.data(), x);
        written &= TIFFWriteScanline(tif, row.data(), y, s) >= 0;
      }
  }
  // TIFFClose returns nothing, so flushing first is what lets a failure to write the remaining
  // data or the directory be noticed.
  written &= TIFFFlush(tif) == 1;
  handle.reset();  // before the bytes are taken: closing may still write
  if (!written) throw std::runtime_error("libtiff refuses the layout");
  // A member of a local is not moved on return by itself; without the move the whole file would be
  // copied.
  return std::move(file.bytes);
}

}  // namespace velmora::testing
