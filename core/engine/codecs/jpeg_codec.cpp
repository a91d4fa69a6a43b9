// JPEG decoding through the libjpeg API, under limits (max_memory_to_use, a scan-count limit
// against progressive-scan bombs, an error_exit that never ends the process), and our own marker
// walk for metadata. The encoder is in jpeg/.

#include <cstdio>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <bitset>
#include <climits>
#include <csetjmp>
#include <cstring>
#include <memory>

#include "core/base/status_macros.h"
#include "core/engine/codecs/colour_profile.h"
#include "core/engine/codecs/format_codecs.h"
#include "core/engine/codecs/libjpeg_error.h"
#include "core/engine/codecs/profile_limits.h"
#include "core/engine/messages.h"

namespace velmora::engine::detail {

namespace {

constexpr int kMaxScans = 500;
constexpr std::size_t kInputBufferSize = 65536;

void jpeg_progress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (dinfo->input_scan_number > kMaxScans) {
    reinterpret_cast<JpegError*>(cinfo->err)->scan_limit = true;
    jpeg_error_exit(cinfo);
  }
}

struct JpegSource {
  jpeg_source_mgr mgr;
  ByteSource* source;
  std::string* io_error;
  std::uint8_t buffer[kInputBufferSize];
};

void source_init(j_decompress_ptr) {}

// Reads up to n bytes, the error text into `error`; nothing with a destructor outlives the call,
// so that libjpeg may jump away afterwards.
std::size_t read_into(ByteSource& source, std::uint8_t* dst, std::size_t n, std::string& error) {
  auto read = source.read(dst, n);
  if (read) return *read;
  error = read.error();
  return 0;
}

boolean source_fill(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
  const std::size_t got = read_into(*src->source, src->buffer, kInputBufferSize, *src->io_error);
  if (!src->io_error->empty()) ERREXIT(cinfo, JERR_FILE_READ);
  // A file cut short is an error, not a picture padded with grey.
  if (got == 0) ERREXIT(cinfo, JERR_INPUT_EOF);
  src->mgr.next_input_byte = src->buffer;
  src->mgr.bytes_in_buffer = got;
  return TRUE;
}

void source_skip(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
  if (count <= 0) return;
  auto n = static_cast<std::size_t>(count);
  if (n <= src->mgr.bytes_in_buffer) {
    src->mgr.next_input_byte += n;
    src->mgr.bytes_in_buffer -= n;
    return;
  }
  n -= src->mgr.bytes_in_buffer;
  src->mgr.bytes_in_buffer = 0;
  const std::uint64_t target = src->source->tell() + n;
  if (target > src->source->size()) ERREXIT(cinfo, JERR_INPUT_EOF);
  (void)src->source->seek(target);
}

void source_term(j_decompress_ptr) {}

struct JpegDecompress {
  jpeg_decompress_struct cinfo;
  JpegError err;
  JpegSource src;
  jpeg_progress_mgr progress;
  std::string io_error;
  std::vector<std::uint8_t> cmyk_row;                  // here, not on the stack: longjmp skips destructors
  std::shared_ptr<const ColourTransform> cmyk_to_rgb;  // through the file's CMYK profile
  bool keep_inks = false;                              // CMYK rows as stored
  bool created = false;
  ~JpegDecompress() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// The text of the failure that jumped back to the setjmp.
std::string jpeg_failure(const JpegDecompress& d) {
  if (!d.io_error.empty()) return d.io_error;
  if (d.err.message == kImageSizeExceedsLimit || d.err.message == kMemoryLimitExceeded) return d.err.message;
  return decoding_error(ImageFormat::Jpeg, d.err.message);
}

// The next `count` rows into `dst`, `row_bytes` apart. Called under a setjmp; holds nothing with a
// destructor.
void read_jpeg_rows(JpegDecompress& d, std::uint8_t* dst, std::size_t row_bytes, JDIMENSION count) {
  const bool cmyk = d.cinfo.out_color_space == JCS_CMYK && !d.keep_inks;
  const std::uint32_t width = d.cinfo.output_width;
  std::vector<std::uint8_t>& cmyk_row = d.cmyk_row;
  cmyk_row.resize(cmyk ? static_cast<std::size_t>(width) * 4 : 0);
  const JDIMENSION end = std::min(d.cinfo.output_height, d.cinfo.output_scanline + count);
  const JDIMENSION first = d.cinfo.output_scanline;
  while (d.cinfo.output_scanline < end) {
    std::uint8_t* row = dst + (d.cinfo.output_scanline - first) * row_bytes;
    if (!cmyk) {
      // Straight into the image, as many rows as the library has ready.
      JSAMPROW rows[16];
      const JDIMENSION n = std::min<JDIMENSION>(16, end - d.cinfo.output_scanline);
      for (JDIMENSION i = 0; i < n; ++i) rows[i] = row + i * row_bytes;
      jpeg_read_scanlines(&d.cinfo, rows, n);
      continue;
    }
    JSAMPROW rows[1] = {cmyk_row.data()};
    jpeg_read_scanlines(&d.cinfo, rows, 1);
    if (d.cmyk_to_rgb) {
      d.cmyk_to_rgb->run(cmyk_row.data(), row, width);
    } else {
      // Adobe writes inverted CMYK; others store it plainly.
      const bool inverted = d.cinfo.saw_Adobe_marker;
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint8_t* p = &cmyk_row[x * 4];
        const unsigned k = inverted ? p[3] : 255u - p[3];
        for (int c = 0; c < 3; ++c) {
          const unsigned v = inverted ? p[c] : 255u - p[c];
          row[x * 3 + c] = static_cast<std::uint8_t>((v * k + 127) / 255);
        }
      }
    }
  }
  if (d.cinfo.output_scanline == d.cinfo.output_height) jpeg_finish_decompress(&d.cinfo);
}

enum class JpegStage { Header, Started, Whole };

// The transform of a CMYK file's inks through its profile, once the header has said how they are
// stored, and before the decompression holds its buffers: a large profile's build then adds to
// nothing else. Called under a setjmp: what it makes lives in `d`.
void plan_cmyk_transform(JpegDecompress& d, const std::shared_ptr<CachedProfile>& profile) {
  if (!profile || d.cinfo.out_color_space != JCS_CMYK) return;
  d.cmyk_to_rgb =
      cmyk_to_srgb(profile, d.cinfo.saw_Adobe_marker ? CmykSamples::Inverted8 : CmykSamples::Plain8);
}

// Reads the header; from Started on also starts the decompression, and for Whole decodes the
// pixels into `out`. `d` must outlive the jump.
std::expected<ImageHeader, std::string> run_jpeg(
    JpegDecompress& d, ByteSource& source, const DecodeLimits& limits, JpegStage stage, DecodedImage* out,
    unsigned reduction, const std::shared_ptr<CachedProfile>& cmyk_profile = nullptr) {
  d.cinfo.err = jpeg_std_error(&d.err.mgr);
  d.err.mgr.error_exit = jpeg_error_exit;
  d.err.mgr.emit_message = jpeg_emit_message;
  if (setjmp(d.err.jump)) return std::unexpected(jpeg_failure(d));
  jpeg_create_decompress(&d.cinfo);
  d.created = true;
  d.cinfo.mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(
      limits.max_alloc.value_or(std::uint64_t{1} << 40), static_cast<std::uint64_t>(LONG_MAX)));
  d.src.mgr.init_source = source_init;
  d.src.mgr.fill_input_buffer = source_fill;
  d.src.mgr.skip_input_data = source_skip;
  d.src.mgr.resync_to_restart = jpeg_resync_to_restart;
  d.src.mgr.term_source = source_term;
  d.src.mgr.bytes_in_buffer = 0;
  d.src.mgr.next_input_byte = nullptr;
  d.src.source = &source;
  d.src.io_error = &d.io_error;
  d.cinfo.src = &d.src.mgr;
  d.progress.progress_monitor = jpeg_progress;
  d.cinfo.progress = &d.progress;
  jpeg_read_header(&d.cinfo, TRUE);
  const bool grey = d.cinfo.num_components == 1;
  const bool cmyk = d.cinfo.jpeg_color_space == JCS_CMYK || d.cinfo.jpeg_color_space == JCS_YCCK;
  ImageHeader header{d.cinfo.image_width, d.cinfo.image_height, grey ? PixelLayout::L8 : PixelLayout::Rgb8,
                     !grey && cmyk};
  VELMORA_RETURN_IF_ERROR(check_limits(header, limits));
  if (stage == JpegStage::Header) return header;

  d.cinfo.out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
  d.cinfo.dct_method = JDCT_ISLOW;
  d.cinfo.scale_num = 1;
  d.cinfo.scale_denom = reduction;
  plan_cmyk_transform(d, cmyk_profile);
  jpeg_start_decompress(&d.cinfo);
  if (stage == JpegStage::Started) return header;
  *out = make_image(d.cinfo.output_width, d.cinfo.output_height, header.layout);
  read_jpeg_rows(d, out->pixels.data(), out->row_bytes(), out->height);
  return header;
}

// The next rows of a started decompression, under their own setjmp.
std::expected<void, std::string> next_jpeg_rows(JpegDecompress& d, std::uint8_t* dst, std::size_t row_bytes,
                                                std::uint32_t count) {
  if (setjmp(d.err.jump)) return std::unexpected(jpeg_failure(d));
  read_jpeg_rows(d, dst, row_bytes, count);
  return {};
}

}  // namespace

std::expected<ImageHeader, std::string> jpeg_read_header(ByteSource& source, const DecodeLimits& limits) {
  auto d = std::make_unique<JpegDecompress>();
  return run_jpeg(*d, source, limits, JpegStage::Header, nullptr, 1);
}

std::expected<DecodedImage, std::string> jpeg_decode(ByteSource& source, const DecodeLimits& limits,
                                                     unsigned reduction,
                                                     const std::shared_ptr<CachedProfile>& cmyk_profile) {
  auto d = std::make_unique<JpegDecompress>();
  DecodedImage image;
  VELMORA_RETURN_IF_ERROR(run_jpeg(*d, source, limits, JpegStage::Whole, &image, reduction, cmyk_profile));
  return image;
}

std::expected<JpegRows, std::string> jpeg_decode_rows(ByteSource& source, const DecodeLimits& limits,
                                                      unsigned reduction,
                                                      const std::shared_ptr<CachedProfile>& cmyk_profile,
                                                      bool keep_inks) {
  std::shared_ptr<JpegDecompress> d = std::make_shared<JpegDecompress>();
  d->keep_inks = keep_inks;
  VELMORA_TRY(auto header,
              run_jpeg(*d, source, limits, JpegStage::Started, nullptr, reduction, cmyk_profile));
  header.width = d->cinfo.output_width;
  header.height = d->cinfo.output_height;
  const bool inks = keep_inks && d->cinfo.out_color_space == JCS_CMYK;
  if (inks) header.layout = PixelLayout::Rgba8;
  const std::size_t row_bytes = static_cast<std::size_t>(header.width) * pixel_bytes(header.layout);
  RowSource rows = [d, row_bytes](std::uint8_t* dst, std::uint32_t count) {
    return next_jpeg_rows(*d, dst, row_bytes, count);
  };
  return JpegRows{header, std::move(rows), inks ? d->cmyk_to_rgb : nullptr};
}

std::expected<ImageMetadata, std::string> jpeg_read_metadata(ByteSource& source, ProfileBytes& profile) {
  auto fail = [](std::string_view message) {
    return std::unexpected(decoding_error(ImageFormat::Jpeg, message));
  };
  ImageMetadata meta;
  std::uint8_t soi[2];
  if (auto r = source.read_exact(soi, 2); !r) return fail(r.error());
  // Large profiles come in hundreds of parts; one that another file carries too is compared with
  // its shared copy as they come rather than copied.
  struct IccPart {
    int sequence;
    std::size_t at, size;
  };
  std::vector<IccPart> icc_parts;
  ProfileParts icc;
  std::vector<std::uint8_t> part;
  while (true) {
    std::uint8_t marker[2];
    if (auto r = source.read_exact(marker, 2); !r) return fail(r.error());
    if (marker[0] != 0xFF) return fail(kInvalidMarker);
    // Fill bytes before a marker.
    while (marker[1] == 0xFF) {
      if (auto r = source.read_exact(marker + 1, 1); !r) return fail(r.error());
    }
    const std::uint8_t code = marker[1];
    if (code == 0xD9 || code == 0xDA) break;  // EOI, SOS: no metadata follows
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;
    std::uint8_t len_bytes[2];
    if (auto r = source.read_exact(len_bytes, 2); !r) return fail(r.error());
    const std::size_t length = static_cast<std::size_t>(len_bytes[0] << 8 | len_bytes[1]);
    if (length < 2) return fail(kInvalidMarkerLength);
    const std::size_t body = length - 2;
    const std::uint64_t next = source.tell() + body;
    if (next > source.size()) return fail(kUnexpectedEndOfFile);
    static constexpr std::string_view kIccMagic("ICC_PROFILE\0", 12);
    if (code == 0xE2 && body >= 14) {
      std::uint8_t head[14];
      if (auto r = source.read_exact(head, sizeof head); !r) return fail(r.error());
      if (std::memcmp(head, kIccMagic.data(), kIccMagic.size()) == 0) {
        const std::size_t size = body - 14;
        if (icc.size() + size > kMaxProfileBytes)
          return std::unexpected(std::string(kIccProfileLargerThanLimit));
        // Room for as many parts as the first says there are, within the limit.
        if (icc_parts.empty())
          icc.reserve(std::min<std::size_t>(std::size_t{head[13]} * 65519, kMaxProfileBytes));
        icc_parts.push_back({head[12], icc.size(), size});
        part.resize(size);
        if (auto r = source.read_exact(part.data(), size); !r) return fail(r.error());
        icc.append(part);
      }
    } else if (code == 0xE1 || code == 0xED) {
      std::vector<std::uint8_t> data(body);
      if (auto r = source.read_exact(data.data(), body); !r) return fail(r.error());
      auto starts = [&](std::string_view magic) {
        return data.size() >= magic.size() && std::memcmp(data.data(), magic.data(), magic.size()) == 0;
      };
      using namespace std::string_view_literals;
      if (code == 0xE1 && starts("Exif\0\0"sv) && !meta.exif) {
        meta.exif = std::vector<std::uint8_t>(data.begin() + 6, data.end());
      } else if (code == 0xE1 && starts("http://ns.adobe.com/xap/1.0/\0"sv) && !meta.xmp) {
        meta.xmp = std::vector<std::uint8_t>(data.begin() + 29, data.end());
      } else if (code == 0xED && starts("Photoshop 3.0\0"sv) && !meta.iptc) {
        // Image resource blocks: "8BIM", id, padded Pascal name, size, data (padded to even).
        std::size_t p = 14;
        while (p + 12 <= data.size() && std::memcmp(&data[p], "8BIM", 4) == 0) {
          const unsigned id = data[p + 4] << 8 | data[p + 5];
          std::size_t q = p + 6;
          const std::size_t name_len = data[q];
          q += (name_len + 2) & ~std::size_t{1};
          if (q + 4 > data.size()) break;
          const std::size_t size = std::size_t{data[q]} << 24 | std::size_t{data[q + 1]} << 16 |
                                   std::size_t{data[q + 2]} << 8 | data[q + 3];
          q += 4;
          if (size > data.size() - q) break;
          if (id == 0x0404) {
            meta.iptc = std::vector<std::uint8_t>(data.begin() + q, data.begin() + q + size);
            break;
          }
          p = q + ((size + 1) & ~std::size_t{1});
        }
      }
    }
    if (auto s = source.seek(next); !s) return fail(s.error());
  }
  if (!icc_parts.empty()) {
    // Numbers stop at 255 parts; a longer profile, whose writer repeats them, is taken in the
    // file's order, as is one whose parts come in order.
    std::bitset<256> seen;
    bool numbered = true, ordered = true;
    for (std::size_t i = 0; i < icc_parts.size(); ++i) {
      numbered = numbered && !seen[icc_parts[i].sequence];
      seen[icc_parts[i].sequence] = true;
      ordered = ordered && (i == 0 || icc_parts[i].sequence >= icc_parts[i - 1].sequence);
    }
    if (numbered && !ordered) {
      std::stable_sort(icc_parts.begin(), icc_parts.end(),
                       [](const IccPart& a, const IccPart& b) { return a.sequence < b.sequence; });
      const std::vector<std::uint8_t> read = icc.take();
      std::vector<std::uint8_t> sorted;
      sorted.reserve(read.size());
      for (const IccPart& p : icc_parts)
        sorted.insert(sorted.end(), read.begin() + p.at, read.begin() + p.at + p.size);
      profile = share_profile(std::move(sorted));
    } else {
      profile = icc.finish();
    }
  }
  return meta;
}

}  // namespace velmora::engine::detail
