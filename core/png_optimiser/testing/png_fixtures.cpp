/*
 * Makes PNG data for tests and reads it back independently of the optimiser. make_pattern yields
 * raw rows, which go either through encode_with_libpng or through unfiltered_stream, zlib_deflate
 * and ChunkWriter when a test needs exact control of the chunks. In the other direction
 * decode_rgba16 brings a file to one common pixel format for comparison, and list_chunks exposes
 * its framing and CRCs.
 */
#include "core/png_optimiser/testing/png_fixtures.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "testing/libpng_file.h"

namespace velmora::png::testing {
namespace {

// A read cursor over borrowed bytes, which must outlive the libpng read.
struct ReadState {
  const Bytes* in;
  std::size_t pos;
};

void read_fn(png_structp p, png_bytep data, png_size_t n) {
  auto* s = static_cast<ReadState*>(png_get_io_ptr(p));
  // png_error does not return, because it ends in the long jump of error_fn, so the copy below
  // runs only when all n bytes are there.
  if (s->pos + n > s->in->size()) png_error(p, "read past end");
  std::memcpy(data, s->in->data() + s->pos, n);
  s->pos += n;
}

// libpng requires that an error handler never returns. The message is copied before the jump so
// that decode_rgba16 can hand it on.
void error_fn(png_structp p, png_const_charp message) {
  auto* text = static_cast<std::string*>(png_get_error_ptr(p));
  if (text) *text = message;
  png_longjmp(p, 1);
}
void warning_fn(png_structp, png_const_charp) {}

// A xorshift generator: equal seeds give equal sequences on every platform. A state of zero would
// stay zero.
uint32_t next_random(uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

// index counts samples, not pixels. Depths below 8 are packed from the high bit down and combined
// with OR, so the row must start zeroed and value must fit the depth. At depth 2, sample 5 begins
// at bit 10, so a value of 3 is shifted by 4 and sets 0x30 in byte 1.
void put_sample(Bytes& row, uint32_t index, int depth, unsigned value) {
  if (depth == 16) {
    row[2 * index] = static_cast<uint8_t>(value >> 8);
    row[2 * index + 1] = static_cast<uint8_t>(value);
  } else if (depth == 8) {
    row[index] = static_cast<uint8_t>(value);
  } else {
    const uint32_t bit = index * depth;
    row[bit / 8] = static_cast<uint8_t>(row[bit / 8] | (value << (8 - depth - bit % 8)));
  }
}

int channels_of(int color_type) {
  switch (color_type) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
  }
}

}  // namespace

Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// The 26 bytes are sequence, width, height, two zero offsets, a delay of 1/delay_den seconds, and
// zero for the dispose and blend operations.
Bytes fctl_payload(uint32_t sequence, uint32_t width, uint32_t height, uint16_t delay_den) {
  Bytes b = be32(sequence);
  for (uint32_t v : {width, height, 0u, 0u}) {
    const Bytes x = be32(v);
    b.insert(b.end(), x.begin(), x.end());
  }
  b.insert(b.end(), {0, 1, static_cast<uint8_t>(delay_den >> 8), static_cast<uint8_t>(delay_den), 0, 0});
  return b;
}

Bytes sequenced(uint32_t sequence, const Bytes& data) {
  Bytes b = be32(sequence);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// A play count of zero makes the animation loop forever.
Bytes actl_payload(uint32_t frames) {
  Bytes b = be32(frames);
  const Bytes plays = be32(0);
  b.insert(b.end(), plays.begin(), plays.end());
  return b;
}

// Kind 0 is noise, kind 1 a gradient, kind 2 a repeating pattern of at most three values per
// channel, and kind 3 noise with equal colour channels. The result depends on the arguments alone.
RawImage make_pattern(uint32_t width, uint32_t height, int color_type, int depth, int kind, uint32_t seed) {
  RawImage image;
  image.width = width;
  image.height = height;
  image.color_type = color_type;
  image.depth = depth;
  const int ch = channels_of(color_type);
  const unsigned max = (1u << depth) - 1;
  uint32_t state = seed * 2654435761u + 12345;
  if (color_type == 3) {
    // Kind 2 limits the palette to five colours, or fewer when the depth cannot index that many.
    const unsigned entries = std::min<unsigned>(1u << depth, kind == 2 ? 5u : 256u);
    for (unsigned i = 0; i < entries; ++i) {
      image.palette_rgb.push_back(static_cast<uint8_t>(next_random(state)));
      image.palette_rgb.push_back(static_cast<uint8_t>(i * 37));
      image.palette_rgb.push_back(static_cast<uint8_t>(255 - i));
    }
  }
  // Rows are padded to whole bytes: five 2-bit pixels are 10 bits and take 2 bytes.
  const std::size_t row_bytes = (static_cast<std::size_t>(width) * ch * depth + 7) / 8;
  for (uint32_t y = 0; y < height; ++y) {
    Bytes row(row_bytes, 0);
    for (uint32_t x = 0; x < width; ++x) {
      unsigned grey = 0;
      for (int c = 0; c < ch; ++c) {
        unsigned v = 0;
        switch (kind) {
          case 0: v = next_random(state) & max; break;
          case 1:
            // The 64-bit product leaves room for a 16-bit max. The divisor is larger than the
            // biggest possible sum, so the result stays below max.
            v = static_cast<unsigned>((uint64_t{x} * 7 + y * 3 + c * 11) * max /
                                      (width * 7 + height * 3 + 40));
            break;
          // At depth 8 the values are 0, 127 and 254. At depth 1 max / 2 is 0, so the samples are
          // all zero.
          case 2: v = ((x / 3 + y / 2 + c) % 3) * (max / 2); break;
          case 3:
            // Drawn once per pixel and reused by the later channels, which makes red, green and
            // blue equal. Rounding down to a multiple of 4 turns 203 into 200.
            if (c == 0) grey = next_random(state) % (max + 1) / 4 * 4;
            v = grey;
            break;
        }
        if (color_type == 3) {
          const unsigned entries = static_cast<unsigned>(image.palette_rgb.size() / 3);
          // Keeps the index within the palette, which may be shorter than the depth allows.
          v %= entries;
        }
        // Alpha: a mix of opaque, clear and partial so that every alpha rule is exercised.
        if ((color_type == 4 || color_type == 6) && c == ch - 1) {
          // Row 0 repeats clear, opaque, pattern, pattern, and each further row shifts this by two
          // pixels. Kind 2 uses full opacity in place of the pattern value.
          const unsigned pick = (x + 2 * y) % 4;
          v = pick == 0 ? 0 : pick == 1 ? max : (kind == 2 ? max : v);
        }
        put_sample(row, x * ch + c, depth, v);
      }
    }
    image.rows.push_back(std::move(row));
  }
  return image;
}

// Returns empty bytes when the encoder throws a runtime_error, so a refused image shows up as an
// empty file and not as an exception.
Bytes encode_with_libpng(const RawImage& image, bool interlaced, const std::vector<ExtraChunk>& extra,
                         int compression_level, int filter) {
  velmora::testing::LibpngLayout layout{.width = image.width,
                                        .height = image.height,
                                        .color_type = image.color_type,
                                        .depth = image.depth,
                                        .interlaced = interlaced,
                                        .palette_rgb = image.palette_rgb,
                                        .trns = image.trns,
                                        .compression_level = compression_level};
  // A negative filter keeps the default of the layout.
  if (filter >= 0) layout.filters = filter;
  for (const ExtraChunk& c : extra) layout.chunks.push_back({c.name, c.data, c.after_idat});
  Bytes rows;
  for (const Bytes& row : image.rows) rows.insert(rows.end(), row.begin(), row.end());
  try {
    return velmora::testing::libpng_file(layout, rows);
  } catch (const std::runtime_error&) {
    return {};
  }
}

// Returns nothing on any libpng error, with the message in error when that pointer is given.
std::optional<Rgba16Image> decode_rgba16(const Bytes& png, std::string* error) {
  // Everything that changes after setjmp lives behind a pointer, so a longjmp cannot leave a
  // stale copy of it in a register.
  struct State {
    std::string text;
    Rgba16Image image;
    std::vector<png_bytep> rows;
    std::vector<uint8_t> buffer;
    ReadState input;
  };
  auto state = std::make_unique<State>();
  state->input = {&png, 0};
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state->text, error_fn, warning_fn);
  png_infop info = png_create_info_struct(p);
  // error_fn jumps back here from any later libpng call, and setjmp then returns non-zero. The
  // read struct is released on this path as well as on the normal one.
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_read_struct(&p, &info, nullptr);
    if (error) *error = state->text;
    return std::nullopt;
  }
  png_set_read_fn(p, &state->input, read_fn);
  png_set_user_limits(p, 1u << 16, 1u << 16);
  // A wrong CRC fails the decode for critical and ancillary chunks alike.
  png_set_crc_action(p, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  png_read_info(p, info);
  // The transforms bring every format to four 16-bit channels: palette and low-depth samples are
  // expanded, tRNS becomes alpha, grey becomes RGB, and images without alpha get an opaque one.
  png_set_expand(p);
  png_set_expand_16(p);
  png_set_gray_to_rgb(p);
  png_set_add_alpha(p, 0xFFFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(p);
  // Must come after the transforms, so that the row size below describes the converted pixels: 8
  // bytes each, or 80 for a width of 10.
  png_read_update_info(p, info);
  Rgba16Image& image = state->image;
  image.width = png_get_image_width(p, info);
  image.height = png_get_image_height(p, info);
  const std::size_t row_bytes = png_get_rowbytes(p, info);
  state->buffer.resize(row_bytes * image.height);
  state->rows.resize(image.height);
  // The row pointers aim into buffer, so it must not be resized after this.
  for (uint32_t y = 0; y < image.height; ++y) state->rows[y] = state->buffer.data() + y * row_bytes;
  png_read_image(p, state->rows.data());
  // Reading on to IEND lets damage in chunks behind the image data fail the decode too.
  png_read_end(p, nullptr);
  png_destroy_read_struct(&p, &info, nullptr);
  image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 4);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    // PNG samples are big-endian: bytes 0x12 and 0x34 become 0x1234.
    image.pixels[i] = static_cast<uint16_t>(state->buffer[2 * i] << 8 | state->buffer[2 * i + 1]);
  }
  return std::move(image);
}

// Walks the chunks up to IEND and ignores what follows it. A chunk running past the end, or a
// missing IEND, gives nothing; the 8 signature bytes are skipped without being compared.
std::optional<std::vector<FileChunk>> list_chunks(const Bytes& png) {
  if (png.size() < 8) return std::nullopt;
  std::vector<FileChunk> chunks;
  std::size_t pos = 8;
  while (pos + 12 <= png.size()) {
    const uint32_t length =
        static_cast<uint32_t>(png[pos] << 24 | png[pos + 1] << 16 | png[pos + 2] << 8 | png[pos + 3]);
    // The 12 bytes are length, name and CRC. The sum is done in 64 bits so that a huge length
    // cannot wrap around and pass.
    if (pos + 12 + uint64_t{length} > png.size()) return std::nullopt;
    FileChunk c;
    c.name.assign(reinterpret_cast<const char*>(png.data() + pos + 4), 4);
    c.data.assign(png.begin() + pos + 8, png.begin() + pos + 8 + length);
    const uint32_t stored = static_cast<uint32_t>(png[pos + 8 + length] << 24 | png[pos + 9 + length] << 16 |
                                                  png[pos + 10 + length] << 8 | png[pos + 11 + length]);
    // The CRC covers the name and the data but not the length field.
    c.crc_ok = stored == static_cast<uint32_t>(::crc32(0, png.data() + pos + 4, length + 4));
    chunks.push_back(std::move(c));
    pos += 12 + length;
    if (chunks.back().name == "IEND") return chunks;
  }
  return std::nullopt;
}

ChunkWriter::ChunkWriter() : out_{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A} {}

// The length field counts the data alone, while the CRC is taken over name and data together.
// Returning the writer allows chained calls.
ChunkWriter& ChunkWriter::add(const std::string& name, const Bytes& data) {
  Bytes body(name.begin(), name.end());
  body.insert(body.end(), data.begin(), data.end());
  const Bytes length = be32(static_cast<uint32_t>(data.size()));
  out_.insert(out_.end(), length.begin(), length.end());
  out_.insert(out_.end(), body.begin(), body.end());
  const Bytes crc = be32(static_cast<uint32_t>(::crc32(0, body.data(), static_cast<uInt>(body.size()))));
  out_.insert(out_.end(), crc.begin(), crc.end());
  return *this;
}

ChunkWriter& ChunkWriter::add_bad_crc(const std::string& name, const Bytes& data) {
  add(name, data);
  // Flipping bits in the last CRC byte guarantees a mismatch while the framing stays intact.
  out_.back() ^= 0x5A;
  return *this;
}

// Appends bytes without length or CRC, for content that is not a well-formed chunk.
ChunkWriter& ChunkWriter::raw(const Bytes& bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}

// The two fixed zeros are the compression and filter methods, the only values PNG defines; the
// payload is 13 bytes.
Bytes ihdr(uint32_t width, uint32_t height, int depth, int color_type, int interlace) {
  Bytes b = be32(width);
  const Bytes h = be32(height);
  b.insert(b.end(), h.begin(), h.end());
  b.insert(b.end(), {static_cast<uint8_t>(depth), static_cast<uint8_t>(color_type), 0, 0,
                     static_cast<uint8_t>(interlace)});
  return b;
}

Bytes zlib_deflate(const Bytes& data, int level) {
  // compressBound gives the worst-case size, so the buffer suffices; compress2 then overwrites
  // size with the length actually used.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), level);
  out.resize(size);
  return out;
}

// size is an upper limit on the inflated length. A longer stream fails and gives nothing, and a
// shorter one is trimmed to its real length.
std::optional<Bytes> zlib_inflate(const Bytes& stream, std::size_t size) {
  Bytes out(size);
  uLongf n = size;
  if (::uncompress(out.data(), &n, stream.data(), static_cast<uLong>(stream.size())) != Z_OK)
    return std::nullopt;
  out.resize(n);
  return out;
}

Bytes unfiltered_stream(const std::vector<Bytes>& rows) {
  Bytes out;
  for (const Bytes& r : rows) {
    // Each row starts with its filter type, and 0 means unfiltered, so the row bytes follow
    // unchanged.
    out.push_back(0);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

}  // namespace velmora::png::testing
