// PNG through libpng: header and pixel decoding under limits, our own chunk walk for metadata, and
// the encoder (fast level, adaptive filters; iCCP and eXIf written as chunks of our own).

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include "core/base/status_macros.h"
#include "core/engine/codecs/format_codecs.h"
#include "core/engine/codecs/profile_limits.h"
#include "core/engine/messages.h"
#include "core/png_optimiser/error.h"

namespace velmora::engine::detail {

namespace {

// The most libpng may allocate for a single chunk.
constexpr std::size_t kChunkMallocMax = 8 << 20;
// Bounds the stored size of an eXIf or iTXt chunk and, unless the caller passes another limit, the
// size of inflated text.
constexpr std::size_t kMaxMetadataBytes = 32 << 20;

// Shared by the error and read callbacks of one run_png call, which reads the outcome from it
// after a jump. Its address is handed to libpng, so it must outlive the read struct.
struct PngReadContext {
  ByteSource* source = nullptr;
  std::string error;
  bool reading_header = false;  // png_read_info: every chunk up to the first image data
  bool header_truncated = false;
};

// libpng requires that this never returns, so it jumps to the setjmp in run_png. A text stored
// earlier wins over the new one, which keeps the first cause.
void png_error_fn(png_structp png, png_const_charp message) {
  auto* ctx = static_cast<PngReadContext*>(png_get_error_ptr(png));
  if (ctx->error.empty()) ctx->error = message ? std::string(message) : std::string(kUnknownError);
  png_longjmp(png, 1);
}

void png_warning_fn(png_structp, png_const_charp) {}

// libpng expects exactly `length` bytes and has no return value to report less, so both a failing
// source and a short read leave by a jump.
void png_read_fn(png_structp png, png_bytep data, png_size_t length) {
  auto* ctx = static_cast<PngReadContext*>(png_get_io_ptr(png));
  bool short_read = false;
  bool png_so_far = true;
  {
    // Scoped so that nothing with a destructor is alive when libpng jumps away.
    const bool signature = ctx->source->tell() == 0;
    auto got = ctx->source->read(data, length);
    // The source's own text is kept and reported, not replaced by a general libpng message.
    if (!got) ctx->error = got.error();
    short_read = got && *got != length;
    // A file shorter than the signature is a cut PNG only when what there is matches it.
    if (short_read && signature) png_so_far = png_sig_cmp(data, 0, *got) == 0;
  }
  if (!ctx->error.empty()) png_longjmp(png, 1);
  if (short_read) {
    // Four bytes that match the start of the signature count as a cut PNG, while four bytes of
    // text do not. An empty file does not either, since png_sig_cmp reports a mismatch when it has
    // nothing to compare.
    ctx->header_truncated = ctx->reading_header && png_so_far;
    png_error(png, kUnexpectedEndOfFile.data());
  }
}

// Frees the libpng structs on every return from run_png, including the one after a jump. It is
// declared before the setjmp so that it is still alive then.
struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Names the layout that the pixels have after the transformations in run_png, not the one stored
// in the file: grey of 2 bits becomes L8, or La8 with tRNS, and a palette becomes RGB. A change
// here needs the matching change there.
PixelLayout png_layout(int color_type, int bit_depth, bool has_trns) {
  const bool wide = bit_depth == 16;
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
      return has_trns ? (wide ? PixelLayout::La16 : PixelLayout::La8)
                      : (wide ? PixelLayout::L16 : PixelLayout::L8);
    case PNG_COLOR_TYPE_GRAY_ALPHA: return wide ? PixelLayout::La16 : PixelLayout::La8;
    case PNG_COLOR_TYPE_PALETTE: return has_trns ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
    case PNG_COLOR_TYPE_RGB:
      return has_trns ? (wide ? PixelLayout::Rgba16 : PixelLayout::Rgba8)
                      : (wide ? PixelLayout::Rgb16 : PixelLayout::Rgb8);
    default: return wide ? PixelLayout::Rgba16 : PixelLayout::Rgba8;
  }
}

// Reads the header through libpng; with `out` also decodes the pixels into it.
std::expected<ImageHeader, std::string> run_png(ByteSource& source, const DecodeLimits& limits,
                                                DecodedImage* out) {
  PngReadContext ctx;
  ctx.source = &source;
  PngReader reader;
  ImageHeader header;
  reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, png_error_fn, png_warning_fn);
  if (!reader.png) return std::unexpected(decoding_error(ImageFormat::Png, kOutOfMemory));
  reader.info = png_create_info_struct(reader.png);
  if (!reader.info) return std::unexpected(decoding_error(ImageFormat::Png, kOutOfMemory));
  // Every libpng error after this point returns here with a nonzero result, and the text is then
  // taken from ctx.
  if (setjmp(png_jmpbuf(reader.png))) {
    // The same text as the PNG optimiser's for a file that ends before its image data.
    if (ctx.header_truncated)
      return std::unexpected(png::OptimizeError::of(png::OptimizeError::Kind::TruncatedData).display_text());
    // These two texts are passed on as they are; all others get the PNG decoding prefix.
    if (ctx.error == kImageSizeExceedsLimit || ctx.error == kMemoryLimitExceeded)
      return std::unexpected(ctx.error);
    return std::unexpected(decoding_error(ImageFormat::Png, ctx.error));
  }
  png_set_read_fn(reader.png, &ctx, png_read_fn);
  // Our own checks come first; libpng's own bounds only guard against the absurd.
  png_set_user_limits(reader.png, 0x7fffffff, 0x7fffffff);
  png_set_chunk_malloc_max(reader.png, kChunkMallocMax);
  png_set_chunk_cache_max(reader.png, 1000);
  // Pixels need only IHDR, PLTE, tRNS and IDAT: every other chunk is skipped unread.
  png_set_keep_unknown_chunks(reader.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  // Set only around png_read_info, so a file that ends later, within its pixels, gets the ordinary
  // end-of-file error instead of the truncated-header text.
  ctx.reading_header = true;
  png_read_info(reader.png, reader.info);
  ctx.reading_header = false;
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0, interlace = 0;
  png_get_IHDR(reader.png, reader.info, &width, &height, &bit_depth, &color_type, &interlace, nullptr,
               nullptr);
  const bool has_trns = png_get_valid(reader.png, reader.info, PNG_INFO_tRNS) != 0;
  header = ImageHeader{width, height, png_layout(color_type, bit_depth, has_trns)};
  // Must come before make_image, so that dimensions claimed by a header cannot cause an allocation
  // beyond the limits.
  VELMORA_RETURN_IF_ERROR(check_limits(header, limits));
  if (!out) return header;

  // These requests must precede png_read_update_info, which works out the new row size from them.
  // Together they have to yield the layout that png_layout announced.
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(reader.png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(reader.png);
  if (has_trns) png_set_tRNS_to_alpha(reader.png);
  // PNG stores 16-bit samples with the high byte first; the swap gives the little-endian order
  // used in memory.
  if (bit_depth == 16) png_set_swap(reader.png);
  // Gives 7 for an interlaced image and 1 otherwise.
  const int passes = png_set_interlace_handling(reader.png);
  png_read_update_info(reader.png, reader.info);
  *out = make_image(width, height, header.layout);
  // png_read_row writes as many bytes as libpng computed, so a mismatch with the image's rows
  // would run over into the next row or past the buffer.
  if (png_get_rowbytes(reader.png, reader.info) != out->row_bytes()) {
    png_error(reader.png, kUnexpectedRowSize.data());
  }
  // Row by row, every pass over every row as png_read_image does, without a table of row pointers:
  // for a tall, narrow image that table would be several times the pixels.
  for (int pass = 0; pass < passes; ++pass) {
    // Later passes fill in pixels of rows that earlier ones have begun, so each pass must be given
    // the same row addresses.
    for (png_uint_32 y = 0; y < height; ++y)
      png_read_row(reader.png, out->pixels.data() + std::size_t{y} * out->row_bytes(), nullptr);
  }
  return header;
}

// Each byte is widened before the shift, because a first byte of 0x80 or more shifted by 24 would
// not fit a signed int. The bytes 00 00 00 0D give 13.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Inflates a zlib stream, refusing output above `most` bytes with `refusal`.
std::expected<std::vector<std::uint8_t>, std::string> inflate_bounded(
    std::span<const std::uint8_t> in, std::size_t most = kMaxMetadataBytes,
    std::string_view refusal = kMetadataInflatesTooFar) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::unexpected(std::string(kZlibInitFailed));
  std::vector<std::uint8_t> out;
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (out.size() > most) {
      inflateEnd(&zs);
      return std::unexpected(std::string(refusal));
    }
    const std::size_t old = out.size();
    // Output grows by at most 64 KiB a round and never beyond most + 1 bytes, however far the
    // stream would expand. With a limit of 100000 the second round gets 34465 bytes of room.
    const std::size_t room = std::min(most + 1, old + 65536) - old;
    out.resize(old + room);
    // Set anew each round because the resize may have moved the vector.
    zs.next_out = out.data() + old;
    zs.avail_out = static_cast<uInt>(room);
    rc = inflate(&zs, Z_NO_FLUSH);
    // What zlib left unwritten goes; erase, unlike resize, cannot grow the vector.
    out.erase(out.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(zs.avail_out, room)), out.end());
    // No progress with no input left means that the stream is cut short. With input remaining, the
    // loop goes on and offers new room.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    if (rc == Z_BUF_ERROR) rc = Z_OK;
  }
  inflateEnd(&zs);
  // Cut, empty and damaged streams all end here; only a stream whose end was reached counts as
  // complete.
  if (rc != Z_STREAM_END) return std::unexpected(std::string(kCorruptCompressedMetadata));
  return out;
}

}  // namespace

std::expected<ImageHeader, std::string> png_read_header(ByteSource& source, const DecodeLimits& limits) {
  return run_png(source, limits, nullptr);
}

std::expected<DecodedImage, std::string> png_decode(ByteSource& source, const DecodeLimits& limits) {
  DecodedImage image;
  // Runs the same path as the header read, so the limits are checked in the same way before the
  // pixels are allocated.
  VELMORA_RETURN_IF_ERROR(run_png(source, limits, &image));
  return image;
}

// Walks the chunks up to IEND without libpng, reading the data only of those it may need. Damage
// in one of these fails the whole call instead of leaving that item out.
std::expected<ImageMetadata, std::string> png_read_metadata(ByteSource& source) {
  ImageMetadata meta;
  std::uint8_t signature[8];
  if (auto r = source.read_exact(signature, 8); !r)
    return std::unexpected(decoding_error(ImageFormat::Png, r.error()));
  auto fail = [](std::string_view message) {
    return std::unexpected(decoding_error(ImageFormat::Png, message));
  };
  while (true) {
    std::uint8_t head[8];
    if (auto r = source.read_exact(head, 8); !r) return fail(r.error());
    const std::uint32_t length = be32(head);
    // PNG limits chunk lengths to 2^31 - 1.
    if (length > 0x7fffffffu) return fail(kInvalidChunkLength);
    const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
    if (type == "IEND") break;
    // The end of the data plus the four CRC bytes, in 64 bits so that the sum cannot wrap. For
    // IHDR the head ends at 16, and 16 + 13 + 4 = 33.
    const std::uint64_t next = source.tell() + length + 4;
    // Comes before the buffer is allocated, so a length that the file cannot back up costs no
    // memory.
    if (next > source.size()) return fail(kUnexpectedEndOfFile);
    // The first chunk of a kind wins and repeats are skipped. Texts under other keywords leave
    // meta.xmp empty, so the search goes on to the next iTXt.
    const bool wanted = (type == "iCCP" && !meta.icc_profile) || (type == "eXIf" && !meta.exif) ||
                        (type == "iTXt" && !meta.xmp);
    if (wanted) {
      // A profile past its limit fails as it does in every container; zlib's output is never much
      // smaller than its input.
      if (type == "iCCP" && length > kMaxProfileBytes + 65536)
        return std::unexpected(std::string(kIccProfileLargerThanLimit));
      if (type != "iCCP" && length > kMaxMetadataBytes) return fail(kMetadataChunkTooLarge);
      std::vector<std::uint8_t> data(length);
      if (auto r = source.read_exact(data.data(), length); !r) return fail(r.error());
      if (type == "eXIf") {
        meta.exif = std::move(data);
      } else if (type == "iCCP") {
        // The chunk holds a profile name, a NUL, one byte for the compression method and the zlib
        // stream. For the name that png_encode writes, the stream starts at byte 13.
        const auto nul = std::find(data.begin(), data.end(), 0);
        if (nul == data.end() || nul + 2 > data.end()) return fail(kCorruptIccpChunk);
        auto profile = inflate_bounded(std::span<const std::uint8_t>(&*(nul + 2), data.end() - (nul + 2)),
                                       kMaxProfileBytes, kIccProfileLargerThanLimit);
        // The limit text leaves without the PNG prefix, so callers can recognise it with
        // is_profile_limit_error.
        if (!profile && is_profile_limit_error(profile.error())) return std::unexpected(profile.error());
        if (!profile) return fail(profile.error());
        meta.icc_profile = std::move(*profile);
      } else {
        // The terminating NUL is part of the comparison, so a longer keyword with the same
        // beginning does not match.
        static constexpr std::string_view kXmpKeyword("XML:com.adobe.xmp\0", 18);
        if (data.size() >= kXmpKeyword.size() + 2 &&
            std::memcmp(data.data(), kXmpKeyword.data(), kXmpKeyword.size()) == 0) {
          const bool compressed = data[kXmpKeyword.size()] != 0;
          // Skips the compression flag and method, so p starts at the language tag, byte 20.
          auto p = data.begin() + static_cast<std::ptrdiff_t>(kXmpKeyword.size() + 2);
          for (int skip = 0; skip < 2; ++skip) {  // language tag, translated keyword
            p = std::find(p, data.end(), 0);
            if (p == data.end()) return fail(kCorruptItxtChunk);
            ++p;
          }
          // The text has no terminator and runs to the end of the chunk.
          std::vector<std::uint8_t> text(p, data.end());
          if (compressed) {
            auto inflated = inflate_bounded(text);
            if (!inflated) return fail(inflated.error());
            text = std::move(*inflated);
          }
          meta.xmp = std::move(text);
        }
      }
    }
    // Leads to the next chunk head from wherever this round stopped: past unread data, or past
    // just the CRC.
    if (auto s = source.seek(next); !s) return fail(s.error());
  }
  return meta;
}

namespace {

struct PngWriteContext {
  ByteSink* sink = nullptr;
  int color_type = 0;  // in memory, not in registers that longjmp may clobber
  int bit_depth = 8;
  std::string error;
};

// As on the reading side, the first text is kept and control jumps, here to the setjmp in
// png_encode.
void png_write_error_fn(png_structp png, png_const_charp message) {
  auto* ctx = static_cast<PngWriteContext*>(png_get_error_ptr(png));
  if (ctx->error.empty()) ctx->error = message ? std::string(message) : std::string(kUnknownError);
  png_longjmp(png, 1);
}

void png_write_fn(png_structp png, png_bytep data, png_size_t length) {
  static_cast<PngWriteContext*>(png_get_io_ptr(png))->sink->write(data, length);
}

// Must exist although it does nothing: given a null flush function, libpng uses its own, which
// takes the io pointer for a FILE.
void png_flush_fn(png_structp) {}

struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriter() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

}  // namespace

std::expected<void, std::string> png_encode(const DecodedImage& image, const OptionalBytes& icc,
                                            const OptionalBytes& exif, ByteSink& sink) {
  // Indexed by channel count minus one, so two channels give grey with alpha.
  static constexpr int kColorTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                        PNG_COLOR_TYPE_RGB_ALPHA};
  // PNG has no floating-point samples, so these layouts are refused before anything reaches the
  // sink.
  if (sample_type(image.layout) == SampleType::F32) {
    return std::unexpected(unsupported_color_type(format_name(ImageFormat::Png), layout_name(image.layout)));
  }
  std::vector<std::uint8_t> icc_chunk;
  if (icc) {
    // The 11-character name, its NUL and method 0, the only one PNG defines: 13 bytes in front of
    // the compressed profile.
    icc_chunk.assign({'I', 'C', 'C', ' ', 'P', 'r', 'o', 'f', 'i', 'l', 'e', 0, 0});
    // Goes in as the room available, the worst case for this input, and comes back from compress2
    // as the length written. The second resize trims the chunk to that.
    uLongf bound = compressBound(static_cast<uLong>(icc->size()));
    const std::size_t prefix = icc_chunk.size();
    icc_chunk.resize(prefix + bound);
    if (compress2(icc_chunk.data() + prefix, &bound, icc->data(), static_cast<uLong>(icc->size()), 9) !=
        Z_OK) {
      return std::unexpected(std::string(kPngIccNotCompressed));
    }
    icc_chunk.resize(prefix + bound);
  }

  PngWriteContext ctx;
  ctx.sink = &sink;
  ctx.color_type = kColorTypes[channel_count(image.layout) - 1];
  ctx.bit_depth = sample_type(image.layout) == SampleType::U16 ? 16 : 8;
  PngWriter writer;
  std::vector<png_const_bytep> rows;
  writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ctx, png_write_error_fn, png_warning_fn);
  if (!writer.png) return std::unexpected(encoder_error(format_name(ImageFormat::Png), kOutOfMemory));
  writer.info = png_create_info_struct(writer.png);
  if (!writer.info) return std::unexpected(encoder_error(format_name(ImageFormat::Png), kOutOfMemory));
  if (setjmp(png_jmpbuf(writer.png)))
    return std::unexpected(encoder_error(format_name(ImageFormat::Png), ctx.error));
  png_set_write_fn(writer.png, &ctx, png_write_fn, png_flush_fn);
  png_set_compression_level(writer.png, 1);
  png_set_filter(writer.png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(writer.png, writer.info, image.width, image.height, ctx.bit_depth, ctx.color_type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  // Writes the signature and IHDR. Both metadata chunks have to follow here, since iCCP must stand
  // before the image data; png_write_chunk adds their lengths and CRCs.
  png_write_info(writer.png, writer.info);
  if (icc)
    png_write_chunk(writer.png, reinterpret_cast<png_const_bytep>("iCCP"), icc_chunk.data(),
                    icc_chunk.size());
  if (exif)
    png_write_chunk(writer.png, reinterpret_cast<png_const_bytep>("eXIf"), exif->data(), exif->size());
  // Samples go from little-endian memory to PNG's high-byte-first order. The request must be in
  // place before the first row is written.
  if (ctx.bit_depth == 16) png_set_swap(writer.png);
  // The pointers refer straight into the image's pixels, so no row is copied here.
  rows.resize(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = image.pixels.data() + y * image.row_bytes();
  png_write_image(writer.png, const_cast<png_bytepp>(rows.data()));
  png_write_end(writer.png, nullptr);
  return {};
}

}  // namespace velmora::engine::detail
