#pragma once
// Test fixtures for the optimiser: PNG files written by libpng or assembled chunk by chunk (with
// zlib), and libpng decoding to 16-bit RGBA for pixel comparisons. Independent of the optimiser's
// own reading and writing code.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::png::testing {

using Bytes = std::vector<uint8_t>;

// An image in PNG sample layout: `rows` holds `height` rows packed as PNG stores them (without
// filter bytes), non-interlaced.
struct RawImage {
  uint32_t width = 0;
  uint32_t height = 0;
  int color_type = 0;  // 0, 2, 3, 4, 6
  int depth = 8;
  std::vector<Bytes> rows;
  std::vector<uint8_t> palette_rgb;  // colour type 3: 3 bytes per entry
  std::optional<Bytes> trns;         // tRNS payload as stored
};

struct ExtraChunk {
  std::string name;
  Bytes data;
  bool after_idat = false;
};

// Writes `image` with libpng (interlaced when asked), adding `extra` chunks before or after IDAT.
Bytes encode_with_libpng(const RawImage& image, bool interlaced, const std::vector<ExtraChunk>& extra = {},
                         int compression_level = 6, int filter = -1);

// A generated image of the given type and depth with deterministic contents; `kind` picks a
// pattern: 0 noise, 1 smooth gradient, 2 few colours, 3 grey stored as colour.
RawImage make_pattern(uint32_t width, uint32_t height, int color_type, int depth, int kind, uint32_t seed);

struct Rgba16Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint16_t> pixels;  // 4 per pixel
  bool operator==(const Rgba16Image&) const = default;
};

// Decodes with libpng, every colour type expanded to 16-bit RGBA; the error text on failure.
std::optional<Rgba16Image> decode_rgba16(const Bytes& png, std::string* error = nullptr);

// Chunks of a PNG file in order (IEND included); nothing when the framing is broken.
struct FileChunk {
  std::string name;
  Bytes data;
  bool crc_ok = false;
};
std::optional<std::vector<FileChunk>> list_chunks(const Bytes& png);

// Assembles a PNG from chunks, computing CRCs with zlib.
class ChunkWriter {
 public:
  ChunkWriter();
  ChunkWriter& add(const std::string& name, const Bytes& data);
  ChunkWriter& add_bad_crc(const std::string& name, const Bytes& data);
  ChunkWriter& raw(const Bytes& bytes);
  Bytes bytes() const { return out_; }

 private:
  Bytes out_;
};

Bytes ihdr(uint32_t width, uint32_t height, int depth, int color_type, int interlace = 0);
// zlib stream of `data` (zlib's own compressor).
Bytes zlib_deflate(const Bytes& data, int level = 6);
// zlib's inflation of `stream` into at most `size` bytes.
std::optional<Bytes> zlib_inflate(const Bytes& stream, std::size_t size);
// Filtered scan lines (filter byte 0) of non-interlaced rows.
Bytes unfiltered_stream(const std::vector<Bytes>& rows);
Bytes be32(uint32_t v);
// fcTL payload: sequence, size, offset 0,0, delay 1/`delay_den`, no dispose or blend.
Bytes fctl_payload(uint32_t sequence, uint32_t width, uint32_t height, uint16_t delay_den = 10);
// `data` behind a 4-byte sequence number, as in fdAT.
Bytes sequenced(uint32_t sequence, const Bytes& data);
// acTL payload with `frames` frames, looping forever.
Bytes actl_payload(uint32_t frames);

}  // namespace velmora::png::testing
