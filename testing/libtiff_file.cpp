#include "testing/libtiff_file.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace velmora::testing {
namespace {

// The file libtiff writes, held in memory: it seeks back to fill in offsets, past the end to append.
struct MemoryFile {
  std::vector<std::uint8_t> bytes;
  std::uint64_t at = 0;
};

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
  if (f->bytes.size() < f->at + size) f->bytes.resize(f->at + size);
  std::memcpy(f->bytes.data() + f->at, data, static_cast<std::size_t>(size));
  f->at += size;
  return size;
}

toff_t seek_memory(thandle_t handle, toff_t offset, int whence) {
  auto* f = static_cast<MemoryFile*>(handle);
  f->at = whence == SEEK_SET ? offset : whence == SEEK_CUR ? f->at + offset : f->bytes.size() + offset;
  return f->at;
}

int close_memory(thandle_t) {
  return 0;
}
toff_t size_of_memory(thandle_t handle) {
  return static_cast<MemoryFile*>(handle)->bytes.size();
}
int map_nothing(thandle_t, void**, toff_t*) {
  return 0;
}
void unmap_nothing(thandle_t, void*, toff_t) {}

}  // namespace

std::vector<std::uint8_t> libtiff_file(const LibtiffLayout& layout, std::span<const std::uint8_t> samples) {
  const std::size_t sample = layout.bits / 8;
  const std::size_t pixel_bytes = sample * layout.samples_per_pixel;
  if (samples.size() < pixel_bytes * layout.width * layout.height) {
    throw std::runtime_error("fewer bytes than the TIFF's samples");
  }
  MemoryFile file;
  TIFF* tif = TIFFClientOpen("memory.tif", "w", &file, read_memory, write_memory, seek_memory, close_memory,
                             size_of_memory, map_nothing, unmap_nothing);
  if (!tif) throw std::runtime_error("libtiff cannot start a file");
  // A tag libtiff refuses would leave a file of another layout than asked.
  bool written = true;
  auto set = [&](ttag_t tag, auto... values) { written &= TIFFSetField(tif, tag, values...) == 1; };
  set(TIFFTAG_IMAGEWIDTH, layout.width);
  set(TIFFTAG_IMAGELENGTH, layout.height);
  set(TIFFTAG_SAMPLESPERPIXEL, layout.samples_per_pixel);
  set(TIFFTAG_BITSPERSAMPLE, layout.bits);
  if (layout.sample_format) set(TIFFTAG_SAMPLEFORMAT, *layout.sample_format);
  set(TIFFTAG_PHOTOMETRIC, layout.photometric);
  if (layout.planar) set(TIFFTAG_PLANARCONFIG, *layout.planar);
  set(TIFFTAG_COMPRESSION, layout.compression);
  if (!layout.extra_samples.empty()) {
    set(TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(layout.extra_samples.size()),
        layout.extra_samples.data());
  }
  if (layout.resolution_unit) set(TIFFTAG_RESOLUTIONUNIT, *layout.resolution_unit);
  if (layout.x_resolution) set(TIFFTAG_XRESOLUTION, *layout.x_resolution);
  if (layout.y_resolution) set(TIFFTAG_YRESOLUTION, *layout.y_resolution);
  if (!layout.xmp.empty()) {
    set(TIFFTAG_XMLPACKET, static_cast<std::uint32_t>(layout.xmp.size()), layout.xmp.data());
  }
  const bool planar = layout.planar == PLANARCONFIG_SEPARATE;
  const std::uint16_t planes = planar ? layout.samples_per_pixel : 1;
  const std::size_t stored = planar ? sample : pixel_bytes;  // bytes of one pixel in one plane
  // Sample s (or every sample when contiguous) of pixel (x, y), pixels outside the image zero.
  auto gather = [&](std::uint32_t x, std::uint32_t y, std::uint16_t s, std::uint8_t* out) {
    if (x >= layout.width || y >= layout.height) return std::memset(out, 0, stored), void();
    const std::uint8_t* pixel = samples.data() + (std::size_t{y} * layout.width + x) * pixel_bytes;
    std::memcpy(out, planar ? pixel + s * sample : pixel, stored);
  };
  if (layout.tile) {
    set(TIFFTAG_TILEWIDTH, layout.tile);
    set(TIFFTAG_TILELENGTH, layout.tile);
    std::vector<std::uint8_t> tile(std::size_t{layout.tile} * layout.tile * stored);
    for (std::uint16_t s = 0; s < planes; ++s)
      for (std::uint32_t ty = 0; ty < layout.height; ty += layout.tile)
        for (std::uint32_t tx = 0; tx < layout.width; tx += layout.tile) {
          for (std::uint32_t y = 0; y < layout.tile; ++y)
            for (std::uint32_t x = 0; x < layout.tile; ++x)
              gather(tx + x, ty + y, s, tile.data() + (std::size_t{y} * layout.tile + x) * stored);
          written &= TIFFWriteTile(tif, tile.data(), tx, ty, 0, s) >= 0;
        }
  } else {
    if (layout.rows_per_strip) set(TIFFTAG_ROWSPERSTRIP, *layout.rows_per_strip);
    std::vector<std::uint8_t> row(layout.width * stored);
    for (std::uint16_t s = 0; s < planes; ++s)
      for (std::uint32_t y = 0; y < layout.height; ++y) {
        for (std::uint32_t x = 0; x < layout.width; ++x) gather(x, y, s, row.data() + x * stored);
        written &= TIFFWriteScanline(tif, row.data(), y, s) >= 0;
      }
  }
  written &= TIFFFlush(tif) == 1;
  TIFFClose(tif);
  if (!written) throw std::runtime_error("libtiff refuses the layout");
  return std::move(file.bytes);
}

}  // namespace velmora::testing
