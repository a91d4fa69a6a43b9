// TIFF through libtiff: a client handle over ByteSource with per-handle error handlers, a maximum
// single allocation and a bound on the directory's tag data; the layouts read as the file holds them
// (grey of 1 to 16 bits and float, RGB, palette, CMYK and YCbCr JPEG to RGB, alpha only where the
// file has it; contiguous or planar; associated alpha undone), the RGBA interface for the rest, and
// the encoder (Deflate with a predictor).

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "core/base/status_macros.h"
#include "core/engine/codecs/colour_profile.h"
#include "core/engine/codecs/format_codecs.h"
#include "core/engine/codecs/profile_limits.h"
#include "core/engine/codecs/tiff_directory.h"
#include "core/engine/messages.h"
#include "core/engine/ops/convert.h"

namespace velmora::engine::detail {

namespace {

// The encoder's Deflate level, the uncompressed size of its strips, the image height in strips up
// to which it writes a whole image twice to choose the predictor, above that the share of each
// strip's height that is written both ways to judge it (one piece of 1/kSampleShare in every strip),
// and how much smaller one way's pieces must be (in percent) for the pieces alone to decide.
constexpr int kDeflateLevel = 6;
constexpr std::size_t kStripBytes = 256 << 10;
constexpr std::uint32_t kTrialStrips = 4;
constexpr std::uint32_t kSampleShare = 8;
constexpr std::uint64_t kClearMarginPercent = 20;
// A file written a strip at a time as its rows come is judged on its first strips, written both
// ways: kTrialStrips, or 1/kLeadShare of the strips where that is more. When one way is smaller
// there by kClearMarginPercent, the rest goes only that way; else both ways to the end.
constexpr std::uint32_t kLeadShare = 16;

// Where libtiff reads and writes: the source, or the encoder's output in memory or in a file (from
// its start).
struct TiffClient {
  ByteSource* source = nullptr;
  std::vector<std::uint8_t>* memory = nullptr;  // encoder output
  int fd = -1;                                  // encoder output, when not in memory
  std::uint64_t position = 0;
  std::uint64_t end = 0;  // of what was written to the file
  std::string error;
};

int tiff_error_handler(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* client = static_cast<TiffClient*>(user);
  if (client->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    client->error = module && *module ? std::string(module) + ": " + text : std::string(text);
  }
  return 1;
}

int tiff_warning_handler(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t size) {
  auto* client = static_cast<TiffClient*>(h);
  if (client->fd >= 0) {
    const ssize_t got =
        ::pread(client->fd, buf, static_cast<std::size_t>(size), static_cast<off_t>(client->position));
    if (got < 0) return -1;
    client->position += static_cast<std::uint64_t>(got);
    return got;
  }
  if (client->memory) {
    const auto& mem = *client->memory;
    if (client->position >= mem.size()) return 0;
    const std::size_t take =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(size), mem.size() - client->position);
    std::memcpy(buf, mem.data() + client->position, take);
    client->position += take;
    return static_cast<tmsize_t>(take);
  }
  if (auto s = client->source->seek(client->position); !s) return -1;
  auto got = client->source->read(buf, static_cast<std::size_t>(size));
  if (!got) {
    if (client->error.empty()) client->error = got.error();
    return -1;
  }
  client->position += *got;
  return static_cast<tmsize_t>(*got);
}

tmsize_t tiff_write(thandle_t h, void* buf, tmsize_t size) {
  auto* client = static_cast<TiffClient*>(h);
  if (client->fd >= 0) {
    const auto* p = static_cast<const std::uint8_t*>(buf);
    for (tmsize_t done = 0; done < size;) {
      const ssize_t n = ::pwrite(client->fd, p + done, static_cast<std::size_t>(size - done),
                                 static_cast<off_t>(client->position));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (client->error.empty()) client->error = std::strerror(n < 0 ? errno : ENOSPC);
        return -1;
      }
      done += n;
      client->position += static_cast<std::uint64_t>(n);
    }
    client->end = std::max(client->end, client->position);
    return size;
  }
  if (!client->memory) return -1;
  auto& mem = *client->memory;
  const std::uint64_t end = client->position + static_cast<std::uint64_t>(size);
  if (end > mem.size()) mem.resize(end);
  std::memcpy(mem.data() + client->position, buf, static_cast<std::size_t>(size));
  client->position = end;
  return size;
}

toff_t tiff_size(thandle_t h) {
  auto* client = static_cast<TiffClient*>(h);
  if (client->fd >= 0) return client->end;
  return client->memory ? client->memory->size() : client->source->size();
}

toff_t tiff_seek(thandle_t h, toff_t offset, int whence) {
  auto* client = static_cast<TiffClient*>(h);
  std::uint64_t base = whence == SEEK_CUR ? client->position : whence == SEEK_END ? tiff_size(h) : 0;
  client->position = base + offset;
  return client->position;
}

int tiff_close(thandle_t) {
  return 0;
}
int tiff_map(thandle_t, void**, toff_t*) {
  return 0;
}
void tiff_unmap(thandle_t, void*, toff_t) {}

struct TiffHandle {
  TIFF* tif = nullptr;
  ~TiffHandle() {
    if (tif) TIFFClose(tif);
  }
};

struct Options {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  ~Options() { TIFFOpenOptionsFree(opts); }
};

std::expected<void, std::string> open_tiff(TiffClient& client, TiffHandle& handle, const char* mode,
                                           std::uint64_t max_alloc) {
  Options options;
  TIFFOpenOptionsSetErrorHandlerExtR(options.opts, tiff_error_handler, &client);
  TIFFOpenOptionsSetWarningHandlerExtR(options.opts, tiff_warning_handler, &client);
  if (max_alloc) TIFFOpenOptionsSetMaxSingleMemAlloc(options.opts, static_cast<tmsize_t>(max_alloc));
  handle.tif = TIFFClientOpenExt("image", mode, &client, tiff_read, tiff_write, tiff_seek, tiff_close,
                                 tiff_size, tiff_map, tiff_unmap, options.opts);
  if (!handle.tif) return std::unexpected(client.error.empty() ? std::string(kCannotOpen) : client.error);
  return {};
}

// What a TIFF's samples are, and how they become a layout.
enum class TiffKind : std::uint8_t {
  Grey,     // min-is-black or min-is-white, with alpha as its second sample
  Rgb,      // RGB, also YCbCr JPEG that libtiff decodes to RGB; alpha as the fourth sample
  Palette,  // indices into a colour map
  Cmyk,     // inks brought to RGB as libtiff's RGBA interface does
  Rgba,     // anything else, through libtiff's RGBA interface
};

struct TiffPlan {
  ImageHeader header;
  TiffKind kind = TiffKind::Rgba;
  bool planar = false;    // one plane per sample
  std::uint16_t spp = 0;  // samples per pixel in the file
  std::uint16_t bits = 0;
  bool float_samples = false;
  bool signed_samples = false;  // stored as two's complement, read as value + half the range
  bool min_is_white = false;
  bool associated = false;  // colour premultiplied by alpha in the file
  int alpha = -1;           // the file sample that becomes alpha, or none
  bool uncompressed = false;
  // The file samples that are read, in the order they are placed (ink after black for CMYK, so
  // that planes can go one after another into the image).
  std::vector<std::uint16_t> order;
  std::vector<std::uint8_t> colours;   // palette: R, G, B of each index
  std::optional<std::string> refusal;  // why decoding fails, for samples that cannot be read
};

// The colour map as libtiff's RGBA interface takes it: 16-bit entries to their high byte, except a
// map whose entries all fit 8 bits, which old writers stored that way.
std::vector<std::uint8_t> palette_colours(TIFF* tif, std::uint16_t bits) {
  std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) || !r || !g || !b) return {};
  const std::size_t n = std::size_t{1} << bits;
  bool eight = true;
  for (std::size_t i = 0; i < n; ++i) eight &= r[i] < 256 && g[i] < 256 && b[i] < 256;
  std::vector<std::uint8_t> colours(3 * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) {
      const std::uint16_t v = (c == 0 ? r : c == 1 ? g : b)[i];
      colours[3 * i + c] = static_cast<std::uint8_t>(eight ? v : v >> 8);
    }
  }
  return colours;
}

std::expected<TiffPlan, std::string> plan_tiff(TIFF* tif) {
  std::uint32_t width = 0, height = 0;
  std::uint16_t spp = 1, bits = 1, format = SAMPLEFORMAT_UINT, photometric = 0, planar = PLANARCONFIG_CONTIG;
  std::uint16_t inkset = INKSET_CMYK, compression = COMPRESSION_NONE;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height))
    return std::unexpected(std::string(kMissingDimensions));
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
    photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  if (width == 0 || height == 0) return std::unexpected(std::string(kZeroDimensions));
  std::uint16_t extra_count = 0;
  std::uint16_t* extra = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) || !extra) extra_count = 0;
  const std::uint16_t first_extra = extra_count ? extra[0] : EXTRASAMPLE_UNSPECIFIED;
  const bool extra_is_alpha = first_extra == EXTRASAMPLE_ASSOCALPHA || first_extra == EXTRASAMPLE_UNASSALPHA;

  TiffPlan plan;
  plan.spp = spp;
  plan.bits = bits;
  plan.planar = planar == PLANARCONFIG_SEPARATE;
  plan.uncompressed = compression == COMPRESSION_NONE;
  plan.header.width = width;
  plan.header.height = height;
  // libtiff decodes YCbCr JPEG data to RGB when asked; its scan lines are then 8-bit RGB.
  if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG && !plan.planar && spp == 3 &&
      bits == 8 && TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) {
    photometric = PHOTOMETRIC_RGB;
  }
  const bool low_bits = bits == 1 || bits == 2 || bits == 4;
  const bool integer = bits == 8 || bits == 16 || low_bits;
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  const bool rgb = photometric == PHOTOMETRIC_RGB && spp >= 3;
  const bool palette = photometric == PHOTOMETRIC_PALETTE && (low_bits || bits == 8);
  const bool cmyk =
      photometric == PHOTOMETRIC_SEPARATED && inkset == INKSET_CMYK && spp >= 4 && (bits == 8 || bits == 16);
  const bool direct = grey || rgb || palette || cmyk;
  // Signed integers and floats of other sizes, read as unsigned, would come out wrong: decoding
  // refuses them, as it does what the RGBA interface cannot read.
  if (format == SAMPLEFORMAT_INT && !(direct && !palette && (bits == 8 || bits == 16))) {
    plan.refusal = unsupported_samples("signed integer", bits);
  } else if (format == SAMPLEFORMAT_IEEEFP && !((grey || rgb) && bits == 32)) {
    plan.refusal = unsupported_samples("floating-point", bits);
  } else if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID && format != SAMPLEFORMAT_INT &&
             format != SAMPLEFORMAT_IEEEFP) {
    plan.refusal = unsupported_samples("complex", bits);
  }
  if (plan.refusal) {
    plan.header.layout = PixelLayout::Rgba8;
    return plan;
  }
  plan.float_samples = format == SAMPLEFORMAT_IEEEFP;
  plan.signed_samples = format == SAMPLEFORMAT_INT;

  const SampleType type = plan.float_samples ? SampleType::F32
                          : bits == 16       ? SampleType::U16
                                             : SampleType::U8;
  if (grey && (integer || plan.float_samples)) {
    plan.kind = TiffKind::Grey;
    plan.min_is_white = photometric == PHOTOMETRIC_MINISWHITE;
    plan.alpha = spp >= 2 ? 1 : -1;
    plan.associated = plan.alpha >= 0 && first_extra == EXTRASAMPLE_ASSOCALPHA;
    const bool alpha = plan.alpha >= 0;
    plan.header.layout = with_sample_type(alpha ? PixelLayout::La8 : PixelLayout::L8, type);
    plan.order = {0};
  } else if (rgb && (integer || plan.float_samples)) {
    plan.kind = TiffKind::Rgb;
    plan.alpha = spp >= 4 ? 3 : -1;
    plan.associated = plan.alpha >= 0 && first_extra == EXTRASAMPLE_ASSOCALPHA;
    plan.header.layout = with_sample_type(plan.alpha >= 0 ? PixelLayout::Rgba8 : PixelLayout::Rgb8, type);
    plan.order = {0, 1, 2};
  } else if (palette) {
    plan.kind = TiffKind::Palette;
    plan.colours = palette_colours(tif, bits);
    if (plan.colours.empty()) return std::unexpected(std::string(kMissingColourMap));
    plan.alpha = spp >= 2 && extra_is_alpha ? 1 : -1;
    plan.header.layout = plan.alpha >= 0 ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
    plan.order = {0};
  } else if (cmyk) {
    plan.kind = TiffKind::Cmyk;
    plan.header.cmyk = true;
    // The fifth sample is alpha whatever its ExtraSamples entry says, as for RGB and grey.
    plan.alpha = spp >= 5 ? 4 : -1;
    plan.associated = plan.alpha >= 0 && first_extra == EXTRASAMPLE_ASSOCALPHA;
    plan.header.layout = plan.alpha >= 0 ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
    plan.order = {3, 0, 1, 2};
  } else {
    // libtiff's RGBA interface, whose result keeps alpha only where the interface finds one.
    plan.kind = TiffKind::Rgba;
    // A file it cannot read fails when decoded, with the interface's text.
    char emsg[1024] = "";
    TIFFRGBAImage rgba;
    plan.header.layout = PixelLayout::Rgba8;
    if (TIFFRGBAImageOK(tif, emsg) && TIFFRGBAImageBegin(&rgba, tif, 0, emsg)) {
      if (rgba.alpha == 0) plan.header.layout = PixelLayout::Rgb8;
      TIFFRGBAImageEnd(&rgba);
    }
    return plan;
  }
  // Alpha first where colours are premultiplied by it and are read one plane after another.
  if (plan.alpha >= 0) {
    if (plan.kind == TiffKind::Cmyk && plan.associated) {
      plan.order.insert(plan.order.begin(), static_cast<std::uint16_t>(plan.alpha));
    } else {
      plan.order.push_back(static_cast<std::uint16_t>(plan.alpha));
    }
  }
  return plan;
}

// libtiff's own 16-to-8-bit mapping.
std::uint8_t to_8_bits(std::uint32_t v) {
  return static_cast<std::uint8_t>((v + 128) / 257);
}

// Sample `index` of a row of packed unsigned samples of `bits` each (1, 2, 4, 8 or 16).
std::uint32_t packed_sample(const std::uint8_t* row, std::size_t index, int bits) {
  switch (bits) {
    case 8: return row[index];
    case 16: {
      std::uint16_t v;
      std::memcpy(&v, row + 2 * index, 2);
      return v;
    }
    default: {
      const std::size_t bit = index * static_cast<std::size_t>(bits);
      const int shift = 8 - bits - static_cast<int>(bit % 8);
      return (row[bit / 8] >> shift) & ((1u << bits) - 1);
    }
  }
}

// Places file sample `s` of value `v` into an output pixel of the plan's layout.
void place_sample(const TiffPlan& plan, std::uint8_t* out, std::uint16_t s, std::uint32_t v) {
  if (plan.float_samples) {
    float f;
    std::memcpy(&f, &v, 4);
    auto* o = reinterpret_cast<float*>(out);
    o[s == plan.alpha ? channel_count(plan.header.layout) - 1 : s] = f;
    return;
  }
  if (plan.signed_samples) v ^= 1u << (plan.bits - 1);
  if (plan.bits == 16 && plan.kind != TiffKind::Cmyk) {
    const auto w = static_cast<std::uint16_t>(v);
    std::memcpy(out + 2 * (s == plan.alpha ? channel_count(plan.header.layout) - 1 : s), &w, 2);
    return;
  }
  // To 8 bits: low depths spread over the range, 16-bit inks as libtiff maps them.
  const std::uint32_t max = (1u << plan.bits) - 1;
  const std::uint8_t b = plan.bits == 16  ? to_8_bits(v)
                         : plan.bits == 8 ? static_cast<std::uint8_t>(v)
                                          : static_cast<std::uint8_t>(v * 255 / max);
  const int alpha_channel = channel_count(plan.header.layout) - 1;
  if (s == plan.alpha) {
    out[alpha_channel] = b;
    return;
  }
  switch (plan.kind) {
    case TiffKind::Palette: std::memcpy(out, &plan.colours[3 * std::size_t{v}], 3); break;
    case TiffKind::Cmyk: {
      // R = (255 − K)(255 − C) / 255, truncated, as the RGBA interface computes it; black comes
      // first and leaves 255 − K in every channel.
      int ink = b;
      if (plan.associated) {
        const int a = out[alpha_channel];
        ink = a == 0 ? 0 : std::min(255, (ink * 255 + a / 2) / a);
      }
      if (s == 3) {
        out[0] = out[1] = out[2] = static_cast<std::uint8_t>(255 - ink);
      } else {
        out[s] = static_cast<std::uint8_t>(out[s] * (255 - ink) / 255);
      }
      break;
    }
    default: out[s] = b; break;
  }
}

// Places `count` pixels of a stored row: every sample of each pixel, or only sample `plane` of each
// when the file holds planes.
void place_row(const TiffPlan& plan, const std::uint8_t* row, std::uint8_t* out, std::size_t count,
               std::optional<std::uint16_t> plane) {
  const std::size_t out_pixel = pixel_bytes(plan.header.layout);
  const int bits = plan.float_samples ? 32 : plan.bits;
  auto value = [&](std::size_t index) -> std::uint32_t {
    if (bits != 32) return packed_sample(row, index, bits);
    std::uint32_t v;
    std::memcpy(&v, row + 4 * index, 4);
    return v;
  };
  if (plane) {
    for (std::size_t i = 0; i < count; ++i, out += out_pixel) place_sample(plan, out, *plane, value(i));
    return;
  }
  // Samples stored as the layout holds them are copied whole.
  const bool same = !plan.signed_samples && (plan.kind == TiffKind::Grey || plan.kind == TiffKind::Rgb) &&
                    plan.spp == channel_count(plan.header.layout) && (bits == 8 || bits == 16 || bits == 32);
  if (same) {
    std::memcpy(out, row, count * out_pixel);
    return;
  }
  for (std::size_t i = 0; i < count; ++i, out += out_pixel) {
    for (std::uint16_t s : plan.order) place_sample(plan, out, s, value(i * plan.spp + s));
  }
}

template <typename T>
void unpremultiply_typed(T* p, std::size_t pixels, int channels) {
  constexpr std::uint64_t max = std::numeric_limits<T>::max();
  for (std::size_t i = 0; i < pixels; ++i, p += channels) {
    const std::uint64_t a = p[channels - 1];
    for (int c = 0; c < channels - 1; ++c)
      p[c] = a == 0 ? T{0} : static_cast<T>(std::min<std::uint64_t>(max, (p[c] * max + a / 2) / a));
  }
}

// Undoes premultiplied alpha in `n` pixels of `layout`: c = round(c · max / a), at most max; colour
// 0 where alpha is 0.
void unpremultiply_pixels(PixelLayout layout, std::uint8_t* pixels, std::size_t n) {
  if (!has_alpha(layout)) return;
  const int channels = channel_count(layout);
  switch (sample_type(layout)) {
    case SampleType::U8: unpremultiply_typed(pixels, n, channels); break;
    case SampleType::U16: unpremultiply_typed(reinterpret_cast<std::uint16_t*>(pixels), n, channels); break;
    case SampleType::F32: {
      float* p = reinterpret_cast<float*>(pixels);
      for (std::size_t i = 0; i < n; ++i, p += channels) {
        const float a = p[channels - 1];
        for (int c = 0; c < channels - 1; ++c) p[c] = a > 0.0f ? p[c] / a : 0.0f;
      }
      break;
    }
  }
}

void unpremultiply(DecodedImage& image) {
  unpremultiply_pixels(image.layout, image.pixels.data(),
                       static_cast<std::size_t>(image.width) * image.height);
}

// Grey stored min-is-white turned to min-is-black in `n` pixels of `layout`.
void invert_grey(PixelLayout layout, std::uint8_t* pixels, std::size_t n) {
  const int channels = channel_count(layout);
  if (sample_type(layout) == SampleType::U8) {
    for (std::size_t i = 0; i < n; ++i)
      pixels[i * channels] = static_cast<std::uint8_t>(255 - pixels[i * channels]);
  } else if (sample_type(layout) == SampleType::U16) {
    auto* p = reinterpret_cast<std::uint16_t*>(pixels);
    for (std::size_t i = 0; i < n; ++i) p[i * channels] = static_cast<std::uint16_t>(65535 - p[i * channels]);
  }
}

// Reads row `y` of plane `plane` of an uncompressed file straight from the source, as libtiff would
// give it (bits reversed for the other fill order, samples in native byte order), without the
// buffer of a whole strip that libtiff reads first.
bool read_stored_row(TIFF* tif, const TiffPlan& plan, TiffClient& client, std::uint32_t y,
                     std::uint16_t plane, std::uint8_t* row, std::size_t row_bytes) {
  std::uint32_t strip_rows = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &strip_rows);
  strip_rows = std::clamp<std::uint32_t>(strip_rows, 1, plan.header.height);
  const std::uint32_t strip = TIFFComputeStrip(tif, y, plane);
  int err = 0;
  const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tif, strip, &err);
  if (err) return false;
  const std::uint64_t count = TIFFGetStrileByteCountWithErr(tif, strip, &err);
  if (err) return false;
  const std::uint64_t at = std::uint64_t{y % strip_rows} * row_bytes;
  if (at + row_bytes > count) return false;
  if (!client.source->seek(offset + at) || !client.source->read_exact(row, row_bytes)) return false;
  std::uint16_t fill = FILLORDER_MSB2LSB;
  TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill);
  if (fill == FILLORDER_LSB2MSB) TIFFReverseBits(row, static_cast<tmsize_t>(row_bytes));
  if (TIFFIsByteSwapped(tif)) {
    if (plan.bits == 16) TIFFSwabArrayOfShort(reinterpret_cast<std::uint16_t*>(row), row_bytes / 2);
    if (plan.bits == 32) TIFFSwabArrayOfLong(reinterpret_cast<std::uint32_t*>(row), row_bytes / 4);
  }
  return true;
}

// Row `y` of an uncompressed file read by libtiff as it reads a whole file, from the start of the
// row's strip (after the row before it), so that when the row cannot be read the text is libtiff's
// own and names the row it stopped at ("Read error at scanline 96; …").
bool libtiff_reads_to(TIFF* tif, const TiffPlan& plan, std::uint32_t y, std::uint16_t plane,
                      std::uint8_t* row) {
  std::uint32_t strip_rows = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &strip_rows);
  strip_rows = std::clamp<std::uint32_t>(strip_rows, 1, plan.header.height);
  const std::uint32_t first = y - y % strip_rows;
  if (first > 0) (void)TIFFReadScanline(tif, row, first - 1, plane);
  for (std::uint32_t r = first; r <= y; ++r) {
    if (TIFFReadScanline(tif, row, r, plane) < 0) return false;
  }
  return true;
}

// A tiled file's tiles: their sides, bytes, and bytes of one of their rows; nothing when the
// directory's figures do not hold together.
struct TileGeometry {
  std::uint32_t width, length;
  std::uint64_t size, row;
};
std::optional<TileGeometry> tile_geometry(TIFF* tif, const TiffPlan& plan) {
  TileGeometry g{};
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &g.width);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &g.length);
  g.size = TIFFTileSize64(tif);
  g.row = TIFFTileRowSize64(tif);
  const int bits = plan.float_samples ? 32 : plan.bits;
  const std::uint64_t stored = plan.planar ? 1 : plan.spp;
  if (g.width == 0 || g.length == 0 || g.size == 0 || g.row == 0 || g.size / g.length < g.row ||
      g.row * 8 / bits < std::uint64_t{g.width} * stored)
    return std::nullopt;
  return g;
}

// The planes read one after another (each whole before the next), or one pass over a contiguous
// file.
std::vector<std::optional<std::uint16_t>> plane_passes(const TiffPlan& plan) {
  std::vector<std::optional<std::uint16_t>> passes;
  if (plan.planar) {
    for (std::uint16_t s : plan.order) passes.emplace_back(s);
  } else {
    passes.emplace_back(std::nullopt);
  }
  return passes;
}

// The samples read into the image as they come, a scan line or a tile at a time, plane after plane
// for planar files: nothing of the file is held beside the image but that one line or tile.
std::expected<void, std::string> read_direct(TIFF* tif, const TiffPlan& plan, DecodedImage& image,
                                             TiffClient& client) {
  const std::size_t out_pixel = pixel_bytes(image.layout);
  const std::size_t out_row = image.row_bytes();
  const int bits = plan.float_samples ? 32 : plan.bits;
  // Samples of one pixel in one stored row: all of them, or one per plane.
  const std::uint64_t stored = plan.planar ? 1 : plan.spp;
  const std::vector<std::optional<std::uint16_t>> passes = plane_passes(plan);
  auto fail = [&](std::string_view what) {
    return std::unexpected(client.error.empty() ? std::string(what) : client.error);
  };
  if (TIFFIsTiled(tif)) {
    const std::optional<TileGeometry> geometry = tile_geometry(tif, plan);
    if (!geometry) return fail(kInvalidTileSize);
    const auto [tw, th, tile_size, tile_row] = *geometry;
    // The tile was held to the budget when the header was read.
    PixelBuffer tile(static_cast<std::size_t>(tile_size));
    for (const auto& plane : passes) {
      for (std::uint64_t ty = 0; ty < image.height; ty += th) {
        for (std::uint64_t tx = 0; tx < image.width; tx += tw) {
          if (TIFFReadTile(tif, tile.data(), static_cast<std::uint32_t>(tx), static_cast<std::uint32_t>(ty),
                           0, plane.value_or(0)) < 0)
            return fail(kTileReadError);
          const std::uint64_t rows = std::min<std::uint64_t>(th, image.height - ty);
          const std::uint64_t cols = std::min<std::uint64_t>(tw, image.width - tx);
          for (std::uint64_t r = 0; r < rows; ++r) {
            place_row(plan, tile.data() + r * tile_row,
                      image.pixels.data() + (ty + r) * out_row + tx * out_pixel, cols, plane);
          }
        }
      }
    }
  } else {
    const tmsize_t line = TIFFScanlineSize(tif);
    if (line <= 0 || static_cast<std::uint64_t>(line) * 8 / bits < std::uint64_t{image.width} * stored)
      return fail(kInvalidScanlineSize);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(line));
    for (const auto& plane : passes) {
      for (std::uint32_t y = 0; y < image.height; ++y) {
        const bool ok = plan.uncompressed ? read_stored_row(tif, plan, client, y, plane.value_or(0),
                                                            row.data(), row.size()) ||
                                                libtiff_reads_to(tif, plan, y, plane.value_or(0), row.data())
                                          : TIFFReadScanline(tif, row.data(), y, plane.value_or(0)) >= 0;
        if (!ok) return fail(kScanlineReadError);
        place_row(plan, row.data(), image.pixels.data() + y * out_row, image.width, plane);
      }
    }
  }
  if (plan.min_is_white)
    invert_grey(image.layout, image.pixels.data(), static_cast<std::size_t>(image.width) * image.height);
  if (plan.associated && plan.kind != TiffKind::Cmyk) unpremultiply(image);
  return {};
}

// Layouts whose samples are placed as they are read (not through libtiff's RGBA interface).
bool placed_directly(const TiffPlan& plan) {
  return !plan.refusal &&
         (plan.kind == TiffKind::Grey || plan.kind == TiffKind::Rgb || plan.kind == TiffKind::Palette);
}

// One stored row of every plane the plan reads, for files read a row at a time: a contiguous
// strip file, or an uncompressed planar one, whose rows of each plane can be read straight from
// the source in any order.
bool reads_rows(TIFF* tif, const TiffPlan& plan) {
  if (TIFFIsTiled(tif) || !placed_directly(plan)) return false;
  return !plan.planar || plan.uncompressed;
}

// Files whose rows come a band at a time instead: a row of tiles, or a strip of every plane of a
// planar compressed file (each plane's strip decoded once, in order).
bool reads_bands(TIFF* tif, const TiffPlan& plan) {
  return placed_directly(plan) && !reads_rows(tif, plan) && (TIFFIsTiled(tif) || plan.planar);
}

std::uint32_t band_height(TIFF* tif, const TiffPlan& plan) {
  std::uint32_t rows = 0;
  if (TIFFIsTiled(tif)) {
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &rows);
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
  }
  return std::clamp<std::uint32_t>(rows, 1, plan.header.height);
}

constexpr std::uint64_t kWholeStripBytes = std::uint64_t{4} << 20;

// What read_direct does to the samples once placed, on `count` rows.
std::expected<void, std::string> finish_band(const TiffPlan& plan, std::uint8_t* out, std::uint32_t count) {
  const std::size_t out_row = std::size_t{plan.header.width} * pixel_bytes(plan.header.layout);
  for (std::uint32_t r = 0; r < count; ++r) {
    if (plan.min_is_white) invert_grey(plan.header.layout, out + r * out_row, plan.header.width);
    if (plan.associated) unpremultiply_pixels(plan.header.layout, out + r * out_row, plan.header.width);
  }
  return {};
}

// Rows [first, first + count) of the image as read_direct places them, into `out`; `scratch`
// holds one tile, one strip of a plane, or a scan line.
std::expected<void, std::string> read_band(TIFF* tif, const TiffPlan& plan, std::uint32_t first,
                                           std::uint32_t count, std::uint8_t* out,
                                           std::vector<std::uint8_t>& scratch) {
  const std::uint32_t width = plan.header.width;
  const std::size_t out_pixel = pixel_bytes(plan.header.layout);
  const std::size_t out_row = std::size_t{width} * out_pixel;
  const int bits = plan.float_samples ? 32 : plan.bits;
  const std::uint64_t stored = plan.planar ? 1 : plan.spp;
  const std::vector<std::optional<std::uint16_t>> passes = plane_passes(plan);
  if (TIFFIsTiled(tif)) {
    const std::optional<TileGeometry> geometry = tile_geometry(tif, plan);
    if (!geometry || count > geometry->length) return std::unexpected(std::string(kInvalidTileSize));
    const auto [tw, th, tile_size, tile_row] = *geometry;
    scratch.resize(static_cast<std::size_t>(tile_size));
    for (const auto& plane : passes) {
      for (std::uint64_t tx = 0; tx < width; tx += tw) {
        if (TIFFReadTile(tif, scratch.data(), static_cast<std::uint32_t>(tx), first, 0, plane.value_or(0)) <
            0)
          return std::unexpected(std::string(kTileReadError));
        const std::uint64_t cols = std::min<std::uint64_t>(tw, width - tx);
        for (std::uint32_t r = 0; r < count; ++r)
          place_row(plan, scratch.data() + r * tile_row, out + r * out_row + tx * out_pixel, cols, plane);
      }
    }
  } else {
    const tmsize_t line = TIFFScanlineSize(tif);
    if (line <= 0 || static_cast<std::uint64_t>(line) * 8 / bits < std::uint64_t{width} * stored)
      return std::unexpected(std::string(kInvalidScanlineSize));
    // A band is one strip of each plane: decoded whole where it is small (libtiff then decompresses
    // it in one call), else a scan line at a time, so as not to hold a large plane beside the band.
    const std::uint64_t strip_size = TIFFStripSize64(tif);
    if (strip_size > kWholeStripBytes) {
      scratch.resize(static_cast<std::size_t>(line));
      for (const auto& plane : passes) {
        for (std::uint32_t r = 0; r < count; ++r) {
          if (TIFFReadScanline(tif, scratch.data(), first + r, plane.value_or(0)) < 0)
            return std::unexpected(std::string(kScanlineReadError));
          place_row(plan, scratch.data(), out + r * out_row, width, plane);
        }
      }
      return finish_band(plan, out, count);
    }
    if (strip_size / static_cast<std::uint64_t>(line) < count)
      return std::unexpected(std::string(kInvalidScanlineSize));
    scratch.resize(static_cast<std::size_t>(strip_size));
    for (const auto& plane : passes) {
      const tmsize_t got = TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, first, plane.value_or(0)),
                                                scratch.data(), static_cast<tmsize_t>(strip_size));
      if (got < 0 ||
          static_cast<std::uint64_t>(got) < std::uint64_t{count} * static_cast<std::uint64_t>(line))
        return std::unexpected(std::string(kScanlineReadError));
      for (std::uint32_t r = 0; r < count; ++r)
        place_row(plan, scratch.data() + r * static_cast<std::size_t>(line), out + r * out_row, width, plane);
    }
  }
  return finish_band(plan, out, count);
}

// Row `y` of the image as read_direct places it.
bool read_image_row(TIFF* tif, const TiffPlan& plan, TiffClient& client, std::uint32_t y,
                    std::vector<std::uint8_t>& row, std::uint8_t* out) {
  auto read = [&](std::uint16_t plane) {
    return plan.uncompressed ? read_stored_row(tif, plan, client, y, plane, row.data(), row.size()) ||
                                   libtiff_reads_to(tif, plan, y, plane, row.data())
                             : TIFFReadScanline(tif, row.data(), y, plane) >= 0;
  };
  if (plan.planar) {
    for (std::uint16_t s : plan.order) {
      if (!read(s)) return false;
      place_row(plan, row.data(), out, plan.header.width, s);
    }
  } else {
    if (!read(0)) return false;
    place_row(plan, row.data(), out, plan.header.width, std::nullopt);
  }
  if (plan.min_is_white) invert_grey(plan.header.layout, out, plan.header.width);
  if (plan.associated) unpremultiply_pixels(plan.header.layout, out, plan.header.width);
  return true;
}

// Rows of the strip or tile height at a time through libtiff's RGBA interface, into the image's
// RGB or RGBA.
std::expected<void, std::string> read_rgba(TIFF* tif, DecodedImage& image) {
  char emsg[1024] = "";
  if (!TIFFRGBAImageOK(tif, emsg)) return std::unexpected(std::string(emsg));
  TIFFRGBAImage rgba;
  if (!TIFFRGBAImageBegin(&rgba, tif, 0, emsg)) return std::unexpected(std::string(emsg));
  // Ask for the file's own orientation, so that rows come as stored (orientation is applied later).
  rgba.req_orientation = rgba.orientation;
  // The interface premultiplies unassociated alpha and passes associated alpha through; undo both.
  const bool premultiplied = rgba.alpha != 0;
  bool ok = true;
  if (image.layout == PixelLayout::Rgba8) {
    // Packed ABGR words: on a little-endian machine their bytes are already R, G, B, A.
    ok = TIFFRGBAImageGet(&rgba, reinterpret_cast<std::uint32_t*>(image.pixels.data()), image.width,
                          image.height);
    if (ok && premultiplied) unpremultiply(image);
  } else {
    // No alpha: a strip or tile height of RGBA rows at a time, their colour kept.
    std::uint32_t chunk = 0;
    if (TIFFIsTiled(tif)) {
      TIFFGetField(tif, TIFFTAG_TILELENGTH, &chunk);
    } else {
      TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &chunk);
    }
    chunk = std::clamp<std::uint32_t>(chunk, 1, image.height);
    PixelBuffer part(std::size_t{chunk} * image.width * 4);
    for (std::uint32_t y = 0; ok && y < image.height; y += chunk) {
      const std::uint32_t rows = std::min(chunk, image.height - y);
      rgba.row_offset = static_cast<int>(y);
      rgba.col_offset = 0;
      ok = TIFFRGBAImageGet(&rgba, reinterpret_cast<std::uint32_t*>(part.data()), image.width, rows);
      const std::uint8_t* in = part.data();
      std::uint8_t* out = image.pixels.data() + std::size_t{y} * image.row_bytes();
      for (std::size_t i = 0; ok && i < std::size_t{rows} * image.width; ++i, in += 4, out += 3)
        std::memcpy(out, in, 3);
    }
  }
  TIFFRGBAImageEnd(&rgba);
  if (!ok) return std::unexpected(std::string(kRgbaReadError));
  return {};
}

}  // namespace

namespace {

// libtiff refuses its own allocations above the limit given when the file was opened.
bool refused_by_allocation_limit(const TiffClient& client) {
  return client.error.starts_with("_TIFFmallocExt: ");
}

std::string tiff_error(const TiffClient& client, const std::string& message) {
  if (refused_by_allocation_limit(client)) return std::string(kMemoryLimitExceeded);
  return decoding_error(ImageFormat::Tiff, message);
}

// Tag data that libtiff holds while a file is open: at most half of the allocation limit (the
// codecs' default one when there is none), so that it and an image within the limit stay within
// one and a half times the limit.
std::uint64_t tag_data_cap(const DecodeLimits& limits) {
  return limits.max_alloc.value_or(*default_decode_limits().max_alloc) / 2;
}

// What refuses a file before libtiff is given it, which loads every tag of the directory on opening,
// each under the single-allocation limit only: a profile past its limit (as in every container) or
// more tag data than the cap.
std::expected<std::optional<std::string>, std::string> refusal_before_opening(ByteSource& source,
                                                                              const DecodeLimits& limits,
                                                                              TiffDirectoryFacts& facts) {
  VELMORA_TRY(const std::uint64_t tag_data, tiff_tag_data_bytes(source, &facts));
  if (facts.icc_bytes > kMaxProfileBytes) return std::string(kIccProfileLargerThanLimit);
  if (tag_data > tag_data_cap(limits)) return std::string(kMemoryLimitExceeded);
  return std::nullopt;
}

std::expected<void, std::string> open_for_reading(ByteSource& source, std::uint64_t max_alloc,
                                                  TiffClient& client, TiffHandle& handle) {
  client.source = &source;
  if (auto ok = open_tiff(client, handle, "rm", max_alloc); !ok)
    return std::unexpected(tiff_error(client, ok.error()));
  return {};
}

// The buffers that reading the pixels takes besides the image, whose sizes the header declares
// independently of the image's: a tile or a scan line read directly; for the RGBA interface a strip
// or tile of every plane and the RGBA rows of a strip or tile height.
std::expected<void, std::string> check_tiff_buffers(TIFF* tif, const TiffPlan& plan,
                                                    const DecodeLimits& limits) {
  // A size of 0 (it overflows, or the directory is inconsistent) fails the read without a buffer.
  if (plan.kind != TiffKind::Rgba) {
    return check_buffer(TIFFIsTiled(tif) ? TIFFTileSize64(tif) : TIFFScanlineSize64(tif), 1, limits);
  }
  const std::uint64_t planes = plan.planar ? plan.spp : 1;
  std::uint32_t chunk = 0;
  if (TIFFIsTiled(tif)) {
    VELMORA_RETURN_IF_ERROR(check_buffer(TIFFTileSize64(tif), planes, limits));
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &chunk);
  } else {
    VELMORA_RETURN_IF_ERROR(check_buffer(TIFFStripSize64(tif), planes, limits));
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &chunk);
  }
  if (plan.header.layout == PixelLayout::Rgba8) return {};
  const std::uint64_t rows = std::clamp<std::uint32_t>(chunk, 1, plan.header.height);
  return check_buffer(rows * plan.header.width, 4, limits);
}

// Opens the first directory and plans its layout under `limits`.
std::expected<TiffPlan, std::string> open_planned(ByteSource& source, const DecodeLimits& limits,
                                                  TiffClient& client, TiffHandle& handle) {
  VELMORA_RETURN_IF_ERROR(open_for_reading(source, limits.max_alloc.value_or(0), client, handle));
  auto plan = plan_tiff(handle.tif);
  if (!plan) return std::unexpected(decoding_error(ImageFormat::Tiff, plan.error()));
  VELMORA_RETURN_IF_ERROR(check_limits(plan->header, limits));
  VELMORA_RETURN_IF_ERROR(check_tiff_buffers(handle.tif, *plan, limits));
  return plan;
}

}  // namespace

// A file opened once for every step of a decode: the header, the orientation, the metadata and
// the pixels are all read through the same libtiff handle.
struct TiffReader {
  TiffClient client;
  TiffHandle handle;
  TiffPlan plan;
  DecodeLimits limits;
  // A file refused before libtiff opened it: only its sides are known, and every later step fails
  // with this text, so that the file is reported like any image that fails rather than taken for
  // none.
  std::optional<std::string> refused;
};

std::expected<std::shared_ptr<TiffReader>, std::string> tiff_open(ByteSource& source,
                                                                  const DecodeLimits& limits) {
  auto reader = std::make_shared<TiffReader>();
  reader->limits = limits;
  TiffDirectoryFacts facts;
  VELMORA_TRY(reader->refused, refusal_before_opening(source, limits, facts));
  if (reader->refused) {
    if (facts.width == 0 || facts.height == 0) return std::unexpected(*reader->refused);
    reader->plan.header.width = facts.width;
    reader->plan.header.height = facts.height;
    return reader;
  }
  VELMORA_TRY(reader->plan, open_planned(source, limits, reader->client, reader->handle));
  return reader;
}

const ImageHeader& tiff_header(const TiffReader& reader) {
  return reader.plan.header;
}

namespace {

// A CMYK file's four inks read as they are stored, into an image shaped as RGBA of 8 or 16 bits
// whose channels are C, M, Y and K, then brought to RGB through the profile. Nothing when the profile
// cannot be used or that image would break the limits: the inks then go the usual way.
std::optional<std::expected<DecodedImage, std::string>> decode_through_profile(
    TiffReader& reader, const std::shared_ptr<CachedProfile>& profile) {
  const TiffPlan& plan = reader.plan;
  if (plan.kind != TiffKind::Cmyk || plan.alpha >= 0 || !profile) return std::nullopt;
  const auto transform = cmyk_to_srgb(profile, plan.bits == 16 ? CmykSamples::Plain16 : CmykSamples::Plain8);
  if (!transform) return std::nullopt;
  TiffPlan inks = plan;
  inks.kind = TiffKind::Rgb;
  inks.header.layout = plan.bits == 16 ? PixelLayout::Rgba16 : PixelLayout::Rgba8;
  inks.order = {0, 1, 2, 3};
  if (!check_limits(inks.header, reader.limits)) return std::nullopt;
  DecodedImage stored = make_image(plan.header.width, plan.header.height, inks.header.layout);
  if (auto ok = read_direct(reader.handle.tif, inks, stored, reader.client); !ok)
    return std::unexpected(tiff_error(reader.client, ok.error()));
  DecodedImage image = make_image(plan.header.width, plan.header.height, plan.header.layout);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    transform->run(stored.pixels.data() + y * stored.row_bytes(), image.pixels.data() + y * image.row_bytes(),
                   image.width);
  }
  return image;
}

}  // namespace

std::expected<DecodedImage, std::string> tiff_decode(TiffReader& reader,
                                                     const std::shared_ptr<CachedProfile>& cmyk_profile) {
  if (reader.refused) return std::unexpected(*reader.refused);
  const TiffPlan& plan = reader.plan;
  if (plan.refusal) return std::unexpected(decoding_error(ImageFormat::Tiff, *plan.refusal));
  reader.client.error.clear();
  if (auto converted = decode_through_profile(reader, cmyk_profile)) return std::move(*converted);
  DecodedImage image = make_image(plan.header.width, plan.header.height, plan.header.layout);
  auto ok = plan.kind != TiffKind::Rgba ? read_direct(reader.handle.tif, plan, image, reader.client)
                                        : read_rgba(reader.handle.tif, image);
  if (!ok) return std::unexpected(tiff_error(reader.client, ok.error()));
  return image;
}

bool tiff_decodes_rows(const TiffReader& reader) {
  if (reader.refused) return false;
  return reads_rows(reader.handle.tif, reader.plan) || reads_bands(reader.handle.tif, reader.plan);
}

namespace {

// The rows of a file read a band at a time (see reads_bands): one band of the image's layout held.
std::expected<RowSource, std::string> band_rows(TiffReader& reader) {
  const TiffPlan& plan = reader.plan;
  TIFF* tif = reader.handle.tif;
  const std::uint32_t height = band_height(tif, plan);
  VELMORA_RETURN_IF_ERROR(check_buffer(std::uint64_t{height} * plan.header.width,
                                       pixel_bytes(plan.header.layout), reader.limits));
  struct State {
    std::uint32_t next = 0, first = 0, count = 0;
    PixelBuffer band;
    std::vector<std::uint8_t> scratch;
  };
  const std::size_t out_row = std::size_t{plan.header.width} * pixel_bytes(plan.header.layout);
  auto state = std::make_shared<State>();
  state->band = PixelBuffer(std::size_t{height} * out_row);
  return [&reader, state, height, out_row](std::uint8_t* dst,
                                           std::uint32_t count) -> std::expected<void, std::string> {
    State& s = *state;
    for (std::uint32_t i = 0; i < count; ++i, ++s.next, dst += out_row) {
      if (s.next >= reader.plan.header.height)
        return std::unexpected(tiff_error(reader.client, std::string(kScanlineReadError)));
      if (s.next >= s.first + s.count) {
        s.first = s.next - s.next % height;
        s.count = std::min(height, reader.plan.header.height - s.first);
        if (auto ok = read_band(reader.handle.tif, reader.plan, s.first, s.count, s.band.data(), s.scratch);
            !ok) {
          s.count = 0;
          const std::string& text = reader.client.error;
          return std::unexpected(tiff_error(reader.client, text.empty() ? ok.error() : text));
        }
      }
      std::memcpy(dst, s.band.data() + std::size_t{s.next - s.first} * out_row, out_row);
    }
    return {};
  };
}

}  // namespace

std::expected<RowSource, std::string> tiff_decode_rows(TiffReader& reader) {
  if (reader.refused) return std::unexpected(*reader.refused);
  const TiffPlan& plan = reader.plan;
  if (plan.refusal) return std::unexpected(decoding_error(ImageFormat::Tiff, *plan.refusal));
  reader.client.error.clear();
  if (reads_bands(reader.handle.tif, plan)) return band_rows(reader);
  if (!reads_rows(reader.handle.tif, plan))
    return std::unexpected(decoding_error(ImageFormat::Tiff, kScanlineReadError));
  TIFF* tif = reader.handle.tif;
  const tmsize_t line = TIFFScanlineSize(tif);
  const int bits = plan.float_samples ? 32 : plan.bits;
  const std::uint64_t stored = plan.planar ? 1 : plan.spp;
  if (line <= 0 || static_cast<std::uint64_t>(line) * 8 / bits < std::uint64_t{plan.header.width} * stored)
    return std::unexpected(tiff_error(reader.client, std::string(kInvalidScanlineSize)));
  auto row = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(line));
  auto next = std::make_shared<std::uint32_t>(0);
  const std::size_t out_row = std::size_t{plan.header.width} * pixel_bytes(plan.header.layout);
  return [&reader, row, next, out_row](std::uint8_t* dst,
                                       std::uint32_t count) -> std::expected<void, std::string> {
    for (std::uint32_t i = 0; i < count; ++i, ++*next, dst += out_row) {
      if (*next >= reader.plan.header.height ||
          !read_image_row(reader.handle.tif, reader.plan, reader.client, *next, *row, dst)) {
        const std::string& text = reader.client.error;
        return std::unexpected(
            tiff_error(reader.client, text.empty() ? std::string(kScanlineReadError) : text));
      }
    }
    return {};
  };
}

std::expected<ImageMetadata, std::string> tiff_read_metadata(TiffReader& reader) {
  if (reader.refused) return std::unexpected(*reader.refused);
  ImageMetadata meta;
  auto take = [&](ttag_t tag, std::size_t unit) -> OptionalBytes {
    std::uint32_t count = 0;
    void* data = nullptr;
    if (!TIFFGetField(reader.handle.tif, tag, &count, &data) || !data) return std::nullopt;
    const auto* p = static_cast<const std::uint8_t*>(data);
    return std::vector<std::uint8_t>(p, p + static_cast<std::size_t>(count) * unit);
  };
  std::uint32_t icc_count = 0;
  void* icc_data = nullptr;
  if (TIFFGetField(reader.handle.tif, TIFFTAG_ICCPROFILE, &icc_count, &icc_data) &&
      icc_count > kMaxProfileBytes)
    return std::unexpected(std::string(kIccProfileLargerThanLimit));
  meta.icc_profile = take(TIFFTAG_ICCPROFILE, 1);
  // The copy is the decoder's from now on: libtiff's own (up to the profile limit) goes.
  if (meta.icc_profile) TIFFUnsetField(reader.handle.tif, TIFFTAG_ICCPROFILE);
  meta.xmp = take(TIFFTAG_XMLPACKET, 1);
  meta.iptc = take(TIFFTAG_RICHTIFFIPTC, 4);
  return meta;
}

std::optional<std::uint16_t> tiff_orientation(TiffReader& reader) {
  if (reader.refused) return std::nullopt;
  std::uint16_t value = 0;
  if (!TIFFGetField(reader.handle.tif, TIFFTAG_ORIENTATION, &value) || value < 1 || value > 8)
    return std::nullopt;
  return value;
}

namespace {

// The pixels the encoder writes: their size and layout, and `rows(first, count, dst)`, which puts
// rows [first, first + count) into dst as packed samples of that layout, a strip at a time, so that
// a layout conversion never makes a second whole image.
struct TiffPixels {
  std::uint32_t width;
  std::uint32_t height;
  PixelLayout layout;
  std::function<void(std::uint32_t first, std::uint32_t count, std::uint8_t* dst)> rows;

  std::size_t row_bytes() const { return std::size_t{width} * pixel_bytes(layout); }
};

// Rows per strip: about kStripBytes of pixels each.
std::uint32_t strip_rows(const TiffPixels& pixels) {
  return std::max<std::uint32_t>(
      1, static_cast<std::uint32_t>(kStripBytes / std::max<std::size_t>(pixels.row_bytes(), 1)));
}

// Rows [first, first + count) of an image, written as one strip.
struct RowRange {
  std::uint32_t first;
  std::uint32_t count;
};

// The strips of the whole image, of strip_rows(pixels) rows each.
std::vector<RowRange> whole_image(const TiffPixels& pixels) {
  std::vector<RowRange> strips;
  const std::uint32_t rows = strip_rows(pixels);
  for (std::uint32_t y = 0; y < pixels.height; y += rows)
    strips.push_back({y, std::min(rows, pixels.height - y)});
  return strips;
}

// The directory of a file of `layout` in contiguous Deflate strips of `rows_per_strip` rows.
void set_fields(TIFF* tif, std::uint32_t width, std::uint32_t height, PixelLayout layout,
                std::uint16_t predictor, std::uint32_t rows_per_strip, const OptionalBytes& icc) {
  const int channels = channel_count(layout);
  const bool floating = sample_type(layout) == SampleType::F32;
  const auto bits = static_cast<std::uint16_t>(sample_bytes(layout) * 8);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(channels));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, floating ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, channels <= 2 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tif, TIFFTAG_ZIPQUALITY, kDeflateLevel);
  TIFFSetField(tif, TIFFTAG_PREDICTOR, predictor);
  if (has_alpha(layout)) {
    const std::uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
  if (icc) TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(icc->size()), icc->data());
}

// A TIFF whose strips are the given row ranges of `pixels` (all of `rows_per_strip` rows but the
// last), one after another, Deflate-compressed after `predictor`.
std::expected<std::vector<std::uint8_t>, std::string> write_tiff(const TiffPixels& pixels,
                                                                 const OptionalBytes& icc,
                                                                 std::uint16_t predictor,
                                                                 std::span<const RowRange> strips,
                                                                 std::uint32_t rows_per_strip) {
  std::vector<std::uint8_t> out;
  // Room for as much as the pixels and the tags, which Deflate seldom passes: a buffer that grows
  // by doubling copies itself, holding the file twice over at the end. Pages not written cost no
  // memory; where the address space is bounded and has no room for it, the buffer grows as it must.
  std::uint64_t rows = 0;
  for (const RowRange& strip : strips) rows += strip.count;
  try {
    out.reserve(
        static_cast<std::size_t>(rows * pixels.row_bytes() * 65 / 64 + (icc ? icc->size() : 0) + 65536));
  } catch (const std::bad_alloc&) {
  }
  TiffClient client;
  client.memory = &out;
  TiffHandle handle;
  if (auto ok = open_tiff(client, handle, "w", 0); !ok)
    return std::unexpected(encoder_error(format_name(ImageFormat::Tiff), ok.error()));
  TIFF* tif = handle.tif;
  std::uint32_t height = 0;
  for (const RowRange& strip : strips) height += strip.count;
  set_fields(tif, pixels.width, height, pixels.layout, predictor, rows_per_strip, icc);
  // Whole strips at once, which libtiff compresses in one call (with libdeflate; rows given one by
  // one go through zlib, twice as slow). The predictor works in the buffer it is given: a copy.
  const std::size_t row_bytes = pixels.row_bytes();
  std::vector<std::uint8_t> strip(strips.empty() ? 0 : std::size_t{strips.front().count} * row_bytes);
  for (std::uint32_t s = 0; s < strips.size(); ++s) {
    const std::size_t bytes = std::size_t{strips[s].count} * row_bytes;
    pixels.rows(strips[s].first, strips[s].count, strip.data());
    if (TIFFWriteEncodedStrip(tif, s, strip.data(), static_cast<tmsize_t>(bytes)) < 0)
      return std::unexpected(
          encoder_error(format_name(ImageFormat::Tiff), client.error.empty() ? kWriteError : client.error));
  }
  if (!TIFFFlush(tif)) return std::unexpected(encoder_error(format_name(ImageFormat::Tiff), client.error));
  TIFFClose(handle.tif);
  handle.tif = nullptr;
  return out;
}

// Pieces that cover the image: one of 1/kSampleShare of a strip's height (at least a row) in every
// band of kSampleShare pieces' height, at a place within the band that varies from band to band, so
// that content repeating with the bands' period is not always seen in the same phase.
std::vector<RowRange> sample_pieces(const TiffPixels& pixels) {
  const std::uint32_t piece = std::max<std::uint32_t>(1, strip_rows(pixels) / kSampleShare);
  const std::uint64_t band = std::uint64_t{piece} * kSampleShare;
  std::vector<RowRange> pieces;
  for (std::uint64_t y = 0; y + piece <= pixels.height; y += band) {
    const std::uint64_t room = std::min<std::uint64_t>(band, pixels.height - y) - piece + 1;
    std::uint64_t h = (y / band + 1) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    pieces.push_back({static_cast<std::uint32_t>(y + h % room), piece});
  }
  return pieces;
}

// Deflate, with the predictor (differences between neighbouring samples; between the bytes of
// neighbouring floats for float samples) when it makes the file smaller: it does for photos, not
// for flat graphics such as screenshots. Small images are written both ways and the smaller is
// kept; larger ones are judged on pieces from every strip written both ways, so that a page whose
// parts differ (a photo above screenshots) is judged on all of them, and written both ways whole
// when the pieces come out too close to tell.
std::expected<std::vector<std::uint8_t>, std::string> encode_pixels(const TiffPixels& pixels,
                                                                    const OptionalBytes& icc) {
  const std::uint16_t predictor =
      sample_type(pixels.layout) == SampleType::F32 ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL;
  const std::vector<RowRange> strips = whole_image(pixels);
  auto smaller_of_both = [&]() -> std::expected<std::vector<std::uint8_t>, std::string> {
    VELMORA_TRY(auto with, write_tiff(pixels, icc, predictor, strips, strip_rows(pixels)));
    VELMORA_TRY(auto without, write_tiff(pixels, icc, PREDICTOR_NONE, strips, strip_rows(pixels)));
    return with.size() <= without.size() ? std::move(with) : std::move(without);
  };
  if (strips.size() <= kTrialStrips) return smaller_of_both();
  const std::vector<RowRange> pieces = sample_pieces(pixels);
  VELMORA_TRY(const auto with, write_tiff(pixels, std::nullopt, predictor, pieces, pieces.front().count));
  VELMORA_TRY(const auto without,
              write_tiff(pixels, std::nullopt, PREDICTOR_NONE, pieces, pieces.front().count));
  const std::uint64_t low = std::min(with.size(), without.size());
  const std::uint64_t high = std::max(with.size(), without.size());
  if (high * 100 < low * (100 + kClearMarginPercent)) return smaller_of_both();
  return write_tiff(pixels, icc, with.size() < without.size() ? predictor : PREDICTOR_NONE, strips,
                    strip_rows(pixels));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> tiff_encode(const DecodedImage& image,
                                                                  const OptionalBytes& icc) {
  const std::size_t row_bytes = image.row_bytes();
  return encode_pixels({image.width, image.height, image.layout,
                        [&](std::uint32_t first, std::uint32_t count, std::uint8_t* dst) {
                          std::memcpy(dst, image.pixels.data() + std::size_t{first} * row_bytes,
                                      std::size_t{count} * row_bytes);
                        }},
                       icc);
}

std::expected<std::vector<std::uint8_t>, std::string> tiff_encode(const DecodedImage& image,
                                                                  PixelLayout layout,
                                                                  const OptionalBytes& icc) {
  if (image.layout == layout) return tiff_encode(image, icc);
  const std::size_t row_bytes = image.row_bytes();
  return encode_pixels({image.width, image.height, layout,
                        [&](std::uint32_t first, std::uint32_t count, std::uint8_t* dst) {
                          DecodedImage band = make_image(image.width, count, image.layout);
                          std::memcpy(band.pixels.data(),
                                      image.pixels.data() + std::size_t{first} * row_bytes,
                                      band.pixels.size());
                          const DecodedImage converted = convert_layout(band, layout);
                          std::memcpy(dst, converted.pixels.data(), converted.pixels.size());
                        }},
                       icc);
}

namespace {

// A file being written a strip at a time with one predictor, in memory until it goes to a file.
struct StripWriter {
  std::vector<std::uint8_t> memory;
  TiffClient client;
  TiffHandle handle;
};

std::unexpected<std::string> strip_writer_error(const StripWriter& w) {
  return std::unexpected(
      encoder_error(format_name(ImageFormat::Tiff), w.client.error.empty() ? kWriteError : w.client.error));
}

std::expected<void, std::string> open_strip_writer(StripWriter& w, const TiffPixels& pixels,
                                                   std::uint16_t predictor, const OptionalBytes& icc) {
  w.client.memory = &w.memory;
  if (auto ok = open_tiff(w.client, w.handle, "w", 0); !ok)
    return std::unexpected(encoder_error(format_name(ImageFormat::Tiff), ok.error()));
  set_fields(w.handle.tif, pixels.width, pixels.height, pixels.layout, predictor, strip_rows(pixels), icc);
  return {};
}

std::expected<void, std::string> write_strip(StripWriter& w, std::uint32_t index, std::uint8_t* data,
                                             std::size_t bytes) {
  if (TIFFWriteEncodedStrip(w.handle.tif, index, data, static_cast<tmsize_t>(bytes)) < 0)
    return strip_writer_error(w);
  return {};
}

std::expected<void, std::string> finish_strips(StripWriter& w) {
  if (!TIFFFlush(w.handle.tif)) return strip_writer_error(w);
  TIFFClose(w.handle.tif);
  w.handle.tif = nullptr;
  return {};
}

// What `w` wrote so far goes to the start of the file `fd`, where the rest follows.
std::expected<void, std::string> move_to_file(StripWriter& w, int fd) {
  const std::uint64_t position = w.client.position;
  w.client.memory = nullptr;
  w.client.fd = fd;
  w.client.position = 0;
  if (!w.memory.empty() && tiff_write(&w.client, w.memory.data(), static_cast<tmsize_t>(w.memory.size())) < 0)
    return strip_writer_error(w);
  w.client.position = position;
  std::vector<std::uint8_t>().swap(w.memory);
  return {};
}

// Copies the first `size` bytes of `from` over the file `to`, which ends there.
std::expected<void, std::string> copy_file_bytes(int from, int to, std::uint64_t size) {
  if (::ftruncate(to, 0) != 0)
    return std::unexpected(encoder_error(format_name(ImageFormat::Tiff), std::strerror(errno)));
  std::vector<std::uint8_t> buffer(1 << 20);
  TiffClient out;
  out.fd = to;
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
    const ssize_t got = ::pread(from, buffer.data(), want, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || tiff_write(&out, buffer.data(), got) < 0)
      return std::unexpected(encoder_error(format_name(ImageFormat::Tiff),
                                           out.error.empty() ? std::string(kWriteError) : out.error));
    done += static_cast<std::uint64_t>(got);
  }
  return {};
}

}  // namespace

std::expected<std::uint64_t, std::string> tiff_encode_rows(std::uint32_t width, std::uint32_t height,
                                                           PixelLayout layout, const RowSource& rows,
                                                           const OptionalBytes& icc, int fd,
                                                           const ScratchFile& scratch) {
  const TiffPixels pixels{width, height, layout, {}};
  const std::uint32_t per_strip = strip_rows(pixels);
  const std::uint32_t strips = height / per_strip + (height % per_strip != 0);
  const std::uint32_t lead = std::min(strips, std::max(kTrialStrips, strips / kLeadShare));
  const std::uint16_t predictor =
      sample_type(layout) == SampleType::F32 ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL;
  auto with = std::make_unique<StripWriter>();
  auto without = std::make_unique<StripWriter>();
  VELMORA_RETURN_IF_ERROR(open_strip_writer(*with, pixels, predictor, icc));
  VELMORA_RETURN_IF_ERROR(open_strip_writer(*without, pixels, PREDICTOR_NONE, icc));
  const std::size_t row_bytes = pixels.row_bytes();
  std::vector<std::uint8_t> strip(std::size_t{std::min(per_strip, height)} * row_bytes);
  // The next strip both ways, or only into `kept`: the predictor works in the buffer it is given,
  // so the file without it goes first.
  auto next_strip = [&](std::uint32_t index, StripWriter* kept) -> std::expected<void, std::string> {
    const std::uint32_t count = std::min(per_strip, height - index * per_strip);
    VELMORA_RETURN_IF_ERROR(rows(strip.data(), count));
    const std::size_t bytes = std::size_t{count} * row_bytes;
    if (kept) return write_strip(*kept, index, strip.data(), bytes);
    VELMORA_RETURN_IF_ERROR(write_strip(*without, index, strip.data(), bytes));
    return write_strip(*with, index, strip.data(), bytes);
  };
  std::uint32_t s = 0;
  for (; s < lead; ++s) VELMORA_RETURN_IF_ERROR(next_strip(s, nullptr));
  if (lead == strips) {
    // The whole file both ways, as the whole image's encoder writes a small one.
    VELMORA_RETURN_IF_ERROR(finish_strips(*with));
    VELMORA_RETURN_IF_ERROR(finish_strips(*without));
    StripWriter& smaller = with->memory.size() <= without->memory.size() ? *with : *without;
    VELMORA_RETURN_IF_ERROR(move_to_file(smaller, fd));
    return smaller.client.end;
  }
  const std::uint64_t low = std::min(with->memory.size(), without->memory.size());
  const std::uint64_t high = std::max(with->memory.size(), without->memory.size());
  if (high * 100 >= low * (100 + kClearMarginPercent)) {
    // One way is clearly smaller on the lead: the rest goes only that way.
    std::unique_ptr<StripWriter> kept =
        with->memory.size() <= without->memory.size() ? std::move(with) : std::move(without);
    with.reset();
    without.reset();
    VELMORA_RETURN_IF_ERROR(move_to_file(*kept, fd));
    for (; s < strips; ++s) VELMORA_RETURN_IF_ERROR(next_strip(s, kept.get()));
    VELMORA_RETURN_IF_ERROR(finish_strips(*kept));
    return kept->client.end;
  }
  // Too close to tell (a photo whose noisy part comes first, say): both ways to the end, the one
  // without the predictor into the scratch file, and the smaller kept, as for the whole image.
  VELMORA_TRY(const int other, scratch());
  VELMORA_RETURN_IF_ERROR(move_to_file(*with, fd));
  VELMORA_RETURN_IF_ERROR(move_to_file(*without, other));
  for (; s < strips; ++s) VELMORA_RETURN_IF_ERROR(next_strip(s, nullptr));
  VELMORA_RETURN_IF_ERROR(finish_strips(*with));
  VELMORA_RETURN_IF_ERROR(finish_strips(*without));
  if (with->client.end <= without->client.end) return with->client.end;
  VELMORA_RETURN_IF_ERROR(copy_file_bytes(other, fd, without->client.end));
  return without->client.end;
}

}  // namespace velmora::engine::detail
