// TIFF through libtiff: a client handle over ByteSource with per-handle error handlers and a maximum
// single allocation, direct reading of the grey/RGB layouts (8, 16 bits, float; contiguous or planar;
// associated alpha undone) and of 16-bit CMYK, the RGBA interface for everything else, and the encoder
// (default settings: uncompressed strips).

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/base/status_macros.h"
#include "core/engine/codecs/format_codecs.h"
#include "core/engine/messages.h"

namespace velmora::engine::detail {

namespace {

// Reading tags alone never needs more than this in one allocation.
constexpr std::uint64_t kMetadataAlloc = 64 << 20;

struct TiffClient {
  ByteSource* source = nullptr;
  std::vector<std::uint8_t>* memory = nullptr;  // encoder output
  std::uint64_t position = 0;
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

// How a TIFF's samples become a layout: read directly, or through the RGBA interface.
struct TiffPlan {
  ImageHeader header;
  bool direct = false;
  bool planar = false;    // one plane per sample
  std::uint16_t spp = 0;  // samples per pixel in the file
  std::uint16_t bits = 0;
  bool float_samples = false;
  bool min_is_white = false;
  bool grey_float = false;  // grey float expanded to RGB(A)
  bool cmyk16 = false;      // 16-bit CMYK brought to 8-bit RGBA
  bool associated = false;  // colour premultiplied by alpha in the file
};

std::expected<TiffPlan, std::string> plan_tiff(TIFF* tif) {
  std::uint32_t width = 0, height = 0;
  std::uint16_t spp = 1, bits = 1, format = SAMPLEFORMAT_UINT, photometric = 0, planar = PLANARCONFIG_CONTIG;
  std::uint16_t inkset = INKSET_CMYK;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height))
    return std::unexpected(std::string(kMissingDimensions));
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
    photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  if (width == 0 || height == 0) return std::unexpected(std::string(kZeroDimensions));
  TiffPlan plan;
  plan.spp = spp;
  plan.bits = bits;
  plan.planar = planar == PLANARCONFIG_SEPARATE;
  plan.header.width = width;
  plan.header.height = height;
  const bool grey = (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) &&
                    (spp == 1 || spp == 2);
  const bool rgb = photometric == PHOTOMETRIC_RGB && (spp == 3 || spp == 4);
  const bool integer = format == SAMPLEFORMAT_UINT && (bits == 8 || bits == 16);
  const bool floating = format == SAMPLEFORMAT_IEEEFP && bits == 32;
  // The RGBA interface reads 8-bit CMYK only; 16-bit CMYK is converted here the same way.
  const bool cmyk16 = photometric == PHOTOMETRIC_SEPARATED && inkset == INKSET_CMYK && spp >= 4 &&
                      format == SAMPLEFORMAT_UINT && bits == 16;
  if ((grey || rgb) && (integer || floating)) {
    plan.direct = true;
    plan.float_samples = floating;
    plan.min_is_white = photometric == PHOTOMETRIC_MINISWHITE;
    const bool alpha = spp == 2 || spp == 4;
    if (alpha) {
      std::uint16_t extra_count = 0;
      std::uint16_t* extra = nullptr;
      plan.associated = TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) && extra_count >= 1 &&
                        extra && extra[0] == EXTRASAMPLE_ASSOCALPHA;
    }
    if (floating) {
      plan.grey_float = grey;
      plan.header.layout = alpha ? PixelLayout::Rgba32F : PixelLayout::Rgb32F;
    } else {
      const PixelLayout base = grey ? (alpha ? PixelLayout::La8 : PixelLayout::L8)
                                    : (alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
      plan.header.layout = with_sample_type(base, bits == 16 ? SampleType::U16 : SampleType::U8);
    }
  } else if (cmyk16) {
    plan.direct = true;
    plan.cmyk16 = true;
    plan.header.layout = PixelLayout::Rgba8;
  } else {
    plan.header.layout = PixelLayout::Rgba8;
  }
  return plan;
}

// libtiff's own 16-to-8-bit mapping.
std::uint8_t to_8_bits(std::uint16_t v) {
  return static_cast<std::uint8_t>((v + 128) / 257);
}

// Copies `count` pixels of interleaved file samples into the image's layout.
void store_pixels(const TiffPlan& plan, const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
  if (plan.cmyk16) {
    // As the RGBA interface does for 8-bit CMYK: R = (255 − K)(255 − C) / 255, truncated; opaque.
    const auto* s = reinterpret_cast<const std::uint16_t*>(in);
    for (std::size_t i = 0; i < count; ++i, s += plan.spp) {
      const int k = 255 - to_8_bits(s[3]);
      for (int c = 0; c < 3; ++c) *out++ = static_cast<std::uint8_t>(k * (255 - to_8_bits(s[c])) / 255);
      *out++ = 255;
    }
    return;
  }
  if (!plan.grey_float) {
    std::memcpy(out, in, count * pixel_bytes(plan.header.layout));
    return;
  }
  const auto* f = reinterpret_cast<const float*>(in);
  auto* o = reinterpret_cast<float*>(out);
  for (std::size_t i = 0; i < count; ++i) {
    const float v = f[i * plan.spp];
    *o++ = v;
    *o++ = v;
    *o++ = v;
    if (plan.spp == 2) *o++ = f[i * 2 + 1];
  }
}

// Places `count` samples of plane `sample` between the other planes' samples of interleaved pixels.
void interleave_plane(const std::uint8_t* plane, std::uint8_t* pixels, std::size_t count,
                      std::uint16_t sample, std::uint16_t spp, std::size_t sample_size) {
  for (std::size_t i = 0; i < count; ++i)
    std::memcpy(pixels + (i * spp + sample) * sample_size, plane + i * sample_size, sample_size);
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

// Undoes premultiplied alpha: c = round(c · max / a), at most max; colour 0 where alpha is 0.
void unpremultiply(DecodedImage& image) {
  if (!has_alpha(image.layout)) return;
  const int channels = channel_count(image.layout);
  const std::size_t n = static_cast<std::size_t>(image.width) * image.height;
  switch (sample_type(image.layout)) {
    case SampleType::U8: unpremultiply_typed(image.samples<std::uint8_t>(), n, channels); break;
    case SampleType::U16: unpremultiply_typed(image.samples<std::uint16_t>(), n, channels); break;
    case SampleType::F32: {
      float* p = image.samples<float>();
      for (std::size_t i = 0; i < n; ++i, p += channels) {
        const float a = p[channels - 1];
        for (int c = 0; c < channels - 1; ++c) p[c] = a > 0.0f ? p[c] / a : 0.0f;
      }
      break;
    }
  }
}

std::expected<void, std::string> read_direct(TIFF* tif, const TiffPlan& plan, DecodedImage& image,
                                             TiffClient& client) {
  const std::size_t sample_size = plan.bits / 8;
  const std::size_t file_pixel = plan.spp * sample_size;
  // What one strip row or tile holds of one pixel: all its samples, or one of them per plane.
  const std::size_t stored_pixel = plan.planar ? sample_size : file_pixel;
  const std::uint16_t planes = plan.planar ? plan.spp : 1;
  const std::size_t out_pixel = pixel_bytes(image.layout);
  const std::size_t out_row = image.row_bytes();
  auto fail = [&](std::string_view what) {
    return std::unexpected(client.error.empty() ? std::string(what) : client.error);
  };
  if (TIFFIsTiled(tif)) {
    std::uint32_t tw = 0, th = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    // The tile was held to the budget when the header was read.
    const std::uint64_t tile_size = TIFFTileSize64(tif);
    const std::uint64_t tile_pixels_count = std::uint64_t{tw} * th;
    if (tw == 0 || th == 0 || tile_size == 0 || tile_size / stored_pixel < tile_pixels_count)
      return fail(kInvalidTileSize);
    const std::uint64_t tile_row = std::uint64_t{tw} * file_pixel;
    PixelBuffer tile(static_cast<std::size_t>(tile_size));
    PixelBuffer pixels(plan.planar ? static_cast<std::size_t>(tile_pixels_count * file_pixel) : 0);
    const std::uint8_t* tile_pixels = plan.planar ? pixels.data() : tile.data();
    for (std::uint64_t ty = 0; ty < image.height; ty += th) {
      for (std::uint64_t tx = 0; tx < image.width; tx += tw) {
        for (std::uint16_t s = 0; s < planes; ++s) {
          if (TIFFReadTile(tif, tile.data(), static_cast<std::uint32_t>(tx), static_cast<std::uint32_t>(ty),
                           0, s) < 0)
            return fail(kTileReadError);
          if (plan.planar)
            interleave_plane(tile.data(), pixels.data(), tile_pixels_count, s, plan.spp, sample_size);
        }
        const std::uint64_t rows = std::min<std::uint64_t>(th, image.height - ty);
        const std::uint64_t cols = std::min<std::uint64_t>(tw, image.width - tx);
        for (std::uint64_t r = 0; r < rows; ++r) {
          store_pixels(plan, tile_pixels + r * tile_row,
                       image.pixels.data() + (ty + r) * out_row + tx * out_pixel, cols);
        }
      }
    }
  } else {
    const tmsize_t line = TIFFScanlineSize(tif);
    if (line <= 0 || static_cast<std::uint64_t>(line) < std::uint64_t{image.width} * stored_pixel)
      return fail(kInvalidScanlineSize);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(line));
    if (!plan.planar) {
      for (std::uint32_t y = 0; y < image.height; ++y) {
        if (TIFFReadScanline(tif, row.data(), y, 0) < 0) return fail(kScanlineReadError);
        store_pixels(plan, row.data(), image.pixels.data() + y * out_row, image.width);
      }
    } else {
      // A strip's rows of every plane, so that each strip is decoded once from its start.
      std::uint32_t strip_rows = 0;
      TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &strip_rows);
      strip_rows = std::clamp<std::uint32_t>(strip_rows, 1, image.height);
      const std::size_t file_row = std::size_t{image.width} * file_pixel;
      std::vector<std::uint8_t> pixels(strip_rows * file_row);
      for (std::uint32_t y0 = 0; y0 < image.height; y0 += strip_rows) {
        const std::uint32_t rows = std::min(strip_rows, image.height - y0);
        for (std::uint16_t s = 0; s < planes; ++s) {
          for (std::uint32_t r = 0; r < rows; ++r) {
            if (TIFFReadScanline(tif, row.data(), y0 + r, s) < 0) return fail(kScanlineReadError);
            interleave_plane(row.data(), pixels.data() + r * file_row, image.width, s, plan.spp, sample_size);
          }
        }
        for (std::uint32_t r = 0; r < rows; ++r)
          store_pixels(plan, pixels.data() + r * file_row, image.pixels.data() + (y0 + r) * out_row,
                       image.width);
      }
    }
  }
  if (plan.min_is_white) {
    const int channels = channel_count(image.layout);
    const std::size_t n = static_cast<std::size_t>(image.width) * image.height;
    if (sample_type(image.layout) == SampleType::U8) {
      std::uint8_t* p = image.samples<std::uint8_t>();
      for (std::size_t i = 0; i < n; ++i) p[i * channels] = static_cast<std::uint8_t>(255 - p[i * channels]);
    } else if (sample_type(image.layout) == SampleType::U16) {
      std::uint16_t* p = image.samples<std::uint16_t>();
      for (std::size_t i = 0; i < n; ++i)
        p[i * channels] = static_cast<std::uint16_t>(65535 - p[i * channels]);
    }
  }
  if (plan.associated) unpremultiply(image);
  return {};
}

std::expected<void, std::string> read_rgba(TIFF* tif, DecodedImage& image) {
  char emsg[1024] = "";
  if (!TIFFRGBAImageOK(tif, emsg)) return std::unexpected(std::string(emsg));
  TIFFRGBAImage rgba;
  if (!TIFFRGBAImageBegin(&rgba, tif, 0, emsg)) return std::unexpected(std::string(emsg));
  // Ask for the file's own orientation, so that rows come as stored (orientation is applied later).
  rgba.req_orientation = rgba.orientation;
  const int ok = TIFFRGBAImageGet(&rgba, reinterpret_cast<std::uint32_t*>(image.pixels.data()), image.width,
                                  image.height);
  // The interface premultiplies unassociated alpha and passes associated alpha through; undo both.
  const bool premultiplied = rgba.alpha != 0;
  TIFFRGBAImageEnd(&rgba);
  if (!ok) return std::unexpected(std::string(kRgbaReadError));
  if (premultiplied) unpremultiply(image);
  // Packed ABGR words: on a little-endian machine their bytes are already R, G, B, A.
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

// The buffers that reading the pixels takes besides the image, whose sizes the header declares
// independently of the image's: a tile, and for separate planes the tile of every plane
// interleaved; a scan line; or a strip of every plane (interleaved here, or held together by
// libtiff's RGBA reader).
std::expected<void, std::string> check_tiff_buffers(TIFF* tif, const TiffPlan& plan,
                                                    const DecodeLimits& limits) {
  const std::uint64_t planes = plan.planar ? plan.spp : 1;
  // A size of 0 (it overflows, or the directory is inconsistent) fails the read without a buffer.
  if (TIFFIsTiled(tif)) return check_buffer(TIFFTileSize64(tif), planes, limits);
  if (plan.direct && !plan.planar) return check_buffer(TIFFScanlineSize64(tif), 1, limits);
  return check_buffer(TIFFStripSize64(tif), planes, limits);
}

// Opens the first directory and plans its layout under `limits`.
std::expected<TiffPlan, std::string> open_planned(ByteSource& source, const DecodeLimits& limits,
                                                  TiffClient& client, TiffHandle& handle) {
  client.source = &source;
  if (auto ok = open_tiff(client, handle, "rm", limits.max_alloc.value_or(0)); !ok)
    return std::unexpected(tiff_error(client, ok.error()));
  auto plan = plan_tiff(handle.tif);
  if (!plan) return std::unexpected(decoding_error(ImageFormat::Tiff, plan.error()));
  VELMORA_RETURN_IF_ERROR(check_limits(plan->header, limits));
  VELMORA_RETURN_IF_ERROR(check_tiff_buffers(handle.tif, *plan, limits));
  return plan;
}

}  // namespace

std::expected<ImageHeader, std::string> tiff_read_header(ByteSource& source, const DecodeLimits& limits) {
  TiffClient client;
  TiffHandle handle;
  VELMORA_TRY(auto plan, open_planned(source, limits, client, handle));
  return plan.header;
}

std::expected<DecodedImage, std::string> tiff_decode(ByteSource& source, const DecodeLimits& limits) {
  TiffClient client;
  TiffHandle handle;
  VELMORA_TRY(auto plan, open_planned(source, limits, client, handle));
  DecodedImage image = make_image(plan.header.width, plan.header.height, plan.header.layout);
  auto ok = plan.direct ? read_direct(handle.tif, plan, image, client) : read_rgba(handle.tif, image);
  if (!ok) return std::unexpected(tiff_error(client, ok.error()));
  return image;
}

std::expected<ImageMetadata, std::string> tiff_read_metadata(ByteSource& source) {
  TiffClient client;
  client.source = &source;
  TiffHandle handle;
  if (auto ok = open_tiff(client, handle, "rm", kMetadataAlloc); !ok)
    return std::unexpected(decoding_error(ImageFormat::Tiff, ok.error()));
  ImageMetadata meta;
  auto take = [&](ttag_t tag, std::size_t unit) -> OptionalBytes {
    std::uint32_t count = 0;
    void* data = nullptr;
    if (!TIFFGetField(handle.tif, tag, &count, &data) || !data) return std::nullopt;
    const auto* p = static_cast<const std::uint8_t*>(data);
    return std::vector<std::uint8_t>(p, p + static_cast<std::size_t>(count) * unit);
  };
  meta.icc_profile = take(TIFFTAG_ICCPROFILE, 1);
  meta.xmp = take(TIFFTAG_XMLPACKET, 1);
  meta.iptc = take(TIFFTAG_RICHTIFFIPTC, 4);
  return meta;
}

std::expected<std::optional<std::uint16_t>, std::string> tiff_orientation(ByteSource& source) {
  TiffClient client;
  client.source = &source;
  TiffHandle handle;
  if (auto ok = open_tiff(client, handle, "rm", kMetadataAlloc); !ok)
    return std::unexpected(decoding_error(ImageFormat::Tiff, ok.error()));
  std::uint16_t value = 0;
  if (!TIFFGetField(handle.tif, TIFFTAG_ORIENTATION, &value) || value < 1 || value > 8)
    return std::optional<std::uint16_t>();
  return std::optional<std::uint16_t>(value);
}

std::expected<std::vector<std::uint8_t>, std::string> tiff_encode(const DecodedImage& image,
                                                                  const OptionalBytes& icc) {
  std::vector<std::uint8_t> out;
  TiffClient client;
  client.memory = &out;
  TiffHandle handle;
  if (auto ok = open_tiff(client, handle, "w", 0); !ok)
    return std::unexpected(encoder_error(format_name(ImageFormat::Tiff), ok.error()));
  TIFF* tif = handle.tif;
  const int channels = channel_count(image.layout);
  const auto bits = static_cast<std::uint16_t>(sample_bytes(image.layout) * 8);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(channels));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT,
               sample_type(image.layout) == SampleType::F32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, channels <= 2 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  if (has_alpha(image.layout)) {
    const std::uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  if (icc) TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(icc->size()), icc->data());
  const std::size_t row_bytes = image.row_bytes();
  for (std::uint32_t y = 0; y < image.height; ++y) {
    if (TIFFWriteScanline(tif, const_cast<std::uint8_t*>(image.pixels.data() + y * row_bytes), y, 0) < 0)
      return std::unexpected(
          encoder_error(format_name(ImageFormat::Tiff), client.error.empty() ? kWriteError : client.error));
  }
  if (!TIFFFlush(tif)) return std::unexpected(encoder_error(format_name(ImageFormat::Tiff), client.error));
  TIFFClose(handle.tif);
  handle.tif = nullptr;
  return out;
}

}  // namespace velmora::engine::detail
